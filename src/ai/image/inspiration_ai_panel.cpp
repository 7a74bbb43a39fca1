/*
 * Builds and drives the AI creation panel of an inspiration board, along with its prompt editor
 * and the small toolbar for a selected image. Reference images come from two sources, the board's
 * selection and files pinned by hand, pasted or dropped; rebuild_references() merges them into the
 * one list that the chips, the counter and the buttons follow. Two providers are wired up at
 * construction and provider_ points at the one in use. What the user may do depends on the shared
 * flags read_only_, writable_ and running_, so a change to one of them has to be followed by the
 * matching refresh. A new board or session token drops the references and cancels a running
 * generation.
 */
#include "ai/image/inspiration_ai_panel.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/image/mock_image_service.h"
#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "core/atomic_file.h"
#include "core/clipboard_snapshot.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/user_folders.h"

namespace qimu {

namespace {

const QString READ_ONLY_ADD = QStringLiteral("当前为只读模式，不能添加 AI 生图参考图");
const QString READ_ONLY_PASTE = QStringLiteral("当前为只读模式，不能粘贴 AI 生图参考图");
const QString READ_ONLY_REMOVE = QStringLiteral("当前为只读模式，不能移除 AI 生图参考图");
// The number is spelled out here, in the tooltip of the local image button and in the message
// about a large selection, so a change of MAX_REFERENCE_IMAGES has to reach those texts too.
const QString TOO_MANY = QStringLiteral("参考图最多只能添加 5 张");
const QString BOARD_SWITCHED = QStringLiteral("灵感板已切换，本次生成任务已取消");
const QString STANDARD_QUALITY = QStringLiteral("标准质量");
const QString HIGH_QUALITY = QStringLiteral("高清质量");

// The rules match by object name. Each name here has to equal the one given with setObjectName()
// while the panel is built, or the widget silently falls back to the default look.
const QString PANEL_STYLE = QStringLiteral(
    "QFrame#inspirationAIPanel { background: #F2EFE9; border-top: 1px solid #CFC9BF; }"
    "QLabel#boardAITitle { font-size: 15px; font-weight: bold; color: #2E2C29; }"
    "QPushButton#boardAIModeButton { background: #FAF8F4; border: 1px solid #D8D2C8; border-radius: 6px; "
    "padding: 4px 10px; }"
    "QPushButton#boardAIModeButton:checked { background: #E4EDF9; border-color: #8CAAD2; font-weight: bold; "
    "color: #244F86; }"
    "QPushButton#boardAIGenerateButton { background: #3F6FB5; color: white; font-weight: bold; "
    "border-radius: 6px; padding: 6px 14px; }"
    "QPushButton#boardAIGenerateButton:disabled { background: #ADB8C8; }"
    "QPlainTextEdit#boardAIPromptEdit { background: #FFFEFC; border: 1px solid #CFC9BF; border-radius: 7px; }"
    "QPlainTextEdit#boardAIPromptEdit:focus { border-color: #7097C8; }"
    "QLabel#boardAIContextLabel { color: #6F6A63; }"
    "QLabel#boardAIProviderStatus { color: #6B665F; }"
    "QLabel#boardAIQuotaWarning { color: #9A5A23; font-weight: 600; }"
    "QLabel#boardAIReferenceCount { color: #4C4842; font-weight: bold; }");

const QString TOOLBAR_STYLE = QStringLiteral(
    "QFrame#boardAISelectionToolbar { background: #FFFDF9; border: 1px solid #CFC9BF; border-radius: 7px; }"
    "QFrame#boardAISelectionToolbar QToolButton { background: transparent; border: none; color: #35322E; "
    "padding: 4px 8px; }"
    "QFrame#boardAISelectionToolbar QToolButton:hover { background: #EEE9E1; }");

Logger panel_logger() { return get_logger(QStringLiteral("qimu.ai_image.board_panel")); }

// The file as one reference: its real place when it exists, else its absolute name.
QString resolved_path(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// Two names of one reference. Linux file names differ by case, so the resolved path is compared as
// it stands; folding case would take two different pictures for one.
QString path_key(const QString& path) { return resolved_path(path); }

// A path that ends in a slash has no file name; the whole path is shown then, so a message never
// ends in nothing.
QString shown_name(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

// The dialogs are held as replaceable functions, so the panel's logic can run with other answers
// than those of real windows.
InspirationAIPanelPrompts default_prompts() {
    InspirationAIPanelPrompts prompts;
    prompts.choose_files = [](QWidget* parent) {
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("添加本地参考图"),
                                             platform::dialog_start_folder(platform::UserFolder::pictures),
                                             QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp)"));
    };
    // The dialog lives on the stack and exec() blocks until it closes; changed() is called while
    // it is still open, once for each credential_changed signal.
    prompts.run_key_dialog = [](QWidget* parent, GeminiCredentialStore& store, const std::function<void()>& changed) {
        GeminiCredentialDialog dialog(store, parent);
        QObject::connect(&dialog, &GeminiCredentialDialog::credential_changed, parent, [changed] { changed(); });
        dialog.exec();
    };
    return prompts;
}

QLabel* parameter_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #4C4842;"));
    return label;
}

}  // namespace

// The cheap checks on the path and name come first, and the file is probed only when they pass. An
// exception from the probe counts as unusable, so callers get a plain yes or no.
bool is_usable_reference_image(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).isFile() || !is_reference_image_name(path)) return false;
    try {
        probe_image(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ----- plain values -----------------------------------------------------------------------------

QVariantMap BoardAIGenerationContext::to_map() const {
    // The identifiers are copied into a list of variants one by one, so the map holds a
    // QVariantList and not a QStringList.
    QVariantList ids;
    for (const QString& id : selected_item_ids) ids << id;
    return {{QStringLiteral("board_id"), board_id},
            {QStringLiteral("session_token"), session_token},
            {QStringLiteral("mode"), mode},
            {QStringLiteral("selected_item_ids"), ids},
            {QStringLiteral("reference_count"), reference_count}};
}

// Of the task's parameters, just the generation count and the model go into the map.
QVariantMap board_ai_task_map(const AIImageGenerationTask& task) {
    return {{QStringLiteral("id"), task.id},
            {QStringLiteral("prompt"), task.prompt},
            {QStringLiteral("generation_count"), task.parameters.generation_count},
            {QStringLiteral("reference_images"), task.reference_images},
            {QStringLiteral("model"), task.parameters.model}};
}

QVariantMap board_ai_result_map(const AIImageGenerationResult& result) {
    return {{QStringLiteral("id"), result.id},
            {QStringLiteral("task_id"), result.task_id},
            {QStringLiteral("image"), result.image},
            {QStringLiteral("title"), result.title},
            {QStringLiteral("provider"), result.provider},
            {QStringLiteral("path"), result.path}};
}

// ----- prompt editor ----------------------------------------------------------------------------

InspirationPromptEdit::InspirationPromptEdit(QWidget* parent) : AIImagePromptEdit(parent) {}

// The preferred height is the minimum height, so the editor asks the layout for as little as it
// may. build_ui() sets 58 as the minimum and 78 as the maximum, so it asks for 58 and grows only
// into spare room.
QSize InspirationPromptEdit::sizeHint() const {
    QSize size = AIImagePromptEdit::sizeHint();
    size.setHeight(minimumHeight());
    return size;
}

// Ctrl+Enter asks for a generation and leaves the text untouched, while a plain Enter goes on to
// the base class. Control is tested as one bit, so Ctrl+Shift+Enter works as well. Both special
// keys are accepted here, which keeps them from travelling on to the parent widgets.
void InspirationPromptEdit::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        emit generate_requested();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // Losing the focus runs focusOutEvent(), so the panel also hears
        // prompt_focus_changed(false) after Escape.
        clearFocus();
        return;
    }
    AIImagePromptEdit::keyPressEvent(event);
}

// The base class handles the event first; the signal follows, so its receivers meet an editor that
// has already dealt with the change.
void InspirationPromptEdit::focusInEvent(QFocusEvent* event) {
    AIImagePromptEdit::focusInEvent(event);
    emit prompt_focus_changed(true);
}

void InspirationPromptEdit::focusOutEvent(QFocusEvent* event) {
    AIImagePromptEdit::focusOutEvent(event);
    emit prompt_focus_changed(false);
}

// ----- toolbar ----------------------------------------------------------------------------------

InspirationImageAIToolbar::InspirationImageAIToolbar(QWidget* parent) : BoardAISelectionToolbar(parent) {
    setObjectName(QStringLiteral("boardAISelectionToolbar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(TOOLBAR_STYLE);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 3, 4, 3);
    row->setSpacing(2);
    // Takes the signal as a member pointer, so one helper can serve all three buttons. A click
    // emits that signal on the toolbar itself, and listeners need to know just the base class.
    const auto button = [this, row](const QString& text, const QString& tip,
                                    void (BoardAISelectionToolbar::*signal)()) {
        auto* made = new QToolButton(this);
        made->setText(text);
        made->setToolTip(tip);
        made->setAutoRaise(true);
        made->setCursor(Qt::PointingHandCursor);
        connect(made, &QToolButton::clicked, this, [this, signal] { emit(this->*signal)(); });
        row->addWidget(made);
        return made;
    };
    edit_button = button(QStringLiteral("AI编辑"), QStringLiteral("用当前图片创建非破坏式编辑方案"),
                         &BoardAISelectionToolbar::edit_requested);
    variants_button = button(QStringLiteral("生成变体"), QStringLiteral("基于当前图片生成同系列变体"),
                             &BoardAISelectionToolbar::variants_requested);
    reference_button = button(QStringLiteral("设为参考图"), QStringLiteral("将当前图片加入 AI 创作参考图"),
                              &BoardAISelectionToolbar::reference_requested);
    // Starts hidden, and nothing in the toolbar shows it again; that is up to the code that places
    // it.
    hide();
}

// ----- panel: construction ----------------------------------------------------------------------

InspirationAIPanel::InspirationAIPanel(AIImageProvider* service, AIImageProvider* gemini_service,
                                       std::shared_ptr<GeminiCredentialStore> credential_store, QSettings* settings,
                                       QWidget* parent, bool read_only, bool defer_key_read)
    : BoardAIPanel(parent), prompts(default_prompts()), read_only_(read_only), key_read_deferred_(defer_key_read) {
    register_ai_image_types();
    setObjectName(QStringLiteral("inspirationAIPanel"));
    // A store passed in wins, then the one the Gemini service already holds, and a new one is made
    // last. Taking the service's own store keeps the panel and that service on the same
    // credentials.
    if (credential_store) {
        credential_store_ = std::move(credential_store);
    } else if (gemini_service && gemini_service->credential_store()) {
        credential_store_ = gemini_service->credential_store();
    } else {
        credential_store_ = std::make_shared<GeminiCredentialStore>();
    }
    service_ = service ? service : new MockAIImageGenerationService(1200, this);
    // A service without a parent becomes a child of the panel and is deleted with it; one that has
    // a parent keeps its owner. The Gemini service below is treated the same way.
    if (!service_->parent()) service_->setParent(this);
    gemini_service_ = gemini_service
                          ? gemini_service
                          : new GeminiImageProvider(credential_store_, nullptr, DEFAULT_TIMEOUT_MS, std::nullopt, true,
                                                    DEFAULT_RETRY_DELAY_MS, MAX_RETRY_AFTER_MS, this);
    if (!gemini_service_->parent()) gemini_service_->setParent(this);
    if (settings) {
        settings_ = settings;
    } else {
        // own_settings_ keeps the object alive and settings_ merely points to it, so the rest of
        // the code need not care whether the settings came from outside.
        own_settings_ = create_ai_ui_settings();
        settings_ = own_settings_.get();
    }
    provider_ = service_;
    connect_provider(service_);
    connect_provider(gemini_service_);
    // Connection tests and retry notices are taken from the Gemini service alone, so these two
    // signals stay out of connect_provider().
    connect(gemini_service_, &AIImageProvider::connection_tested, this, &InspirationAIPanel::on_connection_tested);
    connect(gemini_service_, &AIImageProvider::generation_retrying, this, &InspirationAIPanel::on_retrying);

    build_ui();
    // With a deferred key read the panel begins on the local demo, and the provider status is not
    // refreshed at this point.
    if (key_read_deferred_)
        use_provider(LOCAL_DEMO_PROVIDER_ID);
    else
        refresh_provider_status();
    // These three calls write to labels, buttons and the chip strip, so they have to come after
    // build_ui().
    set_mode(AI_MODE_GENERATE);
    rebuild_references();
    apply_permissions();
}

InspirationAIPanel::~InspirationAIPanel() {
    // Nothing the panel does from here on reaches an editor that may be half torn down itself.
    blockSignals(true);
    // An owner may have shut the panel down already; the flag keeps that from happening twice. The
    // folder goes last, because pasted references are files inside it and a running task may still
    // name them.
    if (!shut_down_) shutdown();
    delete_reference_folder();
}

// Called once for each provider, so a later switch of provider_ needs no reconnecting. It also
// means that signals of the provider not in use still arrive at the same slots.
void InspirationAIPanel::connect_provider(AIImageProvider* provider) {
    connect(provider, &AIImageProvider::generation_finished, this, &InspirationAIPanel::on_finished);
    connect(provider, &AIImageProvider::generation_failed, this, &InspirationAIPanel::on_failed);
}

void InspirationAIPanel::build_ui() {
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(PANEL_STYLE);
    setMinimumHeight(BOARD_AI_PANEL_MIN_HEIGHT);
    setMaximumHeight(BOARD_AI_PANEL_MAX_HEIGHT);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 8);
    outer->setSpacing(2);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    title_label = new QLabel(QStringLiteral("AI创作"), this);
    title_label->setObjectName(QStringLiteral("boardAITitle"));
    header->addWidget(title_label);
    auto* group = new QButtonGroup(this);
    // The group does not manage the checks, because set_mode() does. Clicking the active button
    // unchecks it first, and then set_mode() checks it again, so one mode stays marked.
    group->setExclusive(false);
    for (const auto& [mode, label] : AI_MODE_LABELS) {
        auto* button = new QPushButton(label, this);
        button->setObjectName(QStringLiteral("boardAIModeButton"));
        button->setCheckable(true);
        button->setProperty("mode", mode);
        // The init-capture copies the mode, as C++ before C++20 does not let a lambda capture a
        // structured binding by its plain name.
        connect(button, &QPushButton::clicked, this, [this, mode = mode] { set_mode(mode); });
        group->addButton(button);
        mode_buttons << button;
        header->addWidget(button);
    }
    context_label = new QLabel(this);
    context_label->setObjectName(QStringLiteral("boardAIContextLabel"));
    header->addWidget(context_label, 1);
    collapse_button = new QToolButton(this);
    collapse_button->setObjectName(QStringLiteral("boardAICollapseButton"));
    collapse_button->setText(QStringLiteral("收起"));
    collapse_button->setToolTip(QStringLiteral("收起 AI 创作面板"));
    connect(collapse_button, &QToolButton::clicked, this, [this] { emit collapse_requested(); });
    header->addWidget(collapse_button);
    outer->addLayout(header);

    content_scroll = new QScrollArea(this);
    content_scroll->setObjectName(QStringLiteral("boardAIContentScroll"));
    content_scroll->setFrameShape(QFrame::NoFrame);
    content_scroll->setWidgetResizable(true);
    content_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent; setWidget() at the end of this method hands it to the scroll area,
    // which then owns it.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("boardAIContent"));
    // The content widens with the panel, but below 790 pixels it stops shrinking and the
    // horizontal scroll bar appears instead of squeezed controls.
    content->setMinimumWidth(790);
    content->setStyleSheet(QStringLiteral("QWidget#boardAIContent { background: transparent; }"));
    auto* column = new QVBoxLayout(content);
    // Tight enough that everything fits the editor's default panel height without scrolling.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(build_provider_row());
    column->addWidget(build_reference_row());

    prompt_edit = new InspirationPromptEdit(content);
    prompt_edit->setObjectName(QStringLiteral("boardAIPromptEdit"));
    prompt_edit->setPlaceholderText(QStringLiteral("描述你想生成或修改的内容……"));
    prompt_edit->setMinimumHeight(58);
    prompt_edit->setMaximumHeight(78);
    connect(prompt_edit, &QPlainTextEdit::textChanged, this, &InspirationAIPanel::refresh_generate_button);
    connect(prompt_edit, &InspirationPromptEdit::generate_requested, this, &InspirationAIPanel::start_generation);
    connect(prompt_edit, &InspirationPromptEdit::prompt_focus_changed, this,
            [this](bool focused) { emit prompt_focus_changed(focused); });
    connect(prompt_edit, &AIImagePromptEdit::paste_reference_requested, this,
            &InspirationAIPanel::paste_reference_from_clipboard);
    connect(prompt_edit, &AIImagePromptEdit::dropped_mime_requested, this,
            &InspirationAIPanel::paste_reference_from_mime);
    column->addWidget(prompt_edit, 1);
    column->addWidget(build_parameter_row());
    column->addStretch(1);
    content_scroll->setWidget(content);
    outer->addWidget(content_scroll, 1);
}

// The row is returned without a parent. build_ui() adds it to the content's layout, which takes it
// over; the other two row builders rely on the same step.
QWidget* InspirationAIPanel::build_provider_row() {
    auto* row_widget = new QWidget;
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(parameter_label(QStringLiteral("Provider"), row_widget));
    provider_combo = new QComboBox(row_widget);
    provider_combo->setObjectName(QStringLiteral("boardAIProviderCombo"));
    provider_combo->addItem(LOCAL_DEMO_PROVIDER_LABEL, LOCAL_DEMO_PROVIDER_ID);
    provider_combo->addItem(QStringLiteral("Gemini"), GEMINI_PROVIDER_ID);
    provider_combo->setToolTip(QStringLiteral("本地演示不连接外部 API；Gemini 会调用真实 Google 图片 API"));
    // Connected after the items are in. The first item added to an empty combo box becomes current
    // and emits currentIndexChanged, which would otherwise call on_provider_chosen() before the
    // model list and the later buttons exist.
    connect(provider_combo, &QComboBox::currentIndexChanged, this, &InspirationAIPanel::on_provider_chosen);
    row->addWidget(provider_combo);
    key_button = new QPushButton(QStringLiteral("配置 Key"), row_widget);
    key_button->setObjectName(QStringLiteral("boardAIGeminiConfigButton"));
    connect(key_button, &QPushButton::clicked, this, &InspirationAIPanel::open_key_dialog);
    row->addWidget(key_button);
    test_button = new QPushButton(QStringLiteral("测试连接"), row_widget);
    test_button->setObjectName(QStringLiteral("boardAIGeminiTestButton"));
    connect(test_button, &QPushButton::clicked, this, &InspirationAIPanel::test_connection);
    row->addWidget(test_button);
    provider_status_label = new QLabel(row_widget);
    provider_status_label->setObjectName(QStringLiteral("boardAIProviderStatus"));
    row->addWidget(provider_status_label, 1);
    quota_warning_label = new QLabel(QStringLiteral("真实模式可能消耗 Gemini API 配额"), row_widget);
    quota_warning_label->setObjectName(QStringLiteral("boardAIQuotaWarning"));
    quota_warning_label->hide();
    row->addWidget(quota_warning_label);
    return row_widget;
}

QWidget* InspirationAIPanel::build_reference_row() {
    auto* row_widget = new QWidget;
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    reference_count_label = new QLabel(row_widget);
    reference_count_label->setObjectName(QStringLiteral("boardAIReferenceCount"));
    reference_count_label->setMinimumWidth(82);
    row->addWidget(reference_count_label);
    reference_scroll = new QScrollArea(row_widget);
    reference_scroll->setObjectName(QStringLiteral("boardAIReferenceScroll"));
    reference_scroll->setFrameShape(QFrame::NoFrame);
    reference_scroll->setFixedHeight(78);
    reference_scroll->setWidgetResizable(true);
    reference_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    reference_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("boardAIReferenceStrip"));
    strip->setStyleSheet(QStringLiteral("QWidget#boardAIReferenceStrip { background: transparent; }"));
    chip_row_ = new QHBoxLayout(strip);
    chip_row_->setContentsMargins(0, 2, 0, 2);
    chip_row_->setSpacing(6);
    // This stretch pushes the chips to the left and must stay the last item: rebuild_references()
    // clears the strip down to one item and inserts new chips in front of it.
    chip_row_->addStretch(1);
    reference_scroll->setWidget(strip);
    row->addWidget(reference_scroll, 1);
    local_button = new QPushButton(QStringLiteral("本地图片"), row_widget);
    local_button->setToolTip(QStringLiteral("从电脑添加参考图（最多 5 张）"));
    connect(local_button, &QPushButton::clicked, this, &InspirationAIPanel::choose_local_references);
    library_button = new QPushButton(QStringLiteral("素材库"), row_widget);
    library_button->setToolTip(QStringLiteral("从栖木素材库添加参考图"));
    connect(library_button, &QPushButton::clicked, this, [this] { emit choose_library_requested(); });
    selection_button = new QPushButton(QStringLiteral("使用当前选择"), row_widget);
    selection_button->setToolTip(QStringLiteral("将当前灵感板中选中的图片设为参考图"));
    connect(selection_button, &QPushButton::clicked, this, [this] { emit use_selection_requested(); });
    for (QPushButton* button : {local_button, library_button, selection_button}) row->addWidget(button);
    return row_widget;
}

QWidget* InspirationAIPanel::build_parameter_row() {
    auto* row_widget = new QWidget;
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const auto add = [row, row_widget](const QString& label, const QString& tip) {
        row->addWidget(parameter_label(label, row_widget));
        auto* combo = new QComboBox(row_widget);
        combo->setToolTip(tip);
        row->addWidget(combo);
        return combo;
    };
    // Stays empty here, unlike the other lists, because the models on offer depend on the
    // provider.
    model_combo = add(QStringLiteral("模型档位"), QStringLiteral("当前 Provider 可用模型"));
    aspect_ratio_combo = add(QStringLiteral("比例"), QStringLiteral("图片比例"));
    aspect_ratio_combo->addItems(ASPECT_RATIO_OPTIONS);
    count_combo = add(QStringLiteral("数量"), QStringLiteral("生成数量"));
    // The number itself is stored as item data beside the label, so it can be read back without
    // parsing the text. The quality entries below carry their length constants in the same way.
    for (const int count : GENERATION_COUNT_OPTIONS) count_combo->addItem(QStringLiteral("%1 张").arg(count), count);
    style_combo = add(QStringLiteral("风格"), QStringLiteral("风格"));
    style_combo->addItems(STYLE_OPTIONS);
    // The list is not editable, so a text missing from STYLE_OPTIONS would leave the first entry
    // selected without any error.
    style_combo->setCurrentText(QStringLiteral("产品效果图"));
    quality_combo = add(QStringLiteral("质量"), QStringLiteral("质量"));
    quality_combo->addItem(STANDARD_QUALITY, BOARD_AI_STANDARD_LENGTH);
    quality_combo->addItem(HIGH_QUALITY, BOARD_AI_HIGH_LENGTH);
    row->addStretch(1);
    generate_button = new QPushButton(QStringLiteral("生成"), row_widget);
    generate_button->setObjectName(QStringLiteral("boardAIGenerateButton"));
    generate_button->setMinimumWidth(88);
    connect(generate_button, &QPushButton::clicked, this, &InspirationAIPanel::start_generation);
    row->addWidget(generate_button);
    return row_widget;
}

// ----- board context ----------------------------------------------------------------------------

void InspirationAIPanel::set_board_context(const std::optional<QString>& board_id, bool writable, int session_token) {
    // An empty identifier is turned into "no board", so going from none to an empty string does
    // not count as a switch in the comparison below.
    const std::optional<QString> board = board_id && !board_id->isEmpty() ? board_id : std::optional<QString>();
    // A new token alone is enough: board "a" with token 3 followed by board "a" with token 4
    // starts over, just as a different board does.
    if (board != board_id_ || session_token != session_token_) {
        // Cancelled first, while board_id_ and session_token_ still name the board the task was
        // started for.
        if (running_) cancel_with(BOARD_SWITCHED);
        selected_references_.clear();
        manual_references_.clear();
        // The removed items and the signature go together with the selection, so an item hidden on
        // the old board cannot stay hidden on the new one.
        suppressed_ids_.clear();
        selection_signature_.clear();
        board_id_ = board;
        session_token_ = session_token;
        set_mode(AI_MODE_GENERATE);
        rebuild_references();
    }
    board_id_ = board;
    session_token_ = session_token;
    // Stored and applied on every call, so a board that merely turns read-only updates the buttons
    // and keeps its references.
    writable_ = writable;
    apply_permissions();
}

void InspirationAIPanel::set_writable(bool writable) {
    // Stored before can_commit() is asked, so the answer is about the new state. A running task is
    // cancelled only when its result could no longer be committed.
    writable_ = writable;
    if (running_ && !can_commit()) cancel_with(QStringLiteral("灵感板已变为只读，本次 AI 生图结果不会写入"));
    apply_permissions();
}

void InspirationAIPanel::set_mode(const QString& mode) {
    // Any value other than edit or variants falls back to generate, so mode_ always matches one of
    // the three known modes. setChecked() does not emit clicked(), so marking the buttons below
    // cannot call this method again.
    mode_ = mode == AI_MODE_EDIT || mode == AI_MODE_VARIANTS ? mode : AI_MODE_GENERATE;
    for (QPushButton* button : std::as_const(mode_buttons))
        button->setChecked(button->property("mode").toString() == mode_);
    refresh_context_label();
}

void InspirationAIPanel::refresh_context_label() {
    if (!context_label) return;
    if (mode_ == AI_MODE_EDIT) {
        context_label->setText(QStringLiteral("正在编辑选中图片（原图保持不变）"));
    } else if (mode_ == AI_MODE_VARIANTS) {
        // The variants mode can be clicked with nothing selected on the board; the text then says
        // 1 rather than 0.
        const int count = std::max(1, int(selected_references_.size()));
        context_label->setText(QStringLiteral("基于 %1 张参考图生成同系列变体").arg(count));
    } else {
        context_label->setText(QStringLiteral("在当前灵感板生成新图片"));
    }
}

void InspirationAIPanel::focus_prompt() { prompt_edit->setFocus(Qt::OtherFocusReason); }

// ----- references -------------------------------------------------------------------------------

QStringList InspirationAIPanel::selected_reference_ids() const {
    // These are the selected items after the cut to the maximum. Items whose chip was removed are
    // still among them, since removal only marks them in suppressed_ids_.
    QStringList ids;
    for (const BoardAIReference& reference : selected_references_) ids << reference.item_id;
    return ids;
}

void InspirationAIPanel::sync_selected_references(const QList<BoardAIReference>& references) {
    QStringList ids;
    for (const BoardAIReference& reference : references) ids << reference.item_id;
    // The same selection reported again keeps removed chips away, while a different one brings
    // them back. With a and b selected and b removed, another report of a, b leaves b out;
    // selecting a alone and then a, b shows it again. The order counts too, as the lists are
    // compared as they stand.
    if (ids != selection_signature_) {
        suppressed_ids_.clear();
        selection_signature_ = ids;
    }
    if (references.size() > MAX_REFERENCE_IMAGES)
        emit status_message(QStringLiteral("已选择 %1 张图片，参考图最多 %2 张；本次只采用前 5 张。")
                                .arg(references.size())
                                .arg(MAX_REFERENCE_IMAGES));
    // The signature above holds all identifiers, while only the first MAX_REFERENCE_IMAGES
    // references are kept. The copy also leaves the caller's list untouched.
    selected_references_ = references.mid(0, MAX_REFERENCE_IMAGES);
    // The mode follows the size of the selection as reported, before the cut: one image means
    // edit, two or more mean variants, none means generate. A mode clicked by hand is replaced
    // here.
    if (references.size() == 1)
        set_mode(AI_MODE_EDIT);
    else if (references.size() >= 2)
        set_mode(AI_MODE_VARIANTS);
    else
        set_mode(AI_MODE_GENERATE);
    rebuild_references();
}

void InspirationAIPanel::rebuild_references() {
    struct Entry {
        QString path;
        QString label;
        QString origin;
    };
    QList<Entry> entries;
    QSet<QString> taken;
    // Takes a path only while there is room, if the same file is not in yet and if it can still be
    // read. A rejected file uses up no place, and one deleted since the last rebuild drops out
    // here.
    const auto offer = [&](const QString& path, const QString& label, const QString& origin) {
        if (entries.size() >= MAX_REFERENCE_IMAGES) return;
        const QString key = path_key(path);
        if (taken.contains(key) || !is_usable_reference_image(path)) return;
        taken.insert(key);
        entries.append({resolved_path(path), label, origin});
    };
    // The board's selection is offered before the pinned files and so gets the places first. With
    // a maximum of 5, four selected and three pinned images give four and one; the other two stay
    // in manual_references_ and come back when places are free.
    for (const BoardAIReference& reference : std::as_const(selected_references_)) {
        if (suppressed_ids_.contains(reference.item_id)) continue;
        offer(reference.path, reference.title, reference.item_id);
    }
    for (const ManualReference& reference : std::as_const(manual_references_))
        offer(reference.path, reference.label, {});

    reference_paths_.clear();
    // Maps a path to the board item it came from, or to an empty string for a pinned file;
    // remove_reference() depends on that difference.
    reference_origins_.clear();
    QHash<QString, ReferenceImageChip*> kept;
    // The strip ends in a stretch; chips stand before it in the order of the references.
    while (chip_row_->count() > 1) delete chip_row_->takeAt(0);
    for (const Entry& entry : std::as_const(entries)) {
        reference_paths_ << entry.path;
        reference_origins_.insert(entry.path, entry.origin);
        // Deleting the layout items above does not delete their widgets, so a chip for the same
        // path can be used again. take() removes it from chips_, and whatever is left there after
        // the loop is no longer needed.
        ReferenceImageChip* chip = chips_.take(entry.path);
        if (!chip) {
            chip = new ReferenceImageChip(entry.path);
            connect(chip, &ReferenceImageChip::remove_requested, this,
                    [this](const QString& removed) { remove_reference(removed); });
        }
        QString label = entry.label.isEmpty() ? QFileInfo(entry.path).fileName() : entry.label;
        chip->name_label->setText(label);
        kept.insert(entry.path, chip);
        // The index is the place just before the stretch: with two chips in the strip the count is
        // 3 and the new chip goes in at 2.
        chip_row_->insertWidget(chip_row_->count() - 1, chip);
        chip->show();
    }
    for (ReferenceImageChip* chip : std::as_const(chips_)) {
        chip->hide();
        // Deleted later rather than now, since this rebuild may have been started by the remove
        // signal of that very chip.
        chip->deleteLater();
    }
    chips_ = kept;
    reference_count_label->setText(
        QStringLiteral("参考图 %1/%2").arg(reference_paths_.size()).arg(MAX_REFERENCE_IMAGES));
    refresh_context_label();
    // Ends in refresh_generate_button() as well, because a reference alone is enough to allow a
    // generation.
    refresh_reference_buttons();
}

void InspirationAIPanel::refresh_reference_buttons() {
    const bool editable = writable_ && !read_only_;
    const bool room = reference_paths_.size() < MAX_REFERENCE_IMAGES;
    local_button->setEnabled(editable && room);
    library_button->setEnabled(editable && room);
    // Not tied to free places like the two buttons above, so the board's selection can be asked
    // for again when the list is full.
    selection_button->setEnabled(editable);
    for (ReferenceImageChip* chip : std::as_const(chips_)) chip->remove_button->setEnabled(editable);
    refresh_generate_button();
}

// The result says whether the file is pinned afterwards, so a file that was pinned before also
// gives true. Each refusal sends its own status message, and callers need not add one.
bool InspirationAIPanel::pin_reference(const QString& path, const QString& label) {
    if (read_only_) {
        emit status_message(READ_ONLY_ADD);
        return false;
    }
    const QString key = path_key(path);
    for (const ManualReference& reference : std::as_const(manual_references_))
        if (path_key(reference.path) == key) return true;
    if (reference_paths_.size() >= MAX_REFERENCE_IMAGES) {
        // A full list still accepts a picture that is already shown through the selection, as it
        // takes no new place. Pinning it keeps it in the list after the board's selection changes.
        const bool in_effect = std::any_of(reference_paths_.cbegin(), reference_paths_.cend(),
                                           [&key](const QString& taken) { return path_key(taken) == key; });
        if (!in_effect) {
            emit status_message(TOO_MANY);
            return false;
        }
    }
    if (!is_usable_reference_image(path)) {
        emit status_message(QStringLiteral("参考图不存在或无法读取：") + shown_name(path));
        return false;
    }
    // Stored under its resolved path, so it stays the same file even if the program's working
    // folder changes.
    manual_references_.append({resolved_path(path), label.isEmpty() ? QFileInfo(path).fileName() : label});
    rebuild_references();
    return true;
}

QStringList InspirationAIPanel::add_reference_paths(const QStringList& paths) {
    if (read_only_) {
        emit status_message(READ_ONLY_ADD);
        return {};
    }
    QStringList added;
    QStringList skipped;
    for (const QString& path : paths) {
        // Checked here although pin_reference() checks too, so that bad files are gathered into
        // one message instead of one message per file.
        if (!is_usable_reference_image(path)) {
            skipped << shown_name(path);
            continue;
        }
        if (pin_reference(path, QFileInfo(path).fileName())) {
            const QString resolved = resolved_path(path);
            // A picture named twice in the list, perhaps through a link, is counted once.
            if (!added.contains(resolved)) added << resolved;
        }
        // Stops as soon as the list is full, so later paths are not even probed. With four
        // references in place and three paths given, the first usable one fills the list and ends
        // the loop; with a full list, the message about the limit appears once.
        if (reference_paths_.size() >= MAX_REFERENCE_IMAGES) break;
    }
    if (!skipped.isEmpty())
        emit status_message(QStringLiteral("已忽略无效参考图：") + skipped.mid(0, 3).join(QStringLiteral("、")));
    if (!added.isEmpty()) emit status_message(QStringLiteral("已添加 %1 张参考图").arg(added.size()));
    return added;
}

void InspirationAIPanel::choose_local_references() {
    if (read_only_) {
        emit status_message(READ_ONLY_ADD);
        return;
    }
    // Worked out before the dialog opens, so the user is not asked to choose files that cannot be
    // added.
    const qsizetype room = MAX_REFERENCE_IMAGES - reference_paths_.size();
    if (room <= 0) {
        emit status_message(TOO_MANY);
        return;
    }
    const QStringList chosen = prompts.choose_files ? prompts.choose_files(this) : QStringList();
    // Cuts the choice to the free places: with three references present and four files chosen, the
    // first two are taken. A cancelled dialog gives an empty list and changes nothing.
    if (!chosen.isEmpty()) add_reference_paths(chosen.mid(0, room));
}

void InspirationAIPanel::paste_reference_from_clipboard() {
    // The refusal comes first, so the clipboard is not read for a paste that could not be accepted
    // anyway.
    if (!refuses_paste()) paste_reference(read_clipboard());
}

void InspirationAIPanel::paste_reference_from_mime(const QMimeData* mime) {
    // Dropped data arrives as its own mime object; a null pointer means the clipboard is read
    // instead.
    if (!refuses_paste()) paste_reference(mime ? ClipboardSnapshot::of(mime) : read_clipboard());
}

// Sends the reason as a status message itself, so the callers simply stop on true.
bool InspirationAIPanel::refuses_paste() {
    if (read_only_) {
        emit status_message(READ_ONLY_PASTE);
        return true;
    }
    if (reference_paths_.size() >= MAX_REFERENCE_IMAGES) {
        emit status_message(TOO_MANY);
        return true;
    }
    return false;
}

void InspirationAIPanel::paste_reference(const ClipboardSnapshot& data) {
    // Files win over raw image data. A copied file is then used from its own place, and no second
    // copy is written to the temporary folder.
    const QStringList files = data.local_files();
    if (!files.isEmpty()) {
        add_reference_paths(files);
        return;
    }
    const QImage image = data.image();
    if (image.isNull()) {
        // Tells a clipboard that answered without a picture from one that did not answer at all,
        // as the user can do something different about each.
        emit status_message(data.answered() ? QStringLiteral("剪贴板中没有可用图片") : CLIPBOARD_NO_ANSWER_MESSAGE);
        return;
    }
    QString target;
    try {
        // Made at the first pasted image and kept for the later ones. References are handled as
        // paths, so a picture that exists only in memory has to become a file first.
        if (!temp_dir_) temp_dir_ = std::make_unique<TemporaryWorkFolder>(BOARD_AI_REFERENCE_DIR_PREFIX);
        const QString folder = temp_dir_->path();
        // Thrown so that a missing folder takes the same way out as a failed write: one log entry
        // and one message.
        if (folder.isEmpty()) throw AIImageError(QStringLiteral("no temporary folder"));
        // A fresh identifier in each name keeps a second paste from overwriting the first, whose
        // chip still points to its file.
        target = QDir(folder)
                     .filePath(QStringLiteral("clipboard-%1.png").arg(QUuid::createUuid().toString(QUuid::Id128)));
        write_file_atomic(target, encode_png(image));
    } catch (const std::exception& failure) {
        panel_logger().exception(LogLevel::Warning, QStringLiteral("Could not keep the pasted reference"), failure);
        // A folder that does not exist is dropped, so the next paste tries to make a new one. An
        // existing folder is kept even after a failed write, because earlier pasted references may
        // lie in it.
        if (temp_dir_ && temp_dir_->existing_path().isEmpty()) temp_dir_.reset();
        emit status_message(QStringLiteral("剪贴板图片读取失败"));
        return;
    }
    // From here on the pasted picture is an ordinary file and goes through the same checks, limit
    // and messages as a chosen one.
    add_reference_paths({target});
}

void InspirationAIPanel::remove_reference(const QString& path) {
    if (read_only_) {
        emit status_message(READ_ONLY_REMOVE);
        return;
    }
    const QString key = path_key(path);
    // An item of the board's selection is marked as suppressed, not taken out of
    // selected_references_, so the choice survives when the board reports the same selection
    // again. Pinned files have an empty origin and are passed over here.
    for (auto it = reference_origins_.cbegin(); it != reference_origins_.cend(); ++it)
        if (!it.value().isEmpty() && path_key(it.key()) == key) suppressed_ids_.insert(it.value());
    // Done for selected pictures as well: one that is both selected and pinned would otherwise
    // come straight back through the other list.
    manual_references_.removeIf([&key](const ManualReference& reference) { return path_key(reference.path) == key; });
    rebuild_references();
}

// Empty as long as no image has been pasted, because the folder is made on demand.
QString InspirationAIPanel::temp_dir_path() const { return temp_dir_ ? temp_dir_->existing_path() : QString(); }

void InspirationAIPanel::delete_reference_folder() { temp_dir_.reset(); }

// ----- permissions and buttons ------------------------------------------------------------------

void InspirationAIPanel::apply_permissions() {
    // The prompt and the parameters depend on read_only_ alone, so on a board that is not writable
    // the user can still prepare them. The mode buttons below need both permissions.
    prompt_edit->setReadOnly(read_only_);
    for (QComboBox* combo : {aspect_ratio_combo, count_combo, style_combo, quality_combo})
        combo->setEnabled(!read_only_);
    for (QPushButton* button : std::as_const(mode_buttons)) button->setEnabled(!read_only_ && writable_);
    refresh_reference_buttons();
    refresh_provider_line();
    refresh_provider_buttons();
}

void InspirationAIPanel::refresh_generate_button() {
    // The prompt's textChanged signal is connected before build_parameter_row() makes this button,
    // hence the check.
    if (!generate_button) return;
    // Text made of spaces alone does not count as a prompt, but a single reference is enough
    // without any text.
    const bool content = !python_strip(prompt_edit->toPlainText()).isEmpty() || !reference_paths_.isEmpty();
    generate_button->setEnabled(content && can_commit() && !running_);
    generate_button->setText(running_ ? QStringLiteral("生成中…") : QStringLiteral("生成"));
}

void InspirationAIPanel::refresh_provider_buttons() {
    if (!provider_combo) return;
    // Provider and model are locked while a generation runs, so the panel keeps showing the ones
    // the task was started with.
    provider_combo->setEnabled(!read_only_ && !running_);
    model_combo->setEnabled(!read_only_ && !running_);
    // Stays usable in read-only mode, as it opens the credential dialog and changes nothing on the
    // board.
    key_button->setEnabled(!running_);
    // Available for Gemini alone, and switched off during its own test so that a second one cannot
    // be started from this button.
    test_button->setEnabled(provider_ == gemini_service_ && !read_only_ && !running_ && !connection_testing_);
    test_button->setText(connection_testing_ ? QStringLiteral("测试中…") : QStringLiteral("测试连接"));
}

}  // namespace qimu
