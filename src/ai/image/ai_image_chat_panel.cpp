// The right-hand column of the AI image chat page: which provider slot runs the next turn, the
// Gemini key state with its dialog and connection test, and the open conversation's parameters.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/services/gemini_credentials.h"

namespace qimu {

namespace {

const QString GATEWAY_STATUS = QStringLiteral("栖木商业 AI Gateway · 消耗账号 AI 算力");

// Compares pointers, so a null slot, like one that is not the Gemini provider, gives the demo id.
QString slot_id(const AIImageChatWorkbench& page, const AIImageProvider* slot) {
    return slot && slot == page.gemini_provider() ? GEMINI_PROVIDER_ID : LOCAL_DEMO_PROVIDER_ID;
}

}  // namespace

// Creates the controls and returns the scroll area that holds them. The three calls at the end
// fill in labels and the model list, so they have to come after the widgets they write to.
QWidget* AIImageChatWorkbench::_build_settings_panel() {
    settings_panel = new QScrollArea(this);
    settings_panel->setObjectName(QStringLiteral("aiChatSettingsPanel"));
    settings_panel->setFrameShape(QFrame::NoFrame);
    // The column follows the width of the panel, which is why the horizontal scroll bar can be
    // switched off.
    settings_panel->setWidgetResizable(true);
    settings_panel->setMinimumWidth(280);
    settings_panel->setMaximumWidth(315);
    settings_panel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("aiChatSettingsColumn"));
    column->setAttribute(Qt::WA_StyledBackground);
    // The selector names the column itself, so the white background and the left border are not
    // passed on to the controls inside it.
    column->setStyleSheet(
        QStringLiteral("QWidget#aiChatSettingsColumn { background: white; border-left: 1px solid #dfe3e8; }"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(17, 17, 17, 17);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("本会话参数"), column);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    layout->addWidget(title);

    auto* provider_form = new QFormLayout;
    provider_combo = new QComboBox(column);
    provider_combo->setObjectName(QStringLiteral("aiImageProviderCombo"));
    // In cloud mode the list has a single entry and there is nothing to choose;
    // _on_provider_combo_changed() then stores no setting.
    if (cloud_mode()) {
        provider_combo->addItem(COMMERCIAL_IMAGE_PROVIDER_LABEL, COMMERCIAL_IMAGE_PROVIDER_ID);
    } else {
        provider_combo->addItem(LOCAL_DEMO_PROVIDER_LABEL, LOCAL_DEMO_PROVIDER_ID);
        provider_combo->addItem(QStringLiteral("Gemini"), GEMINI_PROVIDER_ID);
        provider_combo->setToolTip(QStringLiteral("本地演示不连接外部 API；Gemini 会调用真实 Google 图片 API"));
    }
    // Connected after the entries exist, so that building the panel writes no setting.
    connect(provider_combo, &QComboBox::currentIndexChanged, this, &AIImageChatWorkbench::_on_provider_combo_changed);
    provider_form->addRow(QStringLiteral("Provider"), provider_combo);
    auto* key_row = new QHBoxLayout;
    key_button = new QPushButton(QStringLiteral("配置 Key"), column);
    test_button = new QPushButton(QStringLiteral("测试连接"), column);
    connect(key_button, &QPushButton::clicked, this, &AIImageChatWorkbench::open_key_dialog);
    connect(test_button, &QPushButton::clicked, this, &AIImageChatWorkbench::test_connection);
    key_row->addWidget(key_button);
    key_row->addWidget(test_button);
    // Cloud mode hides the key button but keeps the connection test, so the row stays and loses
    // its Gemini label.
    provider_form->addRow(cloud_mode() ? QString() : QStringLiteral("Gemini"), key_row);
    key_button->setVisible(!cloud_mode());
    layout->addLayout(provider_form);

    provider_status_label = new QLabel(column);
    provider_status_label->setObjectName(QStringLiteral("aiImageProviderStatus"));
    provider_status_label->setWordWrap(true);
    provider_status_label->setStyleSheet(
        QStringLiteral("QLabel#aiImageProviderStatus { background: #f4f6f9; color: #636a74; "
                       "border: 1px solid #e0e4e9; border-radius: 6px; padding: 8px; }"));
    layout->addWidget(provider_status_label);
    quota_notice_label = new QLabel(QStringLiteral("真实模式可能消耗 Gemini API 配额"), column);
    quota_notice_label->setStyleSheet(QStringLiteral("color: #9A5A23; font-weight: 600;"));
    quota_notice_label->hide();
    layout->addWidget(quota_notice_label);

    auto* form = new QFormLayout;
    model_combo = new QComboBox(column);
    aspect_ratio_combo = new QComboBox(column);
    aspect_ratio_combo->addItems(ASPECT_RATIO_OPTIONS);
    count_combo = new QComboBox(column);
    // The number is stored as item data too; current_parameters() reads it from there and
    // _apply_parameters() searches by it.
    for (int count : GENERATION_COUNT_OPTIONS) count_combo->addItem(QString::number(count), count);
    temperature_slider = new QSlider(Qt::Horizontal, column);
    // Hundredths of the temperature: 100 stands for 1.00.
    temperature_slider->setRange(0, 100);
    temperature_slider->setValue(100);
    temperature_value_label = new QLabel(column);
    strength_slider = new QSlider(Qt::Horizontal, column);
    // The slider's value is an index into REFERENCE_STRENGTH_OPTIONS, so its range follows the
    // length of that list; 1 is the second option.
    strength_slider->setRange(0, int(REFERENCE_STRENGTH_OPTIONS.size()) - 1);
    strength_slider->setValue(1);
    strength_value_label = new QLabel(column);
    // Both sliders share one slot that rewrites both labels. Their starting values are set before
    // this, so the labels get their first text from the call at the end of the method.
    for (QSlider* slider : {temperature_slider, strength_slider}) {
        connect(slider, &QSlider::valueChanged, this, &AIImageChatWorkbench::_update_slider_labels);
    }
    style_combo = new QComboBox(column);
    style_combo->addItems(STYLE_OPTIONS);
    style_combo->setCurrentText(QStringLiteral("产品效果图"));
    search_check = new QCheckBox(QStringLiteral("搜索增强 / 联网参考（占位）"), column);
    const auto slider_row = [column](QSlider* slider, QLabel* value) {
        auto* row = new QHBoxLayout;
        row->addWidget(slider, 1);
        value->setMinimumWidth(32);
        row->addWidget(value);
        return row;
    };
    form->addRow(QStringLiteral("模型"), model_combo);
    form->addRow(QStringLiteral("长宽比"), aspect_ratio_combo);
    form->addRow(QStringLiteral("生成数量"), count_combo);
    form->addRow(QStringLiteral("温度"), slider_row(temperature_slider, temperature_value_label));
    form->addRow(QStringLiteral("参考强度"), slider_row(strength_slider, strength_value_label));
    form->addRow(QStringLiteral("风格"), style_combo);
    form->addRow(search_check);
    layout->addLayout(form);

    advanced_button = new QToolButton(column);
    advanced_button->setText(QStringLiteral("高级设置"));
    advanced_button->setCheckable(true);
    advanced_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_button->setArrowType(Qt::RightArrow);
    advanced_button->setAutoRaise(true);
    connect(advanced_button, &QToolButton::toggled, this, &AIImageChatWorkbench::_set_advanced_expanded);
    layout->addWidget(advanced_button);
    // The advanced fields sit in a widget of their own so that _set_advanced_expanded() can show
    // or hide them together.
    advanced_form = new QWidget(column);
    auto* advanced = new QFormLayout(advanced_form);
    advanced->setContentsMargins(12, 0, 0, 0);
    output_length_spin = new QSpinBox(advanced_form);
    output_length_spin->setRange(256, 4096);
    output_length_spin->setSingleStep(256);
    output_length_spin->setValue(1024);
    top_p_spin = new QDoubleSpinBox(advanced_form);
    top_p_spin->setRange(0.0, 1.0);
    top_p_spin->setDecimals(2);
    top_p_spin->setSingleStep(0.05);
    top_p_spin->setValue(0.95);
    seed_spin = new QSpinBox(advanced_form);
    // -1 means no seed. Qt shows the special text at the minimum of the range, so -1 has to stay
    // the minimum for it to appear; the upper end is the largest value of a 32-bit int.
    seed_spin->setRange(-1, 2147483647);
    seed_spin->setValue(-1);
    seed_spin->setSpecialValueText(QStringLiteral("随机"));
    advanced->addRow(QStringLiteral("输出长度"), output_length_spin);
    advanced->addRow(QStringLiteral("Top P"), top_p_spin);
    advanced->addRow(QStringLiteral("Seed"), seed_spin);
    advanced_form->hide();
    layout->addWidget(advanced_form);
    layout->addStretch(1);
    // The column was made without a parent; the scroll area takes ownership of it here.
    settings_panel->setWidget(column);

    _update_slider_labels();
    _rebuild_model_list();
    _refresh_provider_box();
    return settings_panel;
}

void AIImageChatWorkbench::_update_slider_labels() {
    // Two decimals, so 70 on the slider reads "0.70".
    temperature_value_label->setText(QString::number(temperature_slider->value() / 100.0, 'f', 2));
    strength_value_label->setText(REFERENCE_STRENGTH_OPTIONS.value(strength_slider->value()));
}

void AIImageChatWorkbench::_set_advanced_expanded(bool expanded) {
    advanced_form->setVisible(expanded);
    advanced_button->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
}

// ----- provider choice --------------------------------------------------------------------------

std::optional<QString> AIImageChatWorkbench::_saved_provider_choice() const {
    // Surrounding spaces and upper case in the stored text do not matter. Anything but the two
    // known ids counts as no choice, which leaves the default to the caller.
    const QString saved = settings_->value(AI_IMAGE_PROVIDER_SETTING).toString().trimmed().toLower();
    if (saved == LOCAL_DEMO_PROVIDER_ID || saved == GEMINI_PROVIDER_ID) return saved;
    return std::nullopt;
}

bool AIImageChatWorkbench::_key_present() const { return gemini_key_present(*credential_store_); }

QString AIImageChatWorkbench::_key_status_text() const { return gemini_key_status_line(*credential_store_); }

// Settles the slot from the saved choice and the key. With nothing saved, a key selects Gemini and
// no key selects the demo, silently. Gemini saved without a key falls back to the demo with a
// message. The setting is left as it was, so Gemini comes back at the next refresh once a key is
// there.
void AIImageChatWorkbench::refresh_provider_status() {
    if (cloud_mode()) {
        // The gateway takes both slots; its instance in the demo slot runs every turn.
        _select_slot(LOCAL_DEMO_PROVIDER_ID);
        return;
    }
    const bool key = _key_present();
    const QString requested = _saved_provider_choice().value_or(key ? GEMINI_PROVIDER_ID : LOCAL_DEMO_PROVIDER_ID);
    const bool fallback = requested == GEMINI_PROVIDER_ID && !key;
    _select_slot(fallback ? LOCAL_DEMO_PROVIDER_ID : requested);
    // The flag remembers that the fallback was announced; repeated refreshes without a key then
    // stay quiet until the fallback has ended once.
    if (fallback && !provider_fallback_active_) {
        // Later, so that a receiver connected right after construction still hears it.
        QTimer::singleShot(0, this, [this] { emit status_message(GEMINI_FALLBACK_MESSAGE); });
    }
    provider_fallback_active_ = fallback;
}

// Makes a slot current and brings the controls in line with it. provider_ changes even while a
// turn runs, whereas active_provider_ still names the slot running it. It writes no setting and
// leaves provider_fallback_active_ to the callers.
void AIImageChatWorkbench::_select_slot(const QString& provider_id) {
    provider_ = provider_id == GEMINI_PROVIDER_ID && !cloud_mode() ? gemini_provider_ : mock_provider_;
    if (!cloud_mode()) {
        // While a turn runs the list stays on the slot that runs it.
        const QString shown = generation_running_ ? slot_id(*this, active_provider_) : provider_id;
        // Without the blocker, setting the index would run _on_provider_combo_changed(), which
        // would store the slot as if the user had picked it.
        const QSignalBlocker blocker(provider_combo);
        provider_combo->setCurrentIndex(std::max(0, provider_combo->findData(shown)));
    }
    // These three read provider_, so they follow its assignment.
    _rebuild_model_list();
    _refresh_provider_box();
    _refresh_provider_buttons();
}

// Runs when the list has already moved to the new entry, so a refusal has to move it back.
// Read-only mode and a running turn are checked before anything is stored.
void AIImageChatWorkbench::_on_provider_combo_changed(int index) {
    const auto put_back = [this](const QString& id) {
        // Blocked so that putting the entry back does not call this handler again.
        const QSignalBlocker blocker(provider_combo);
        provider_combo->setCurrentIndex(std::max(0, provider_combo->findData(id)));
    };
    if (read_only_) {
        put_back(slot_id(*this, provider_));
        emit status_message(QStringLiteral("当前为只读模式，不能修改 AI 生图配置"));
        return;
    }
    if (generation_running_) {
        put_back(slot_id(*this, active_provider_));
        return;
    }
    if (cloud_mode()) return;
    QString chosen = provider_combo->itemData(index).toString();
    if (chosen.isEmpty()) chosen = LOCAL_DEMO_PROVIDER_ID;
    // Stored even when the key is missing: the demo runs for now, and refresh_provider_status()
    // can honour the choice once a key exists.
    settings_->setValue(AI_IMAGE_PROVIDER_SETTING, chosen);
    settings_->sync();
    if (chosen == GEMINI_PROVIDER_ID && !_key_present()) {
        _select_slot(LOCAL_DEMO_PROVIDER_ID);
        // Set here because the message goes out directly below; the next refresh would otherwise
        // announce the same fallback again.
        provider_fallback_active_ = true;
        emit status_message(GEMINI_FALLBACK_MESSAGE);
    } else {
        provider_fallback_active_ = false;
        _select_slot(chosen);
    }
    _schedule_save();
}

// Refills the list for the current slot and keeps the chosen model if the new list has it. A model
// known to one slot but not the other makes the first entry current.
void AIImageChatWorkbench::_rebuild_model_list() {
    // Has to be read before clear() empties the list. The text serves when the current item
    // carries no data.
    const QVariant data = model_combo->currentData();
    const QString remembered = data.isValid() ? data.toString() : model_combo->currentText();
    // Keeps clearing and refilling from being signalled as model changes.
    const QSignalBlocker blocker(model_combo);
    model_combo->clear();
    if (cloud_mode()) {
        model_combo->addItem(GATEWAY_MODEL_LABEL, QString());
    } else if (provider_ == gemini_provider_) {
        for (const auto& [label, model] : GEMINI_MODEL_TIERS) model_combo->addItem(label, model);
    } else {
        for (const QString& model : MODEL_OPTIONS) model_combo->addItem(model, model);
    }
    model_combo->setCurrentIndex(std::max(0, model_combo->findData(remembered)));
}

// Both local texts end with the key state, so the demo slot also shows whether Gemini has a key.
// The quota notice is tied to the Gemini slot.
void AIImageChatWorkbench::_refresh_provider_box() {
    if (cloud_mode()) {
        provider_status_label->setText(GATEWAY_STATUS);
        quota_notice_label->hide();
        return;
    }
    const bool gemini = provider_ == gemini_provider_;
    provider_status_label->setText(gemini ? QStringLiteral("Gemini · 真实 API · Key：") + _key_status_text()
                                          : LOCAL_DEMO_PROVIDER_DESCRIPTION + QStringLiteral(" · Gemini Key：") +
                                                _key_status_text());
    quota_notice_label->setVisible(gemini);
}

// Enables the buttons from four states: read-only, running turn, running test and slot. The test
// needs a slot that can be tested, so locally it is off on the demo; the key button ignores both
// the slot and a running test.
void AIImageChatWorkbench::_refresh_provider_buttons() {
    // Does nothing as long as either button is null.
    if (!key_button || !test_button) return;
    const bool writable = !read_only_;
    const bool idle = !generation_running_;
    key_button->setEnabled(writable && idle);
    const bool testable = cloud_mode() || provider_ == gemini_provider_;
    test_button->setEnabled(writable && testable && idle && !connection_testing_);
    test_button->setText(connection_testing_ ? QStringLiteral("测试中…") : QStringLiteral("测试连接"));
}

void AIImageChatWorkbench::_set_parameter_controls_enabled(bool enabled) {
    // The provider list stays disabled in cloud mode whatever is asked, as it has one entry there.
    // The key and test buttons are not touched here but follow _refresh_provider_buttons().
    provider_combo->setEnabled(enabled && !cloud_mode());
    for (QWidget* widget : std::initializer_list<QWidget*>{
             model_combo, aspect_ratio_combo, count_combo, style_combo, temperature_slider, strength_slider,
             search_check, output_length_spin, top_p_spin, seed_spin}) {
        widget->setEnabled(enabled);
    }
}

void AIImageChatWorkbench::open_key_dialog() {
    if (_refused(QStringLiteral("当前为只读模式，不能修改 Gemini 配置"))) return;
    // run_key_dialog may be empty. The refresh follows as soon as it returns, so a key stored or
    // removed inside the call changes slot and status text at once.
    if (run_key_dialog) run_key_dialog(this);
    refresh_provider_status();
}

// Starts one test at a time and leaves the outcome to _on_connection_tested(). Locally it needs
// the Gemini slot and tests the model selected in the list.
void AIImageChatWorkbench::test_connection() {
    if (_refused(QStringLiteral("当前为只读模式，不能调用 AI Provider"))) return;
    if (connection_testing_) return;
    if (cloud_mode()) {
        connection_testing_ = true;
        _refresh_provider_buttons();
        emit status_message(QStringLiteral("正在检查栖木商业 AI Gateway 可用性……"));
        mock_provider_->test_connection({});
        return;
    }
    if (provider_ != gemini_provider_) {
        emit status_message(QStringLiteral("请先将 Provider 切换为 Gemini"));
        return;
    }
    // Raised before the provider is called: _on_connection_tested() ignores an answer while the
    // flag is down, so an answer given inside the call would be lost and the flag would then stay
    // up.
    connection_testing_ = true;
    _refresh_provider_buttons();
    emit status_message(QStringLiteral("正在测试 Gemini Key 与模型连接，不会生成图片…"));
    // The provider may answer inside this call (no key, for example).
    gemini_provider_->test_connection(model_combo->currentData().toString());
}

// Takes an answer only while a test is open, so a second or unasked one is dropped. The flag falls
// before the buttons are refreshed, since they read it. If the page became read-only during the
// test, the result itself is not shown.
void AIImageChatWorkbench::_on_connection_tested(bool ok, const QString& message) {
    if (!connection_testing_) return;
    connection_testing_ = false;
    _refresh_provider_buttons();
    if (read_only_) {
        emit status_message(QStringLiteral("权限已变为只读，已忽略连接测试结果"));
    } else if (ok) {
        emit status_message(message);
    } else if (cloud_mode()) {
        emit status_message(QStringLiteral("栖木商业 AI Gateway 连接失败：") + message);
    } else {
        emit status_message(QStringLiteral("Gemini 连接失败：") + message);
    }
}

// ----- parameters -------------------------------------------------------------------------------

AIImageGenerationParameters AIImageChatWorkbench::_parameters_from_mapping(const std::optional<Json>& map) {
    // A missing value, or JSON that is not an object, is read as an empty object.
    return AIImageGenerationParameters::from_map(map && map->is_object() ? *map : Json::object());
}

// Reads the controls into the form a turn uses; _apply_parameters() is the way back, so a field
// added to one belongs in the other.
AIImageGenerationParameters AIImageChatWorkbench::current_parameters() const {
    AIImageGenerationParameters parameters;
    // The item data is the model itself, while the text may be just a label, as with the Gemini
    // tiers.
    const QVariant model = model_combo->currentData();
    parameters.model = model.isValid() ? model.toString() : model_combo->currentText();
    parameters.aspect_ratio = aspect_ratio_combo->currentText();
    parameters.generation_count = count_combo->currentData().toInt();
    parameters.temperature = temperature_slider->value() / 100.0;
    parameters.reference_strength = REFERENCE_STRENGTH_OPTIONS.value(strength_slider->value());
    parameters.style = style_combo->currentText();
    parameters.search_enhanced = search_check->isChecked();
    parameters.output_length = output_length_spin->value();
    parameters.top_p = top_p_spin->value();
    // At -1 the seed stays unset instead of being passed on as a number.
    if (seed_spin->value() != -1) parameters.seed = seed_spin->value();
    return parameters;
}

// Sets the controls from stored settings, which may hold values the lists lack. An unknown model
// or count selects the first entry, while an unknown aspect ratio or style leaves the control as
// it is. Models are looked up in the list of the current slot, so the slot has to be selected
// first.
void AIImageChatWorkbench::_apply_parameters(const Json& settings) {
    const AIImageGenerationParameters parameters = _parameters_from_mapping(settings);
    int model_index = model_combo->findData(parameters.model);
    // Settings may name the model by its label instead of its data.
    if (model_index < 0) model_index = model_combo->findText(parameters.model);
    model_combo->setCurrentIndex(std::max(0, model_index));
    if (const int index = aspect_ratio_combo->findText(parameters.aspect_ratio); index >= 0) {
        aspect_ratio_combo->setCurrentIndex(index);
    }
    if (const int index = style_combo->findText(parameters.style); index >= 0) style_combo->setCurrentIndex(index);
    count_combo->setCurrentIndex(std::max(0, count_combo->findData(parameters.generation_count)));
    // Rounding matters because 0.29 * 100 comes out just below 29 and a bare cast would give 28.
    // The clamp comes before the cast, as a double too large for an int has no defined conversion:
    // 1.4 becomes 140, then 100. NaN and infinity become 100.
    const double temperature = std::isfinite(parameters.temperature) ? parameters.temperature * 100.0 : 100.0;
    temperature_slider->setValue(int(std::clamp(std::round(temperature), double(temperature_slider->minimum()),
                                                double(temperature_slider->maximum()))));
    const qsizetype strength = REFERENCE_STRENGTH_OPTIONS.indexOf(parameters.reference_strength);
    // An unknown strength goes to the second option, the same one the panel starts with.
    strength_slider->setValue(strength < 0 ? 1 : int(strength));
    search_check->setChecked(parameters.search_enhanced);
    // The spin box holds the value to its own range: 8192 becomes 4096.
    output_length_spin->setValue(parameters.output_length);
    top_p_spin->setValue(std::isfinite(parameters.top_p) ? parameters.top_p : 0.95);
    const qint64 seed = parameters.seed.value_or(-1);
    // Clamped as 64-bit before narrowing, so 5000000000 becomes 2147483647 instead of wrapping. A
    // missing seed or one below -1 ends at -1, shown as random.
    seed_spin->setValue(int(std::clamp<qint64>(seed, seed_spin->minimum(), seed_spin->maximum())));
}

}  // namespace qimu
