/*
 * Builds the AI analysis screen and keeps its provider choice, saved settings, permissions and
 * pages in step. The constructor settles the providers and the saved choices, then builds the
 * widgets; later changes pass through _apply_provider_selection, which hands the chosen provider
 * and options to the module pages. The pages start their own analyses and call back into
 * _analysis_preflight for permission. A connection test runs on the global thread pool and answers
 * through queued signals tagged with a request id, so an answer that no longer matches the current
 * id is dropped. Most state is plain members used on the GUI thread, while the provider, token and
 * signals object of a test are shared with its worker.
 */
#include "ai/analysis/analysis_center.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QStackedWidget>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

#include "ai/analysis/analysis_forms.h"
#include "ai/analysis/analysis_landing_page.h"
#include "ai/analysis/analysis_module_page.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "ai/services/local_mock_provider.h"
#include "core/command_guard.h"

namespace qimu {

namespace {

// These three keys name values already stored for users, so a changed spelling makes the saved
// choice fall back to its default.
const QString SETTING_PROVIDER = QStringLiteral("ai_analysis/provider");
const QString SETTING_PROFILE = QStringLiteral("ai_analysis/model_profile");
const QString SETTING_SEARCH = QStringLiteral("ai_analysis/trend_google_search");
const QString NO_KEY_SWITCHED = QStringLiteral("Gemini Key 未配置，已切换到本地演示。");
const QString NO_KEY = QStringLiteral("Gemini Key 未配置，请先配置 Key。");
const QString NO_RUN = QStringLiteral("当前权限不允许执行 AI 分析。");
const QString NO_CONFIG_CHANGE = QStringLiteral("当前权限不允许修改 AI 分析配置。");
const QString NO_WRITE = QStringLiteral("当前权限不允许修改 AI 分析配置或报告。");
const QString RESULT_DROPPED = QStringLiteral("权限已变化，连接测试结果已丢弃。");
const QString GATEWAY = QStringLiteral("栖木商业 AI Gateway");

// The three colours go into a single arg call, which fills the placeholders together, so a percent
// sign inside one of them could not be taken for a later placeholder.
QString badge_style(const char* background, const char* text, const char* border) {
    return QStringLiteral(
               "background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 5px 10px;"
               " font-weight: bold;")
        .arg(QLatin1String(background), QLatin1String(text), QLatin1String(border));
}

// The primary="true" selectors match a dynamic property that _build_ui sets on the run buttons,
// and the # selectors match object names given there. The text is read as Latin-1, so it has to
// stay within that character set.
const char* const STYLE_SHEET = R"(
QPushButton { min-height: 30px; padding: 0 12px; border: 1px solid #d4d7db; border-radius: 6px; background: #ffffff; color: #41464d; }
QPushButton:hover { background: #f1f3f5; border-color: #bfc5cc; }
QPushButton:pressed { background: #e8ebef; }
QPushButton:disabled { background: #f1f2f3; color: #a2a6ac; border-color: #e1e3e5; }
QPushButton[primary="true"] { background: #5d7191; border-color: #5d7191; color: #ffffff; font-weight: bold; }
QPushButton[primary="true"]:hover { background: #4e6384; }
QPushButton[primary="true"]:disabled { background: #aeb8c8; border-color: #aeb8c8; }
QLineEdit, QPlainTextEdit, QComboBox { background: #ffffff; border: 1px solid #d5d8dc; border-radius: 6px; padding: 6px; color: #30343a; selection-background-color: #8fa9ce; }
QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus { border-color: #7793bc; }
QScrollBar:vertical { width: 10px; background: #f2f2f1; }
QScrollBar::handle:vertical { background: #c7c9cc; border-radius: 5px; min-height: 28px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QFrame#aiAnalysisProviderControls, QFrame#aiAnalysisModuleSwitchBar { background: #ffffff; border: 1px solid #dedfe1; border-radius: 9px; }
QFrame#aiAnalysisModuleSwitchBar QPushButton { border: none; background: transparent; min-height: 34px; padding: 0 13px; }
QFrame#aiAnalysisModuleSwitchBar QPushButton:hover { background: #f3f0ec; }
QFrame#aiAnalysisModuleSwitchBar QPushButton:checked { background: #e9eef5; color: #425d83; font-weight: bold; }
)";

QLabel* small_label(const QString& name, const char* colour, int pixels, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(QLatin1String(colour)).arg(pixels));
    return label;
}

}  // namespace

// The worker shares ownership of all it uses, so a test that outlives the screen still has a live
// provider, token and signals object.
_ConnectionWorker::_ConnectionWorker(QString request_id, std::shared_ptr<AnalysisProvider> provider,
                                     std::shared_ptr<AnalysisCancellationToken> token,
                                     std::shared_ptr<ConnectionWorkerSignals> signals_object)
    : request_id_(std::move(request_id)),
      provider_(std::move(provider)),
      token_(std::move(token)),
      signals_(std::move(signals_object)) {
    // The pool deletes the worker after run, so nobody else may keep or delete the raw pointer
    // passed to start.
    setAutoDelete(true);
}

// Runs on a pool thread and must not touch widgets; the outcome leaves only as one finished or
// failed signal carrying the request id. Exceptions are turned into failed here, because one
// escaping into the thread pool would end the program, and without an answer the test button would
// stay disabled.
void _ConnectionWorker::run() {
    try {
        QString message;
        // The connection test is not called through the common provider interface, so the concrete
        // type decides which call is made. Another provider type ends in the failed signal through
        // the throw below. Only the Gemini call receives the cancellation token.
        if (auto* gemini = dynamic_cast<GeminiAnalysisProvider*>(provider_.get()))
            message = gemini->test_connection(20, token_.get()).message();
        else if (auto* gateway = dynamic_cast<CommercialAnalysisProvider*>(provider_.get()))
            message = gateway->test_connection(20).message();
        else
            throw Error(QStringLiteral("当前 Provider 不支持连接测试。"));
        emit signals_->finished(request_id_, message);
    } catch (const Error& error) {
        // An empty message is replaced by a type name, so the user never sees a failure with
        // nothing after the colon.
        emit signals_->failed(request_id_, error.message().isEmpty() ? QStringLiteral("Error") : error.message());
    } catch (const std::exception& error) {
        const QString text = error_message(error);
        emit signals_->failed(request_id_, text.isEmpty() ? QStringLiteral("std::exception") : text);
    }
}

AIAnalysisCenter::AIAnalysisCenter(QWidget* parent) : AIAnalysisCenter({}, parent) {}

// The order of the steps matters. The providers must be in place before cloud_mode is asked, the
// provider id before provider_ is picked, and provider_ before _build_ui, whose forms take it in
// their constructors. A settings object passed in is borrowed and has to outlive this widget,
// whereas the default one is owned here.
AIAnalysisCenter::AIAnalysisCenter(std::shared_ptr<AnalysisProvider> provider, QWidget* parent, QSettings* settings,
                                   std::shared_ptr<GeminiCredentialStore> credential_store,
                                   std::shared_ptr<AnalysisProvider> gemini_provider, bool read_only)
    : QWidget(parent), read_only_(read_only) {
    setObjectName(QStringLiteral("aiAnalysisCenter"));
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    if (!settings) own_settings_ = std::make_unique<QSettings>();
    settings_ = settings ? settings : own_settings_.get();
    credential_store_ = credential_store ? std::move(credential_store) : std::make_shared<GeminiCredentialStore>();
    // Recorded before provider is moved from below, since the pointer is null afterwards.
    provider_explicit_ = provider != nullptr;
    // A gateway given alone serves both entries: its runs and its connection test must never fall
    // to a Gemini provider the account holder did not ask for.
    if (!gemini_provider && provider && provider->provider_id() == CLOUD_PROVIDER_ID) gemini_provider = provider;
    local_provider_ = provider ? std::move(provider) : std::make_shared<LocalMockAnalysisProvider>();
    gemini_provider_ =
        gemini_provider ? std::move(gemini_provider) : std::make_shared<GeminiAnalysisProvider>(credential_store_);
    // _configure_key calls this with the screen itself. The dialog is modal, so exec returns when
    // it closes, and a credential change signalled while it is open updates the screen behind it
    // at once.
    open_key_dialog = [](AIAnalysisCenter* center) {
        GeminiCredentialDialog dialog(*center->credential_store_, center);
        connect(&dialog, &GeminiCredentialDialog::credential_changed, center, &AIAnalysisCenter::_credential_changed);
        dialog.exec();
    };

    // The gateway ignores the saved provider. Otherwise an explicitly passed provider wins, then a
    // saved choice, where Gemini without a key drops to the local entry, and with nothing usable
    // saved the presence of a key decides. For example, an empty store with a key starts on
    // Gemini.
    if (cloud_mode()) {
        provider_id_ = CLOUD_PROVIDER_ID;
    } else {
        const bool configured = _key_is_configured();
        const QString saved = settings_->value(SETTING_PROVIDER).toString().trimmed();
        if (provider_explicit_) {
            provider_id_ = LOCAL_PROVIDER_ENTRY;
        } else if (saved == GEMINI_PROVIDER_ENTRY && !configured) {
            provider_id_ = LOCAL_PROVIDER_ENTRY;
            initial_notice_ = NO_KEY_SWITCHED;
            // The fallback is written back so that the next start does not repeat the notice, but
            // a read-only session leaves the stored choice as it was.
            if (!read_only_) settings_->setValue(SETTING_PROVIDER, LOCAL_PROVIDER_ENTRY);
        } else if (saved == GEMINI_PROVIDER_ENTRY || saved == LOCAL_PROVIDER_ENTRY) {
            provider_id_ = saved;
        } else {
            provider_id_ = configured ? GEMINI_PROVIDER_ENTRY : LOCAL_PROVIDER_ENTRY;
        }
    }
    // Anything but deep counts as fast, after trimming and lowering, so " Deep " gives deep and an
    // unknown word gives fast.
    const QString profile = settings_->value(SETTING_PROFILE, QStringLiteral("fast")).toString().trimmed().toLower();
    model_profile_ = profile == u"deep" ? QStringLiteral("deep") : QStringLiteral("fast");
    // A text-based settings store returns the saved flag as a string, hence the second branch.
    // There " Off " folds to off and disables search, while 1, an empty string or an unknown word
    // leaves it on. A missing key yields the default true.
    const QVariant search = settings_->value(SETTING_SEARCH, true);
    if (search.typeId() == QMetaType::Bool) {
        trend_google_search_ = search.toBool();
    } else {
        const QString text = search.toString().trimmed().toCaseFolded();
        trend_google_search_ = !QStringList{"0", "no", "off", "false"}.contains(text);
    }
    provider_ = provider_id_ == GEMINI_PROVIDER_ENTRY || cloud_mode() ? gemini_provider_ : local_provider_;

    feedback_timer_.setSingleShot(true);
    feedback_timer_.setInterval(FEEDBACK_MS);
    connect(&feedback_timer_, &QTimer::timeout, this, &AIAnalysisCenter::_clear_feedback);
    _build_ui();
    // Passing true keeps the start-up silent, as no switch has taken place that the user should be
    // told of.
    _apply_provider_selection(true);
    _apply_permissions();
    show_home();
    // Deferred to the event loop so that code creating this widget can connect to status_message
    // first. With this as context, the call is dropped if the widget is gone by then.
    if (!initial_notice_.isEmpty()) QTimer::singleShot(0, this, [this] { _show_feedback(initial_notice_); });
}

AIAnalysisCenter::~AIAnalysisCenter() {
    // Answers still under way find no receiver.
    for (auto& [id, signals_object] : connection_workers_) signals_object->disconnect(this);
    // The worker holds the same token, so it can still see the cancellation after this widget has
    // been destroyed.
    if (connection_token_) connection_token_->cancel();
}

// True when the main provider is the gateway, or when a main provider was passed and the Gemini
// slot holds the gateway. A gateway passed only in the Gemini slot does not count through the
// second test, because provider_explicit_ is then false.
bool AIAnalysisCenter::cloud_mode() const {
    return (local_provider_ && local_provider_->provider_id() == CLOUD_PROVIDER_ID) ||
           (provider_explicit_ && gemini_provider_ && gemini_provider_->provider_id() == CLOUD_PROVIDER_ID);
}

// Creates the widgets once and connects them. The feedback label exists before any page is
// connected to _show_feedback, and the pages exist before the constructor calls
// _apply_provider_selection, which configures them.
void AIAnalysisCenter::_build_ui() {
    setStyleSheet(QString::fromLatin1(STYLE_SHEET) +
                  QStringLiteral("QWidget#aiAnalysisCenter { background: #f7f6f3; }"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 17, 20, 12);
    root->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("AI分析中心"), this);
    title->setObjectName(QStringLiteral("aiAnalysisCenterTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: #252930;"));
    auto* subtitle = new QLabel(QStringLiteral("面向女包产品研发的趋势、品牌、爆款与卖点分析工具"), this);
    subtitle->setObjectName(QStringLiteral("aiAnalysisCenterSubtitle"));
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: #727780;"));
    for (QLabel* label : {title, subtitle}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        titles->addWidget(label);
    }
    // The titles take the spare width themselves: beside a stretch a word-wrapped subtitle would
    // be given the least width and fold into narrow lines.
    header->addLayout(titles, 1);
    read_only_badge_ = new QLabel(QStringLiteral("只读 · 可查看和导出已有报告"), this);
    read_only_badge_->setObjectName(QStringLiteral("aiAnalysisReadOnlyStatus"));
    read_only_badge_->setStyleSheet(badge_style("#fff3dc", "#87591f", "#ead2a8"));
    provider_badge_ = new QLabel(this);
    provider_badge_->setObjectName(QStringLiteral("aiAnalysisLocalStatus"));
    header->addWidget(read_only_badge_, 0, Qt::AlignTop);
    header->addWidget(provider_badge_, 0, Qt::AlignTop);
    root->addLayout(header);

    auto* controls = new QFrame(this);
    controls->setObjectName(QStringLiteral("aiAnalysisProviderControls"));
    auto* grid = new QGridLayout(controls);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    // The two columns holding the combo boxes share the spare width; the labels and buttons keep
    // their natural size.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    provider_combo_ = new QComboBox(controls);
    provider_combo_->setObjectName(QStringLiteral("aiAnalysisProviderCombo"));
    // The item data, not the visible text, is what _sync_provider_controls looks up and what
    // _on_provider_changed reads back.
    if (cloud_mode()) {
        provider_combo_->addItem(GATEWAY, CLOUD_PROVIDER_ID);
    } else {
        provider_combo_->addItem(QStringLiteral("本地演示"), LOCAL_PROVIDER_ENTRY);
        provider_combo_->addItem(QStringLiteral("Gemini"), GEMINI_PROVIDER_ENTRY);
    }
    profile_combo_ = new QComboBox(controls);
    profile_combo_->setObjectName(QStringLiteral("aiAnalysisModelProfileCombo"));
    profile_combo_->addItem(QStringLiteral("快速"), QStringLiteral("fast"));
    profile_combo_->addItem(QStringLiteral("深度"), QStringLiteral("deep"));
    key_button_ = new QPushButton(QStringLiteral("配置 Key"), controls);
    key_button_->setObjectName(QStringLiteral("aiAnalysisConfigureGeminiKey"));
    test_button_ = new QPushButton(QStringLiteral("测试连接"), controls);
    test_button_->setObjectName(QStringLiteral("aiAnalysisTestGeminiConnection"));
    key_status_ = small_label(QStringLiteral("aiAnalysisGeminiKeyStatus"), "#5f666e", 11, controls);
    search_ = new QCheckBox(QStringLiteral("联网检索（可能增加 API 配额消耗）"), controls);
    search_->setObjectName(QStringLiteral("aiAnalysisTrendGoogleSearch"));
    quota_ = small_label(QStringLiteral("aiAnalysisQuotaNotice"), "#8b6835", 11, controls);
    execution_ = small_label(QStringLiteral("aiAnalysisExecutionStatus"), "#626971", 10, controls);
    execution_->setWordWrap(true);
    execution_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    grid->addWidget(new QLabel(QStringLiteral("Provider"), controls), 0, 0);
    grid->addWidget(provider_combo_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("模型档位"), controls), 0, 2);
    grid->addWidget(profile_combo_, 0, 3);
    grid->addWidget(key_button_, 0, 4);
    grid->addWidget(test_button_, 0, 5);
    grid->addWidget(key_status_, 1, 0, 1, 2);
    grid->addWidget(search_, 1, 2, 1, 2);
    grid->addWidget(quota_, 1, 4, 1, 2);
    grid->addWidget(execution_, 2, 0, 1, 6);
    root->addWidget(controls);

    // The chosen values show before the change handlers listen.
    _sync_provider_controls();
    _refresh_key_status();
    // The gateway needs no Gemini key and offers no search switch. The widgets are still created,
    // so the other methods can use them without a null check.
    if (cloud_mode()) {
        key_button_->hide();
        key_status_->hide();
        search_->hide();
    }
    connect(provider_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        run_guarded(this, QStringLiteral("切换 Provider"), [&] { _on_provider_changed(index); });
    });
    connect(profile_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        run_guarded(this, QStringLiteral("切换模型档位"), [&] { _on_model_profile_changed(index); });
    });
    connect(search_, &QCheckBox::toggled, this, [this](bool checked) {
        run_guarded(this, QStringLiteral("切换联网检索"), [&] { _on_trend_search_changed(checked); });
    });
    connect(key_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("配置 Key"), [this] { _configure_key(); }); });
    connect(test_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("测试连接"), [this] { _test_connection(); }); });

    auto* switch_bar = new QFrame(this);
    switch_bar->setObjectName(QStringLiteral("aiAnalysisModuleSwitchBar"));
    switch_grid_ = new QGridLayout(switch_bar);
    switch_grid_->setContentsMargins(5, 5, 5, 5);
    switch_grid_->setSpacing(4);
    home_button_ = new QPushButton(QStringLiteral("功能概览"), switch_bar);
    home_button_->setObjectName(QStringLiteral("aiAnalysisShowHome"));
    home_button_->setCheckable(true);
    // The home button comes first in this list, which sets the grid order. It is left out of
    // buttons_, so open_module and show_home set its checked state separately.
    switch_buttons_.push_back(home_button_);
    connect(home_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("功能概览"), [this] { show_home(); }); });
    for (const QString& key : MODULE_ORDER) {
        auto* button = new QPushButton(MODULE_DETAILS.at(key).title, switch_bar);
        button->setObjectName(QStringLiteral("aiAnalysisModuleSwitch_") + key);
        // A click toggles a checkable button by itself. The handler then sets the state of all of
        // them, so clicking the module already open leaves its button checked.
        button->setCheckable(true);
        buttons_[key] = button;
        switch_buttons_.push_back(button);
        connect(button, &QPushButton::clicked, this,
                [this, key] { run_guarded(this, QStringLiteral("打开分析模块"), [&] { open_module(key); }); });
    }
    root->addWidget(switch_bar);

    feedback_ = small_label(QStringLiteral("aiAnalysisFeedback"), "#5d6570", 11, this);
    feedback_->setWordWrap(true);
    feedback_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Hidden and empty between messages, yet it keeps a line's height: a message that came and went
    // would otherwise move the whole page under the pointer by a line each time.
    QSizePolicy keep_height = feedback_->sizePolicy();
    keep_height.setRetainSizeWhenHidden(true);
    feedback_->setSizePolicy(keep_height);
    // The label's font size comes from its style sheet, which may not be applied yet. Polishing
    // first makes the metrics below measure the 11 pixel text instead of the default font.
    feedback_->ensurePolished();
    feedback_->setMinimumHeight(feedback_->fontMetrics().lineSpacing());
    feedback_->hide();
    root->addWidget(feedback_);

    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("aiAnalysisPageStack"));
    landing_ = new AIAnalysisLandingPage(stack_);
    stack_->addWidget(landing_);
    // Collected in MODULE_ORDER, because cards_ is keyed by name and need not keep that order; the
    // landing page receives them together after the loop.
    std::vector<AnalysisModuleCard*> cards;
    for (const QString& key : MODULE_ORDER) {
        auto* card = new AnalysisModuleCard(key);
        cards_[key] = card;
        cards.push_back(card);
        connect(card, &AnalysisModuleCard::start_requested, this, [this](const QString& module) {
            run_guarded(this, QStringLiteral("打开分析模块"), [&] { open_module(module); });
        });

        BaseAnalysisModulePage* page = nullptr;
        if (key == MODULE_TREND) {
            auto* trend = new TrendAnalysisForm(provider_, stack_);
            // Set before the screen is first shown, so the primary selectors of the style sheet
            // apply without a repolish.
            trend->analyze_selected_button()->setProperty("primary", true);
            trend->analyze_all_button()->setProperty("primary", true);
            page = trend;
        } else {
            ImageLedAnalysisForm* form = nullptr;
            if (key == MODULE_BRAND)
                form = new BrandDNAAnalysisForm(provider_, stack_);
            else if (key == MODULE_HOT_PRODUCT)
                form = new HotProductDNAAnalysisForm(provider_, stack_);
            else
                form = new SellingPointAnalysisForm(provider_, stack_);
            form->run_button()->setProperty("primary", true);
            page = form;
        }
        page->set_read_only(read_only_);
        connect(page, &BaseAnalysisModulePage::status_message, this, &AIAnalysisCenter::_show_feedback);
        // The key is captured by value, since the handler runs long after this loop has ended.
        connect(page, &BaseAnalysisModulePage::analysis_finished, this, [this, key](const AnalysisReport&) {
            _show_feedback(MODULE_DETAILS.at(key).title + QStringLiteral("分析完成。"));
        });
        pages_[key] = page;
        stack_->addWidget(page);
    }
    landing_->set_cards(cards);
    root->addWidget(stack_, 1);
    // Forced because the buttons are not in the grid yet and an unchanged column count would
    // otherwise end the call early. The first real resize corrects the number of columns.
    _reflow_switch_buttons(true);
}

// Writes the members back into the controls with their signals blocked; without that, each
// assignment would enter the change handlers and save settings again. The handlers use it to undo
// a refused choice. findData gives -1 for an unknown value, which max turns into the first entry.
void AIAnalysisCenter::_sync_provider_controls() {
    const QSignalBlocker block_provider(provider_combo_), block_profile(profile_combo_), block_search(search_);
    provider_combo_->setCurrentIndex(std::max(0, provider_combo_->findData(provider_id_)));
    profile_combo_->setCurrentIndex(std::max(0, profile_combo_->findData(model_profile_)));
    search_->setChecked(trend_google_search_);
}

QString AIAnalysisCenter::badge_text() const {
    if (cloud_mode()) return GATEWAY + QStringLiteral(" · 消耗账号 AI 算力");
    return provider_id_ == GEMINI_PROVIDER_ENTRY ? QStringLiteral("Gemini 真实分析 · 可能消耗 API 配额")
                                                 : QStringLiteral("本地演示 · 不连接外部 API");
}

QString AIAnalysisCenter::entry_title() const {
    if (cloud_mode()) return GATEWAY;
    return provider_id_ == GEMINI_PROVIDER_ENTRY ? QStringLiteral("Gemini") : QStringLiteral("本地演示");
}

// The one place that turns provider_id_, model_profile_ and trend_google_search_ into what the
// user sees and what the pages run with, so callers change those members first. Despite its name,
// initial only suppresses the switch message: the profile and search handlers pass true as well,
// and so does _credential_changed, which shows its own notice.
void AIAnalysisCenter::_apply_provider_selection(bool initial) {
    const bool cloud = cloud_mode();
    const bool gemini = provider_id_ == GEMINI_PROVIDER_ENTRY;
    // The gateway runs from the Gemini slot, so cloud mode picks gemini_provider_ although its
    // provider id is not the Gemini entry.
    provider_ = gemini || cloud ? gemini_provider_ : local_provider_;
    const QString profile_label = model_profile_ == u"deep" ? QStringLiteral("深度") : QStringLiteral("快速");
    provider_badge_->setText(badge_text());
    if (cloud) {
        provider_badge_->setStyleSheet(badge_style("#f4eee7", "#835739", "#e5d4c4"));
        quota_->setText(QStringLiteral("分析由栖木商业 AI Gateway 执行，需登录栖木账号（设置 → 栖木账号）"));
        execution_->setText(QStringLiteral("当前 Provider：栖木商业 AI Gateway｜模型档位：") + profile_label +
                            QStringLiteral("｜模型：服务端选择"));
    } else if (gemini) {
        provider_badge_->setStyleSheet(badge_style("#f4eee7", "#835739", "#e5d4c4"));
        quota_->setText(QStringLiteral("Gemini 真实分析可能消耗 API 配额"));
        execution_->setText(QStringLiteral("当前 Provider：Gemini｜模型档位：") + profile_label +
                            QStringLiteral("｜趋势联网检索：") +
                            (trend_google_search_ ? QStringLiteral("开启") : QStringLiteral("关闭")));
    } else {
        provider_badge_->setStyleSheet(badge_style("#edf4ee", "#3f704c", "#d4e6d7"));
        quota_->setText(QStringLiteral("本地演示不连接外部 API"));
        execution_->setText(QStringLiteral("当前 Provider：本地演示｜模型：本地演示模型｜联网检索：不适用"));
    }
    _configure_pages();
    _update_trend_search_visibility();
    _apply_permissions();
    // There is no gateway text here because _on_provider_changed, which passes false, returns
    // early in cloud mode.
    if (!initial)
        _show_feedback(gemini ? QStringLiteral("已切换到 Gemini 真实分析。") : QStringLiteral("已切换到本地演示。"));
}

void AIAnalysisCenter::_configure_pages() {
    // Search is passed as off unless Gemini is chosen, while the user's own setting stays
    // untouched and returns with the next switch to Gemini.
    const bool search = provider_id_ == GEMINI_PROVIDER_ENTRY && trend_google_search_;
    // The callback reads the state at the moment it is called, so a key removed or a permission
    // withdrawn after this configuration still counts. It holds a bare this and must not be called
    // once the screen is gone.
    for (auto& [key, page] : pages_)
        page->configure_execution(provider_, model_profile_, search, 120, [this] { return _analysis_preflight(); });
}

void AIAnalysisCenter::_update_trend_search_visibility() {
    // current_module_ is empty on the home page, and an empty optional equals no key, so the
    // switch is hidden there as well as on the other modules.
    search_->setVisible(!cloud_mode() && provider_id_ == GEMINI_PROVIDER_ENTRY && current_module_ == MODULE_TREND);
}

// Recomputes all enabled states from the current members, so it can be called again after any
// change. With local demo chosen the profile, search and test controls are disabled, as they have
// no effect there. A running test keeps its button disabled even when this is called in the
// meantime.
void AIAnalysisCenter::_apply_permissions() {
    const bool gemini = provider_id_ == GEMINI_PROVIDER_ENTRY;
    const bool cloud = cloud_mode();
    read_only_badge_->setVisible(read_only_);
    provider_combo_->setEnabled(!read_only_ && !cloud);
    key_button_->setEnabled(!read_only_);
    profile_combo_->setEnabled(!read_only_ && (gemini || cloud));
    search_->setEnabled(!read_only_ && gemini);
    test_button_->setEnabled(!read_only_ && (gemini || cloud) && !connection_running());
    for (auto& [key, page] : pages_) page->set_read_only(read_only_);
}

// Tells a page whether a run may start, with the reason to show if not. The read-only check comes
// first and applies to all providers; the key is looked up only for the Gemini entry, so local
// demo and gateway runs never ask the credential store.
std::pair<bool, QString> AIAnalysisCenter::_analysis_preflight() const {
    if (read_only_) return {false, NO_RUN};
    if (provider_id_ != GEMINI_PROVIDER_ENTRY) return {true, {}};
    if (!_key_is_configured()) return {false, NO_KEY};
    return {true, {}};
}

bool AIAnalysisCenter::_key_is_configured() const {
    try {
        return credential_store_->get_status().configured;
    } catch (const std::exception&) {
        // A store that cannot be read counts as having no key, so the screen still opens and falls
        // back to local demo.
        return false;
    }
}

// The shared gate for saving the controls' choices. On false nothing was stored, and the handlers
// then reset the control and leave their member unchanged, which keeps screen, member and store
// equal.
bool AIAnalysisCenter::_set_setting(const QString& key, const QVariant& value) {
    if (read_only_) {
        _show_feedback(NO_WRITE);
        return false;
    }
    settings_->setValue(key, value);
    return true;
}

// Saves the choice before adopting it. Gemini may be chosen without a key: the selection stands
// and is stored, but _analysis_preflight refuses runs until a key exists.
void AIAnalysisCenter::_on_provider_changed(int index) {
    if (read_only_ || cloud_mode()) {
        _sync_provider_controls();
        _show_feedback(NO_CONFIG_CHANGE);
        return;
    }
    const QString value = provider_combo_->itemData(index).toString();
    // Anything other than the Gemini entry becomes local, including the empty value read when the
    // combo box has no current item.
    const QString chosen = value == GEMINI_PROVIDER_ENTRY ? GEMINI_PROVIDER_ENTRY : LOCAL_PROVIDER_ENTRY;
    if (!_set_setting(SETTING_PROVIDER, chosen)) {
        _sync_provider_controls();
        return;
    }
    provider_id_ = chosen;
    _apply_provider_selection(false);
    // Shown last so that it replaces the switch message set a moment earlier.
    if (chosen == GEMINI_PROVIDER_ENTRY && !_key_is_configured())
        _show_feedback(QStringLiteral("Gemini Key 未配置；开始分析前请先配置 Key。"));
}

void AIAnalysisCenter::_on_model_profile_changed(int index) {
    if (read_only_) {
        _sync_provider_controls();
        _show_feedback(NO_CONFIG_CHANGE);
        return;
    }
    const QString profile =
        profile_combo_->itemData(index).toString() == u"deep" ? QStringLiteral("deep") : QStringLiteral("fast");
    if (!_set_setting(SETTING_PROFILE, profile)) {
        _sync_provider_controls();
        return;
    }
    model_profile_ = profile;
    // Though only the profile changed, the pages hold their own copy of it and the status line
    // names it, so both are renewed, without a switch message.
    _apply_provider_selection(true);
}

void AIAnalysisCenter::_on_trend_search_changed(bool checked) {
    if (read_only_) {
        _sync_provider_controls();
        _show_feedback(NO_CONFIG_CHANGE);
        return;
    }
    if (!_set_setting(SETTING_SEARCH, checked)) {
        _sync_provider_controls();
        return;
    }
    trend_google_search_ = checked;
    // Passes the new flag on to the pages; the status line shows it as well.
    _apply_provider_selection(true);
}

// Shows the masked form of the key when there is one. A failing store becomes part of the text
// instead of an exception, because this also runs while the screen is being built.
void AIAnalysisCenter::_refresh_key_status() {
    QString line = QStringLiteral("Gemini Key：");
    try {
        const GeminiCredentialStatus status = credential_store_->get_status();
        line += status.status_text();
        if (status.masked_key) line += QStringLiteral("（") + *status.masked_key + QStringLiteral("）");
        if (!status.credential_manager_available) line += QStringLiteral("；系统密钥环当前不可用");
    } catch (const std::exception&) {
        line += QStringLiteral("凭据状态读取失败");
    }
    key_status_->setText(line);
}

void AIAnalysisCenter::_configure_key() {
    if (read_only_) {
        _show_feedback(NO_WRITE);
        return;
    }
    open_key_dialog(this);
    // Runs even if the dialog signalled a change already, which also covers a dialog closed
    // without any signal. The second pass does no harm: after a fallback the provider is local, so
    // it returns early and the notice is not repeated.
    _credential_changed();
}

// Losing the key while on Gemini moves the screen to local demo. The reverse does not happen:
// adding a key while on local only refreshes the status line, and the user has to choose Gemini.
void AIAnalysisCenter::_credential_changed() {
    _refresh_key_status();
    if (provider_id_ != GEMINI_PROVIDER_ENTRY || _key_is_configured()) return;
    provider_id_ = LOCAL_PROVIDER_ENTRY;
    if (!read_only_) settings_->setValue(SETTING_PROVIDER, LOCAL_PROVIDER_ENTRY);
    _sync_provider_controls();
    _apply_provider_selection(true);
    _show_feedback(NO_KEY_SWITCHED);
}

// Starts at most one test at a time. It refuses with a message when read-only, or without a key
// outside cloud mode, and otherwise records the request before the worker starts. The result comes
// back in _connection_answer.
void AIAnalysisCenter::_test_connection() {
    if (connection_running()) return;
    if (read_only_) {
        _show_feedback(NO_RUN);
        return;
    }
    const bool cloud = cloud_mode();
    if (!cloud && !_key_is_configured()) {
        _show_feedback(NO_KEY);
        return;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto signals_object = std::make_shared<ConnectionWorkerSignals>();
    // The worker emits from a pool thread. The queued connection moves the slot call to this
    // widget's thread, where touching labels and buttons is allowed.
    connect(signals_object.get(), &ConnectionWorkerSignals::finished, this,
            &AIAnalysisCenter::_connection_worker_finished, Qt::QueuedConnection);
    connect(signals_object.get(), &ConnectionWorkerSignals::failed, this, &AIAnalysisCenter::_connection_worker_failed,
            Qt::QueuedConnection);
    // The id marks which answer is wanted and the map keeps the signals object reachable for
    // disconnecting. Both are set before start, since the worker may finish at once.
    connection_request_id_ = id;
    connection_token_ = std::make_shared<AnalysisCancellationToken>();
    connection_workers_[id] = signals_object;
    test_button_->setEnabled(false);
    test_button_->setText(QStringLiteral("测试中……"));
    _show_feedback(cloud ? QStringLiteral("正在检查栖木商业 AI Gateway 可用性……")
                         : QStringLiteral("正在检查 Gemini Key 与分析模型可用性……"));
    // The test uses gemini_provider_ instead of provider_, so it does not depend on the selected
    // entry; with a lone gateway the constructor has put the gateway in that slot.
    QThreadPool::globalInstance()->start(
        new _ConnectionWorker(id, gemini_provider_, connection_token_, std::move(signals_object)));
}

void AIAnalysisCenter::_connection_worker_finished(const QString& request_id, const QString& message) {
    _connection_answer(request_id, message, false);
}

void AIAnalysisCenter::_connection_worker_failed(const QString& request_id, const QString& message) {
    _connection_answer(request_id, message, true);
}

// Both outcomes end here. The signals object is released for any answer, but only the answer with
// the current id may change the screen. If set_read_only cleared the id meanwhile, the comparison
// fails and the late result disappears without a message.
void AIAnalysisCenter::_connection_answer(const QString& request_id, const QString& message, bool failure) {
    connection_workers_.erase(request_id);
    if (request_id != connection_request_id_) return;
    // Cleared before _apply_permissions, which asks connection_running before it enables the test
    // button again.
    connection_request_id_.clear();
    connection_token_.reset();
    test_button_->setText(QStringLiteral("测试连接"));
    _apply_permissions();
    if (read_only_) {
        _show_feedback(failure ? QStringLiteral("权限已变化，连接测试已停止。") : RESULT_DROPPED);
        return;
    }
    if (!failure)
        _show_feedback(message);
    else
        _show_feedback(
            (cloud_mode() ? GATEWAY + QStringLiteral(" 连接失败：") : QStringLiteral("Gemini 分析连接失败：")) +
            message);
}

// An unknown key returns false and leaves page, buttons and current module as they were. Otherwise
// current_module_ is set first, because the visibility of the search switch depends on it, and
// listeners are told after the screen has changed.
bool AIAnalysisCenter::open_module(const QString& module_key) {
    const auto it = pages_.find(module_key);
    if (it == pages_.end()) return false;
    current_module_ = module_key;
    stack_->setCurrentWidget(it->second);
    home_button_->setChecked(false);
    for (auto& [key, button] : buttons_) button->setChecked(key == module_key);
    _update_trend_search_visibility();
    emit module_changed(current_module_);
    return true;
}

// The counterpart of open_module: no module is current, which listeners receive as an empty
// optional.
void AIAnalysisCenter::show_home() {
    current_module_.reset();
    stack_->setCurrentWidget(landing_);
    home_button_->setChecked(true);
    for (auto& [key, button] : buttons_) button->setChecked(false);
    _update_trend_search_visibility();
    emit module_changed(std::nullopt);
}

// Can be called at any time, even during a test. Clearing the id makes the pending answer stale
// and restores the button text here, since _connection_answer will return before doing so. The
// worker itself runs on.
void AIAnalysisCenter::set_read_only(bool flag) {
    read_only_ = flag;
    if (read_only_ && connection_running()) {
        connection_request_id_.clear();
        test_button_->setText(QStringLiteral("测试连接"));
        _show_feedback(RESULT_DROPPED);
    }
    _apply_permissions();
}

// Call before the widget is destroyed. Cancelling comes first so that running work can end early,
// then the receivers are cut off, and only then does it wait. The wait blocks the calling thread
// for up to 2000 milliseconds and covers the whole global pool, including tasks of other code. A
// worker still running after that keeps its own shared objects.
void AIAnalysisCenter::prepare_for_destruction() {
    for (auto& [key, page] : pages_) page->cancel_analysis();
    if (connection_token_) connection_token_->cancel();
    connection_request_id_.clear();
    for (auto& [id, signals_object] : connection_workers_) signals_object->disconnect(this);
    connection_workers_.clear();
    QThreadPool::globalInstance()->waitForDone(2000);
}

// Returns null for an unknown key, as do the two lookups below, so callers have to check. The
// result is a borrowed pointer.
BaseAnalysisModulePage* AIAnalysisCenter::module_page(const QString& key) const {
    const auto it = pages_.find(key);
    return it == pages_.end() ? nullptr : it->second;
}

AnalysisModuleCard* AIAnalysisCenter::module_card(const QString& key) const {
    const auto it = cards_.find(key);
    return it == cards_.end() ? nullptr : it->second;
}

QPushButton* AIAnalysisCenter::module_button(const QString& key) const {
    const auto it = buttons_.find(key);
    return it == buttons_.end() ? nullptr : it->second;
}

// Starting the timer again restarts its full interval, so a newer message is not cut short by the
// timeout of the one before.
void AIAnalysisCenter::_show_feedback(const QString& message) {
    feedback_->setText(message);
    feedback_->show();
    emit status_message(message);
    feedback_timer_.start();
}

void AIAnalysisCenter::_clear_feedback() {
    feedback_->clear();
    feedback_->hide();
}

void AIAnalysisCenter::_reflow_switch_buttons(bool force) {
    const int width = std::max(1, this->width());
    // From 720 pixels there are five columns, from 470 three, and below that two. At a width of
    // 600 the button with index 4 goes to row 4 / 3 = 1, column 4 % 3 = 1.
    const int columns = width >= 720 ? 5 : width >= 470 ? 3 : 2;
    if (columns == switch_columns_ && !force) return;
    switch_columns_ = columns;
    // removeWidget takes a button out of the grid without deleting it, so the same buttons can be
    // placed again below.
    for (QPushButton* button : switch_buttons_) switch_grid_->removeWidget(button);
    // Columns no longer used are set back to zero; otherwise, after shrinking from five to three,
    // the two empty ones would still claim their share of the width.
    for (int column = 0; column < 5; ++column) switch_grid_->setColumnStretch(column, column < columns ? 1 : 0);
    for (size_t i = 0; i < switch_buttons_.size(); ++i)
        switch_grid_->addWidget(switch_buttons_[i], int(i) / columns, int(i) % columns);
}

void AIAnalysisCenter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Called for each size change, but it returns early unless the width has crossed one of the
    // column limits.
    _reflow_switch_buttons();
}

}  // namespace qimu
