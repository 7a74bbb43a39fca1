/*
 * Drives the AI analysis centre widget through its start, provider switching, key handling,
 * layout, navigation and connection test, and checks shown texts, signals and saved settings. Each
 * test builds a centre over an ini file in a temporary folder and an in-memory key store, then
 * acts on its controls and reads the result from the widget or from a signal spy. Network work
 * goes to doubles: a gated transport, a provider that counts its runs, or a fake local HTTP
 * server. Results of background work arrive through the event loop, so tests must let it run
 * before they look.
 */
#include <atomic>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "ai/analysis/analysis_center.h"
#include "ai/analysis/analysis_forms.h"
#include "ai/analysis/analysis_landing_page.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/local_mock_provider.h"
#include "fake_http_server.h"
#include "platform/platform.h"

using namespace qimu;

namespace {

// The key status tests expect this shortened to its first three and last two characters,
// AIz******YZ, so changing either end means changing those rows too.
const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");

// A key store over memory; `ring_available` false makes the key ring unreachable after the
// key (if any) went in, and `environment_key` stands for the environment variable.
std::shared_ptr<GeminiCredentialStore> key_store(const QString& key, bool ring_available = true,
                                                 const QString& environment_key = {}) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    QHash<QString, QString> environ;
    // An empty text leaves the variable out of the map altogether instead of adding it with an
    // empty value. The process environment is not changed.
    if (!environment_key.isEmpty()) environ.insert(ENVIRONMENT_VARIABLE, environment_key);
    auto store = std::make_shared<GeminiCredentialStore>(backend, environ);
    if (!key.isEmpty()) store->save_key(key);
    secrets->set_available(ring_available);
    return store;
}

// Model metadata answers that wait until the test lets them through.
class GatedTransport : public GeminiAnalysisTransport {
public:
    // Counts the call on entry, then tries the gate for 10 ms at a time and looks at the
    // cancellation token between tries, so a cancelled call need not wait for a permit. One permit
    // lets one call return with status 200 and an empty JSON object. The address and body are
    // ignored, so no request leaves the process.
    GeminiAnalysisHttpResponse request(const QString&, const QString&, const QString&, const std::optional<QByteArray>&,
                                       int, const AnalysisCancellationToken* token) override {
        ++calls;
        while (!gate.tryAcquire(1, 10)) _raise_if_cancelled(token);
        return {200, "{}", {}};
    }
    // Atomic because calls are counted on the worker's thread and read on the test's thread.
    std::atomic<int> calls{0};
    QSemaphore gate;
};

// Carries whatever id a test gives it while the local mock does the real work. The run count shows
// that a request reached this very object and not another provider.
class NamedProvider : public AnalysisProvider {
public:
    explicit NamedProvider(QString id) : id_(std::move(id)) {}
    QString provider_id() const override { return id_; }
    AnalysisReport analyze(const AnalysisRequest& request) override {
        ++runs;
        return LocalMockAnalysisProvider().analyze(request);
    }
    std::atomic<int> runs{0};

private:
    QString id_;
};

// A signed-in gateway client of a fake service on 127.0.0.1.
struct FakeGateway {
    // The constructor needs the server's base address, and members are destroyed in reverse order,
    // so the server must stay declared before the provider that talks to it.
    test::FakeHttpServer server;
    std::shared_ptr<CommercialAnalysisProvider> provider;

    FakeGateway() {
        auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                        std::make_shared<MemorySecureCredentialStore>());
        // Tokens are put in directly, so the fake service does not have to answer a login before
        // the first gateway call.
        auth->replace_tokens(Json{{"access_token", std::string(40, 'a')},
                                  {"refresh_token", std::string(40, 'r')},
                                  {"access_expires_in", 900}});
        provider = std::make_shared<CommercialAnalysisProvider>(std::make_shared<CommercialAIClient>(auth));
    }
};

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the test of
// the same name, and init and cleanup surround every row, so no row sees the settings of another.
class TestAnalysisCenter : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        settings_ = std::make_unique<QSettings>(dir_->filePath("settings.ini"), QSettings::IniFormat);
    }
    void cleanup() {
        // Background tasks left by a test must end here, or they would run on into the next row.
        QThreadPool::globalInstance()->waitForDone();
        // QSettings writes pending changes when it is destroyed. It goes now, while its folder
        // still exists, because init replaces the folder before the settings.
        settings_.reset();
    }

    void provider_at_start_data();
    void provider_at_start();
    void saved_profile_and_search_data();
    void saved_profile_and_search();
    void switching_to_gemini_without_key();
    void key_removed_while_gemini();
    void key_status_line_data();
    void key_status_line();
    void cloud_mode_texts_and_preflight_data();
    void cloud_mode_texts_and_preflight();
    void cloud_connection_test_data();
    void cloud_connection_test();
    void switch_bar_reflow_data();
    void switch_bar_reflow();
    void landing_cards_reflow_data();
    void landing_cards_reflow();
    void navigation();
    void feedback_clears_itself();
    void connection_test_runs_once();
    void read_only_during_connection_test();

private:
    // Makes a centre with a new key store; an empty key gives a store without one. The settings
    // are lent as a raw pointer, so the centre must be gone before settings_ is reset. Tests that
    // change the store later, or share it with a Gemini provider, build the centre themselves.
    std::unique_ptr<AIAnalysisCenter> center(const QString& key, bool read_only = false,
                                             std::shared_ptr<AnalysisProvider> provider = {},
                                             std::shared_ptr<AnalysisProvider> gemini = {}) {
        return std::make_unique<AIAnalysisCenter>(std::move(provider), nullptr, settings_.get(), key_store(key),
                                                  std::move(gemini), read_only);
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QSettings> settings_;
};

void TestAnalysisCenter::provider_at_start_data() {
    QTest::addColumn<bool>("key");
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<bool>("explicit_provider");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QVariant>("saved_after");

    const QVariant none;
    // On a first start the key alone decides the provider, and the choice is not written: the
    // setting is still absent afterwards.
    QTest::newRow("first start with key") << true << none << false << false << "gemini"
                                          << "" << none;
    QTest::newRow("first start without key") << false << none << false << false << "local-mock"
                                             << "" << none;
    // Falling back from a saved Gemini choice is announced and written back. The read-only row
    // below gets the same fallback and notice but keeps the saved text.
    QTest::newRow("saved gemini, no key") << false << QVariant("gemini") << false << false << "local-mock"
                                          << "Gemini Key 未配置，已切换到本地演示。" << QVariant("local-mock");
    QTest::newRow("saved gemini, no key, read-only") << false << QVariant("gemini") << false << true << "local-mock"
                                                     << "Gemini Key 未配置，已切换到本地演示。" << QVariant("gemini");
    // Surrounding spaces are ignored when the value is compared, yet the stored text keeps them,
    // since a start that accepts the saved choice writes nothing.
    QTest::newRow("saved local with key") << true << QVariant(" local-mock ") << false << false << "local-mock"
                                          << "" << QVariant(" local-mock ");
    QTest::newRow("other letter case counts as nothing") << true << QVariant("LOCAL-MOCK") << false << false << "gemini"
                                                         << "" << QVariant("LOCAL-MOCK");
    // This ends at local-mock by the first-start rule, not by the Gemini fallback: the capital
    // letter makes the value unknown. Hence no notice and no rewrite, unlike the row with
    // lower-case gemini.
    QTest::newRow("Gemini in capitals without key") << false << QVariant("Gemini") << false << false << "local-mock"
                                                    << "" << QVariant("Gemini");
    // The combo box shows local-mock although the given provider calls itself "given"; the pointer
    // comparison at the end of the test shows that the given object is the one in use.
    QTest::newRow("explicit provider") << true << QVariant("gemini") << true << false << "local-mock"
                                       << "" << QVariant("gemini");
}

void TestAnalysisCenter::provider_at_start() {
    QFETCH(bool, key);
    QFETCH(QVariant, saved);
    QFETCH(bool, explicit_provider);
    QFETCH(bool, read_only);
    QFETCH(QString, entry);
    QFETCH(QString, notice);
    QFETCH(QVariant, saved_after);
    // An invalid QVariant means the setting is not written at all, which is different from an
    // empty text.
    if (saved.isValid()) settings_->setValue("ai_analysis/provider", saved);
    auto given = explicit_provider ? std::make_shared<NamedProvider>("given") : nullptr;
    auto c = center(key ? KEY : QString(), read_only, given);
    // The spy is attached after the constructor has finished, so a notice sent from inside it
    // would be missed. The provider must be settled by now, while the notice has to come from the
    // event loop passes below.
    QSignalSpy messages(c.get(), &AIAnalysisCenter::status_message);
    QCOMPARE(c->provider_id(), entry);
    QCOMPARE(c->provider_combo()->currentData().toString(), entry);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(messages.size(), notice.isEmpty() ? 0 : 1);
    if (!notice.isEmpty()) QCOMPARE(messages.at(0).at(0).toString(), notice);
    // Compared as a whole QVariant, so a row that expects nothing saved fails if even an empty
    // text was written.
    QCOMPARE(settings_->value("ai_analysis/provider"), saved_after);
    if (explicit_provider) QCOMPARE(c->provider().get(), given.get());
}

void TestAnalysisCenter::saved_profile_and_search_data() {
    QTest::addColumn<QVariant>("profile");
    QTest::addColumn<QVariant>("search");
    QTest::addColumn<QString>("expected_profile");
    QTest::addColumn<bool>("expected_search");
    // Search is on unless the text, trimmed and in any letter case, is one of the off words seen
    // here: 0, no, off or false. The profile also ignores letter case, so DEEP gives deep, while
    // an unknown name such as turbo gives fast.
    QTest::newRow("nothing saved") << QVariant() << QVariant() << "fast" << true;
    QTest::newRow("DEEP, 0") << QVariant("DEEP") << QVariant("0") << "deep" << false;
    QTest::newRow("other profile, NO") << QVariant("turbo") << QVariant(" NO ") << "fast" << false;
    QTest::newRow("off") << QVariant(" Fast ") << QVariant("Off") << "fast" << false;
    QTest::newRow("FALSE") << QVariant() << QVariant("FALSE") << "fast" << false;
    QTest::newRow("empty text is on") << QVariant() << QVariant("") << "fast" << true;
    QTest::newRow("other text is on") << QVariant() << QVariant("nein") << "fast" << true;
}

void TestAnalysisCenter::saved_profile_and_search() {
    QFETCH(QVariant, profile);
    QFETCH(QVariant, search);
    QFETCH(QString, expected_profile);
    QFETCH(bool, expected_search);
    if (profile.isValid()) settings_->setValue("ai_analysis/model_profile", profile);
    if (search.isValid()) settings_->setValue("ai_analysis/trend_google_search", search);
    settings_->sync();
    // Read back from the file, as a new run of the program would.
    settings_ = std::make_unique<QSettings>(dir_->filePath("settings.ini"), QSettings::IniFormat);
    auto c = center(KEY);
    QCOMPARE(c->model_profile(), expected_profile);
    QCOMPARE(c->trend_google_search(), expected_search);
    // The trend page must hold the same values as the centre, so the loaded settings have to be
    // passed on to it and not just kept in the centre.
    QCOMPARE(c->module_page(MODULE_TREND)->use_google_search(), expected_search);
    QCOMPARE(c->module_page(MODULE_TREND)->model_profile(), expected_profile);
}

void TestAnalysisCenter::switching_to_gemini_without_key() {
    auto c = center(QString());
    QSignalSpy messages(c.get(), &AIAnalysisCenter::status_message);
    // Picking Gemini by hand without a key is accepted and saved, with a warning; the refusal
    // comes later, from the preflight. At program start the same state would fall back to
    // local-mock instead.
    c->provider_combo()->setCurrentIndex(c->provider_combo()->findData("gemini"));
    QCOMPARE(c->provider_id(), QStringLiteral("gemini"));
    QCOMPARE(settings_->value("ai_analysis/provider").toString(), QStringLiteral("gemini"));
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Gemini Key 未配置；开始分析前请先配置 Key。"));
    QCOMPARE(c->_analysis_preflight(), std::make_pair(false, QStringLiteral("Gemini Key 未配置，请先配置 Key。")));
    QCOMPARE(c->execution_status()->text(),
             QStringLiteral("当前 Provider：Gemini｜模型档位：快速｜趋势联网检索：开启"));

    // The search box shows only with Gemini on the trend page.
    c->show();
    // A child of a hidden window is never visible, so these checks mean something only once the
    // centre is shown.
    QVERIFY(!c->search_box()->isVisible());
    c->open_module(MODULE_TREND);
    QVERIFY(c->search_box()->isVisible());
    c->open_module(MODULE_BRAND);
    QVERIFY(!c->search_box()->isVisible());

    // Read-only: the controls return to their values and nothing is written.
    c->set_read_only(true);
    // Enabled by hand so that the change below meets the centre's own permission check and not
    // just a disabled control.
    c->provider_combo()->setEnabled(true);
    c->provider_combo()->setCurrentIndex(c->provider_combo()->findData("local-mock"));
    QCOMPARE(c->provider_id(), QStringLiteral("gemini"));
    QCOMPARE(c->provider_combo()->currentData().toString(), QStringLiteral("gemini"));
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("当前权限不允许修改 AI 分析配置。"));
    // Two reasons to refuse hold at this point, no key and read-only; the permission is the one
    // reported.
    QCOMPARE(c->_analysis_preflight(), std::make_pair(false, QStringLiteral("当前权限不允许执行 AI 分析。")));
}

void TestAnalysisCenter::key_removed_while_gemini() {
    // The store is built here and shared with the centre, so the test can take the key away while
    // the centre is running.
    auto store = key_store(KEY);
    AIAnalysisCenter c({}, nullptr, settings_.get(), store);
    QCOMPARE(c.provider_id(), QStringLiteral("gemini"));
    QVERIFY(c.key_status()->text().startsWith(QStringLiteral("Gemini Key：已配置（AIz")));
    // Takes the place of the key dialog: the key is removed during the call, as a user could do
    // there. _configure_key must look at the store again after this returns.
    c.open_key_dialog = [&](AIAnalysisCenter*) { store->clear_key(); };
    QSignalSpy messages(&c, &AIAnalysisCenter::status_message);
    c._configure_key();
    QCOMPARE(c.provider_id(), QStringLiteral("local-mock"));
    QCOMPARE(settings_->value("ai_analysis/provider").toString(), QStringLiteral("local-mock"));
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Gemini Key 未配置，已切换到本地演示。"));
    QCOMPARE(c.module_page(MODULE_BRAND)->use_google_search(), false);
}

void TestAnalysisCenter::key_status_line_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("ring_available");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("line");
    QTest::newRow("key in the ring") << KEY << true << "" << "Gemini Key：已配置（AIz******YZ）";
    QTest::newRow("nothing anywhere") << "" << true << "" << "Gemini Key：未配置";
    // With the ring unreachable the key comes from the environment, and the state of the ring is
    // added as a second part after the key text.
    QTest::newRow("ring gone, key from environment")
        << "" << false << KEY << "Gemini Key：来自环境变量（AIz******YZ）；系统密钥环当前不可用";
    // The key was saved before the ring went away, but a key that cannot be read counts as not
    // configured.
    QTest::newRow("ring gone with the stored key") << KEY << false << "" << "Gemini Key：未配置；系统密钥环当前不可用";
}

void TestAnalysisCenter::key_status_line() {
    QFETCH(QString, stored);
    QFETCH(bool, ring_available);
    QFETCH(QString, environment);
    QFETCH(QString, line);
    AIAnalysisCenter c({}, nullptr, settings_.get(), key_store(stored, ring_available, environment));
    QCOMPARE(c.key_status()->text(), line);
}

void TestAnalysisCenter::cloud_mode_texts_and_preflight_data() {
    // Whether the gateway also fills the Gemini slot must make no difference: in both rows
    // gemini_provider() has to return the gateway.
    QTest::addColumn<bool>("given_twice");
    QTest::newRow("gateway in both slots") << true;
    QTest::newRow("gateway given alone") << false;
}

void TestAnalysisCenter::cloud_mode_texts_and_preflight() {
    QFETCH(bool, given_twice);
    // This double shares only its id with the real gateway provider, so the id is what puts the
    // centre into cloud mode.
    auto gateway = std::make_shared<NamedProvider>(QStringLiteral("commercial-cloud"));
    // With no key this saved choice would normally be replaced by local-mock at start. In cloud
    // mode it has to survive, which the last line checks.
    settings_->setValue("ai_analysis/provider", "gemini");
    auto c = center(QString(), false, gateway, given_twice ? gateway : nullptr);
    QCOMPARE(c->provider_combo()->count(), 1);
    QCOMPARE(c->provider_combo()->currentText(), QStringLiteral("栖木商业 AI Gateway"));
    QVERIFY(!c->provider_combo()->isEnabled());
    QVERIFY(c->profile_combo()->isEnabled());
    QCOMPARE(c->badge_text(), QStringLiteral("栖木商业 AI Gateway · 消耗账号 AI 算力"));
    QCOMPARE(c->quota_notice()->text(),
             QStringLiteral("分析由栖木商业 AI Gateway 执行，需登录栖木账号（设置 → 栖木账号）"));
    QCOMPARE(c->execution_status()->text(),
             QStringLiteral("当前 Provider：栖木商业 AI Gateway｜模型档位：快速｜模型：服务端选择"));
    c->show();
    QVERIFY(!c->key_button()->isVisible());
    QVERIFY(!c->key_status()->isVisible());
    c->open_module(MODULE_TREND);
    QVERIFY(!c->search_box()->isVisible());
    QCOMPARE(c->provider().get(), gateway.get());
    QCOMPARE(c->gemini_provider().get(), gateway.get());
    QCOMPARE(c->module_page(MODULE_TREND)->use_google_search(), false);
    // No key is needed; read-only still refuses.
    QCOMPARE(c->_analysis_preflight(), std::make_pair(true, QString()));

    // A run of a page goes to the gateway.
    auto* trend = qobject_cast<TrendAnalysisForm*>(c->module_page(MODULE_TREND));
    QVERIFY(trend);
    // The spy is connected before the start, so the signal cannot be missed. wait() then runs the
    // event loop for at most ten seconds.
    QSignalSpy finished(trend, &BaseAnalysisModulePage::analysis_finished);
    QVERIFY(trend->start_all_analysis());
    QVERIFY(finished.wait(10000));
    // Exactly one run: the whole page is sent as a single request, even with no fields filled in
    // by the test.
    QCOMPARE(gateway->runs.load(), 1);

    c->set_read_only(true);
    QCOMPARE(c->_analysis_preflight().first, false);
    QCOMPARE(settings_->value("ai_analysis/provider").toString(), QStringLiteral("gemini"));  // never touched
}

void TestAnalysisCenter::cloud_connection_test_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("catalog");
    // The full message when the gateway is up, but only its beginning when it is down, because the
    // cause is added at the end.
    QTest::addColumn<QString>("answer");
    QTest::newRow("gateway up") << 200 << QByteArray(R"({"models":[{"code":"m1"}]})") << "栖木商业 AI Gateway 可用";
    QTest::newRow("gateway down") << 503 << QByteArray(R"({"detail":"maintenance"})")
                                  << "栖木商业 AI Gateway 连接失败：";
}

// The gateway alone is given; the test must reach it, not a Gemini provider, and needs no key.
void TestAnalysisCenter::cloud_connection_test() {
    QFETCH(int, status);
    QFETCH(QByteArray, catalog);
    QFETCH(QString, answer);
    // Declared before the centre so that it is destroyed after it and the server outlives every
    // user of its provider.
    FakeGateway gateway;
    gateway.server.on("GET", "/ai/catalog", test::FakeResponse::json(status, catalog));
    auto c = center(QString(), false, gateway.provider);
    QSignalSpy messages(c.get(), &AIAnalysisCenter::status_message);
    QVERIFY(c->test_button()->isEnabled());
    c->test_button()->click();
    // The progress message is sent during click() itself, so it can be read before the event loop
    // has run.
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("正在检查栖木商业 AI Gateway 可用性……"));
    // Waiting this way keeps handling events, which lets the result of the background check reach
    // the centre.
    QVERIFY(QTest::qWaitFor([&] { return !c->connection_running(); }, 10000));
    QVERIFY(gateway.server.request_count(QStringLiteral("/ai/catalog")) >= 1);
    const QString last = messages.last().at(0).toString();
    if (status == 200) {
        QCOMPARE(last, answer);
    } else {
        QVERIFY2(last.startsWith(answer) && last.size() > answer.size(), qPrintable(last));  // the cause follows
    }
}

void TestAnalysisCenter::switch_bar_reflow_data() {
    // 719 and 720 lie on either side of the step from three columns to five; 469 stands for the
    // narrow two-column layout.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("469") << 469 << 2;
    QTest::newRow("719") << 719 << 3;
    QTest::newRow("720") << 720 << 5;
}

void TestAnalysisCenter::switch_bar_reflow() {
    QFETCH(int, width);
    QFETCH(int, columns);
    auto c = center(KEY);
    c->resize(width, 900);
    // Qt holds back the resize event of a widget that is not shown, so the reflow is called
    // directly.
    c->_reflow_switch_buttons();
    QCOMPARE(c->switch_columns(), columns);
    // The last button (selling points) sits in the last row.
    auto* grid = qobject_cast<QGridLayout*>(c->home_button()->parentWidget()->layout());
    int row = 0, column = 0, span_r = 0, span_c = 0;
    grid->getItemPosition(grid->indexOf(c->module_button(MODULE_SELLING_POINTS)), &row, &column, &span_r, &span_c);
    // The bar holds five buttons with home first, so the last has index 4. Two columns put it at
    // row 2, column 0; three at row 1, column 1; five at row 0, column 4.
    QCOMPARE(row, 4 / columns);
    QCOMPARE(column, 4 % columns);
}

void TestAnalysisCenter::landing_cards_reflow_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    // One pixel either side of the width at which the second column appears.
    QTest::newRow("759") << 759 << 1;
    QTest::newRow("760") << 760 << 2;
}

void TestAnalysisCenter::landing_cards_reflow() {
    QFETCH(int, width);
    QFETCH(int, columns);
    AIAnalysisLandingPage page;
    // A vertical scroll bar would take its width from the viewport, and a 760-wide page would then
    // lay out as a narrower one. The viewport check below guards this.
    page.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    std::vector<AnalysisModuleCard*> cards;
    for (const QString& key : MODULE_ORDER) cards.push_back(new AnalysisModuleCard(key));
    page.set_cards(cards);
    page.resize(width, 900);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QCOMPARE(page.viewport()->width(), width);
    QCOMPARE(page.column_count(), columns);
    // Cards start at grid row 1. In two columns the card with index 3 sits at row 1 + 3 / 2 = 2,
    // column 1; in one column it sits at row 4, column 0.
    for (int i = 0; i < 4; ++i) {
        int row = 0, column = 0, rs = 0, cs = 0;
        page.grid()->getItemPosition(page.grid()->indexOf(cards[i]), &row, &column, &rs, &cs);
        QCOMPARE(row, 1 + i / columns);
        QCOMPARE(column, i % columns);
    }
    // Cards are numbered from one with two digits, so index 2 shows 03. findChild without a name
    // returns the first label it finds, so the number must stay the card's first label.
    QCOMPARE(cards[2]->findChild<QLabel*>()->text(), QStringLiteral("03"));
}

void TestAnalysisCenter::navigation() {
    auto c = center(KEY);
    QSignalSpy changes(c.get(), &AIAnalysisCenter::module_changed);
    // An unknown module key is refused: the call returns false, no signal is sent and the landing
    // page stays in front.
    QVERIFY(!c->open_module(QStringLiteral("pattern")));
    QVERIFY(changes.isEmpty());
    QCOMPARE(c->page_stack()->currentWidget(), c->landing_page());
    c->module_card(MODULE_HOT_PRODUCT)->start_button()->click();
    QCOMPARE(c->page_stack()->currentWidget(), c->module_page(MODULE_HOT_PRODUCT));
    QCOMPARE(c->current_module_key(), std::optional<QString>(MODULE_HOT_PRODUCT));
    QVERIFY(c->module_button(MODULE_HOT_PRODUCT)->isChecked());
    QVERIFY(!c->home_button()->isChecked());
    c->home_button()->click();
    QCOMPARE(c->page_stack()->currentWidget(), c->landing_page());
    QVERIFY(!c->module_button(MODULE_HOT_PRODUCT)->isChecked());
    // One change for opening the module and one for going home; the refused key added none. Going
    // home is reported as an empty optional, so listeners must accept a missing key.
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes.last().at(0).value<std::optional<QString>>(), std::nullopt);
}

void TestAnalysisCenter::feedback_clears_itself() {
    auto c = center(QString());
    c->show();
    // Choosing Gemini without a key is a simple way to raise a feedback message.
    c->provider_combo()->setCurrentIndex(c->provider_combo()->findData("gemini"));
    QVERIFY(c->feedback_label()->isVisible());
    // Eight seconds is an upper limit, not the expected time; the wait ends as soon as the label
    // hides.
    QVERIFY(QTest::qWaitFor([&] { return !c->feedback_label()->isVisible(); }, 8000));
    QVERIFY(c->feedback_label()->text().isEmpty());
}

void TestAnalysisCenter::connection_test_runs_once() {
    auto transport = std::make_shared<GatedTransport>();
    auto store = key_store(KEY);
    GeminiAnalysisProviderOptions options;
    options.model_url = QStringLiteral("https://gemini.test/models/{model}");
    // The provider and the centre get the same store, so they agree on whether a key is present.
    auto gemini = std::make_shared<GeminiAnalysisProvider>(store, transport, options);
    AIAnalysisCenter c({}, nullptr, settings_.get(), store, gemini);
    QSignalSpy messages(&c, &AIAnalysisCenter::status_message);
    // The worker stops at the gate, so the test is surely still running for the next two lines.
    // The second click is stopped by the disabled button; the direct call goes round the button
    // and is stopped by the centre's own running check.
    c.test_button()->click();
    c.test_button()->click();  // disabled: nothing
    c._test_connection();      // running: nothing
    QCOMPARE(c.test_button()->text(), QStringLiteral("测试中……"));
    QVERIFY(!c.test_button()->isEnabled());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("正在检查 Gemini Key 与分析模型可用性……"));
    // One permit for each of the two model requests. With fewer, the worker would stay at the gate
    // and the wait below would run out.
    transport->gate.release(2);
    QVERIFY(QTest::qWaitFor([&] { return !c.connection_running(); }, 10000));
    QCOMPARE(transport->calls.load(), 2);  // one per profile: one test ran
    QCOMPARE(c.test_button()->text(), QStringLiteral("测试连接"));
    QVERIFY(c.test_button()->isEnabled());
    QCOMPARE(messages.last().at(0).toString(),
             QStringLiteral("Gemini 分析连接成功：Key 与快速模型可用；深度模型可用；正式分析可能消耗 API 配额。"));
}

void TestAnalysisCenter::read_only_during_connection_test() {
    auto transport = std::make_shared<GatedTransport>();
    auto store = key_store(KEY);
    auto gemini = std::make_shared<GeminiAnalysisProvider>(store, transport);
    AIAnalysisCenter c({}, nullptr, settings_.get(), store, gemini);
    QSignalSpy messages(&c, &AIAnalysisCenter::status_message);
    // Returns while the worker is held at the gate, so the permission changes in the middle of a
    // test.
    c._test_connection();
    c.set_read_only(true);
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("权限已变化，连接测试结果已丢弃。"));
    // The text goes back at once, without waiting for the worker, but the button stays disabled
    // because the centre is now read-only.
    QCOMPARE(c.test_button()->text(), QStringLiteral("测试连接"));
    QVERIFY(!c.test_button()->isEnabled());
    const qsizetype before = messages.size();
    // Permits are there for both requests, so the worker can end and waitForDone cannot block on
    // the gate.
    transport->gate.release(2);
    QThreadPool::globalInstance()->waitForDone();
    // waitForDone does not deliver events to this thread, so a late result could still be queued.
    // It has to be handled before the message count proves anything.
    QCoreApplication::processEvents();
    QCOMPARE(messages.size(), before);  // the late answer is ignored
    // No test is running now, so this refusal comes from the permission check, and it is announced
    // instead of silently ignored.
    c._test_connection();
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("当前权限不允许执行 AI 分析。"));
}

// Supplies main() with the application object the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestAnalysisCenter)
#include "tst_ai_analysis_center.moc"
