/*
 * Checks how the main window ties the AI analysis page, the presentation page and the account
 * entry together, with and without a cloud session. A library fixture opens a window, the test
 * drives its navigation row or menu action, and the result is read from the header labels, the
 * status bar or a modal dialog. Stub providers stand in for analysis: one blocks until cancelled,
 * so that closing the window can be tested during a run. Settings are redirected to a temporary
 * folder before the first test, because the page reads its saved choices from there.
 */
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QMessageBox>
#include <QStackedWidget>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QStatusBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>

#include "ai/analysis/analysis_center.h"
#include "ai/analysis/analysis_forms.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "ai/services/local_mock_provider.h"
#include "ai/services/commercial_account_ui.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/commercial_client/session.h"
#include "app/main_window.h"
#include "app/main_window_ai_analysis.h"
#include "library_window_fixture.h"
#include "views/navigation_vocabulary.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Holds every run until its token is cancelled.
class BlockingProvider : public AnalysisProvider {
public:
    QString provider_id() const override { return QStringLiteral("local-mock"); }
    AnalysisReport analyze(const AnalysisRequest& request) override {
        started = true;
        // Polling every 5 ms keeps the worker busy until the token is cancelled, so the run cannot
        // finish on its own before the window closes.
        const auto token = request.cancellation_token();
        while (!token || !token->is_cancelled()) QThread::msleep(5);
        // Set before the next call, which leaves the function by exception; a later assignment
        // would not be reached.
        saw_cancel = true;
        token->raise_if_cancelled();
        // Reached only if the call above returns. It keeps the rule that this provider never
        // delivers a report, whichever way the loop ends.
        throw AnalysisError(QStringLiteral("已取消"));
    }
    // Both flags are atomic because the run sets them on a worker thread while the test reads them
    // from the GUI thread.
    std::atomic<bool> started{false};
    std::atomic<bool> saw_cancel{false};
};

// Carries the gateway's provider id but passes requests to the local mock, so texts that depend on
// the id can be checked without a server.
class GatewayProvider : public AnalysisProvider {
public:
    QString provider_id() const override { return QStringLiteral("commercial-cloud"); }
    AnalysisReport analyze(const AnalysisRequest& request) override {
        return LocalMockAnalysisProvider().analyze(request);
    }
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
public:
    // The initialisers read the old state before the body changes the variable. An empty value
    // means "unset", which the row without a key relies on.
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value.isEmpty())
            qimu::test::remove_environment(name);
        else
            qimu::test::put_environment(name, value);
    }
    ~ScopedEnvironment() {
        // qgetenv() returns an empty array both for an unset variable and for one set to nothing,
        // so had_ is needed to tell whether to restore or remove it.
        if (had_)
            qimu::test::put_environment(name_, old_);
        else
            qimu::test::remove_environment(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace

class TestMainWindowAi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The page keeps its choices in the per-user settings: here a folder of the test's own.
        QVERIFY(settings_dir_.isValid());
        // setPath() does not affect QSettings objects that already exist, so it runs here, before
        // any test opens a window. Both formats are redirected because a default QSettings uses
        // the native one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir_.path());
    }
    void tree_row_opens_the_center_data();
    void tree_row_opens_the_center();
    void opener_texts_of_the_gateway();
    void closing_during_a_run();
    void account_entry_in_local_mode();
    void cloud_account_mode();

private:
    QTemporaryDir settings_dir_;
};

void TestMainWindowAi::tree_row_opens_the_center_data() {
    QTest::addColumn<QByteArray>("environment_key");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("message");
    QTest::newRow("no key: local demo") << QByteArray() << "本地演示" << "AI分析中心已打开（本地演示，不连接外部 API）";
    // A key on first start chooses Gemini, and the header and message must say so.
    QTest::newRow("key in the environment: Gemini") << QByteArray("AIzaSyTESTKEY0123456789abcdefXYZ") << "Gemini"
                                                    << "AI分析中心已打开（Gemini 真实分析 · 可能消耗 API 配额）";
}

void TestMainWindowAi::tree_row_opens_the_center() {
    QFETCH(QByteArray, environment_key);
    QFETCH(QString, header);
    QFETCH(QString, message);
    // Must precede lib.open(): the window has to find the key, or its absence, while it starts.
    ScopedEnvironment key("GEMINI_API_KEY", environment_key);
    // Drops the choices a previous row may have saved. Without this the second row would not be a
    // first start, and the key would not decide the provider.
    QSettings().remove(QStringLiteral("ai_analysis"));
    test::LibraryFixture lib;
    auto w = lib.open();
    QTreeWidgetItem* row = w->_find_navigation_item(nav_key::AI_ANALYSIS);
    QVERIFY(row);
    QCOMPARE(row->text(0), QStringLiteral("AI分析"));
    QVERIFY(row->parent());
    QCOMPARE(row->parent()->text(0), QStringLiteral("AI创作中心"));
    // Index 0 pins the row as the first child of its section.
    QCOMPARE(row->parent()->indexOfChild(row), 0);

    w->nav_tree->setCurrentItem(row);
    w->_open_ai_analysis_center();
    auto* center = qobject_cast<AIAnalysisCenter*>(w->ai_analysis_center);
    QVERIFY(center);
    QCOMPARE(w->content_stack->currentWidget(), center);
    QCOMPARE(w->collection_title->text(), QStringLiteral("AI分析"));
    QCOMPARE(w->collection_count->text(), header);
    QCOMPARE(w->statusBar()->currentMessage(), message);

    // Messages of the page reach the status bar.
    center->open_module(QStringLiteral("trend"));
    // Emitting the page's signal by hand tests only the connection to the status bar, not the
    // switch of provider the text speaks of.
    emit center->status_message(QStringLiteral("已切换到本地演示。"));
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("已切换到本地演示。"));
}

// The window cannot be handed a gateway yet; its opener texts are checked on a page that has one.
void TestMainWindowAi::opener_texts_of_the_gateway() {
    // Declaration order matters: the page holds a pointer to the settings, whose file lies in the
    // folder, so they are destroyed in the order page, settings, folder.
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    AIAnalysisCenter center(std::make_shared<GatewayProvider>(), nullptr, &settings);
    QCOMPARE(ai_analysis_opener_texts(&center),
             std::make_pair(QStringLiteral("栖木商业 AI Gateway"),
                            QStringLiteral("AI分析中心已打开（栖木商业 AI Gateway · 消耗账号 AI 算力）")));
}

void TestMainWindowAi::closing_during_a_run() {
    test::LibraryFixture lib;
    auto w = lib.open();
    auto* center = qobject_cast<AIAnalysisCenter*>(w->ai_analysis_center);
    QVERIFY(center);
    auto provider = std::make_shared<BlockingProvider>();
    auto* page = qobject_cast<TrendAnalysisForm*>(center->module_page(QStringLiteral("trend")));
    QVERIFY(page);
    // Replaces the provider the window gave the page. The callback answers true with an empty
    // text, and the start below has to succeed.
    page->configure_execution(provider, QStringLiteral("fast"), false, 120,
                              [] { return std::make_pair(true, QString()); });
    QSignalSpy finished(page, &BaseAnalysisModulePage::analysis_finished);
    QSignalSpy failed(page, &BaseAnalysisModulePage::analysis_failed);
    QVERIFY(page->start_all_analysis());
    // The close must come while the worker is inside analyze(). Cancelled earlier, the run might
    // never reach the stub, and saw_cancel would stay false.
    QVERIFY(QTest::qWaitFor([&] { return provider->started.load(); }, 10000));

    QVERIFY(w->close());
    QVERIFY(provider->saw_cancel.load());  // the close waited for the worker to see its cancel
    // Draining the pool and then the event queue gives a late result its chance to arrive. Only
    // after that do the zero counts below show that the closed page reports neither success nor
    // failure.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!page->report().has_value());
}

// Without a cloud account the entry only says so, and the AI pages get no gateway.
void TestMainWindowAi::account_entry_in_local_mode() {
    test::LibraryFixture lib;
    auto w = lib.open();
    QVERIFY(!w->ai());
    QString shown;
    // trigger() blocks in the box's own event loop, so the answer is queued beforehand and runs
    // inside that loop. If no box appears, shown stays empty and the comparison fails.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->windowTitle() + QStringLiteral("|") + box->text();
            box->done(0);
        }
    });
    w->commercial_account_action->trigger();
    QCOMPARE(shown, QStringLiteral("栖木账号|云商业账号未在本次启动中启用。"));
}

void TestMainWindowAi::cloud_account_mode() {
    test::LibraryFixture lib;
    auto session = std::make_shared<CommercialSession>(
        CommercialClientConfig(QStringLiteral("test"), QStringLiteral("http://127.0.0.1:9")),
        std::make_shared<MemorySecureCredentialStore>(), QStringLiteral("1.9.0"));
    auto w = lib.open(session);
    // Pointer comparisons: the window must keep the very session it was given and use that
    // session's AI object, not one of its own.
    QCOMPARE(w->commercial_session(), session);
    QCOMPARE(w->ai(), session->ai());

    auto* center = qobject_cast<AIAnalysisCenter*>(w->ai_analysis_center);
    QVERIFY(center);
    QCOMPARE(center->entry_title(), QStringLiteral("栖木商业 AI Gateway"));
    QCOMPARE(center->badge_text(), QStringLiteral("栖木商业 AI Gateway · 消耗账号 AI 算力"));
    w->nav_tree->setCurrentItem(w->_find_navigation_item(nav_key::AI_ANALYSIS));
    w->_open_ai_analysis_center();
    QCOMPARE(w->collection_count->text(), QStringLiteral("栖木商业 AI Gateway"));

    // The presentation page plans on the gateway too: its provider box holds that one entry.
    auto* ppt = qobject_cast<AiPptWorkbench*>(w->ai_ppt_workbench);
    QVERIFY(ppt);
    QCOMPARE(ppt->provider_combo()->count(), 1);
    QCOMPARE(ppt->provider_combo()->itemText(0), QStringLiteral("栖木商业 AI Gateway"));

    // The entry opens the account dialog over the window's session, modally.
    QString title;
    bool modal = false;
    QTimer::singleShot(0, [&] {
        if (auto* dialog = qobject_cast<CommercialAccountDialog*>(QApplication::activeModalWidget())) {
            title = dialog->windowTitle();
            modal = dialog->isModal() && dialog->parentWidget() == w.get();
            dialog->reject();
        }
    });
    w->commercial_account_action->trigger();
    QCOMPARE(title, QStringLiteral("栖木账号"));
    QVERIFY(modal);
}

QTEST_MAIN(TestMainWindowAi)
#include "tst_main_window_ai.moc"
