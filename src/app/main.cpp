#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include "ai/services/commercial_client/config.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/commercial_client/session.h"
#include "app/desktop_request_relay.h"
#include "app/main_window.h"
#include "app/startup_probe.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "capture/capture_service.h"
#include "capture/native_messaging_host.h"
#include "core/dialog_fit.h"
#include "core/error.h"
#include "core/held_files.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/message_box_fit.h"
#include "core/stderr_logging.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "platform/allocator.h"

namespace {

// Above this a library's whole read (about 50,000 assets) outlasts building the window, so it
// waits for the first paint; below it the read is done before the window needs it.
constexpr qint64 LARGE_LIBRARY_BYTES = 32LL * 1024 * 1024;

// An exception that escapes an event handler is logged and the event loop goes on; the action
// that failed is abandoned.
class QimuApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            qimu::log_unhandled_exception(std::current_exception());
            return false;
        }
    }
};

// The whole interface is Simplified Chinese, whatever the system locale is. Qt's own widgets
// format with the default locale, but its file dialogs date their rows with the system locale,
// which Qt reads once from the environment: it is read here under a Chinese LC_ALL, and the
// environment is put back before the C library's locale is set from it.
void use_chinese_locale() {
    const bool had_lc_all = qEnvironmentVariableIsSet("LC_ALL");
    const QByteArray lc_all = qgetenv("LC_ALL");
    qputenv("LC_ALL", "zh_CN.UTF-8");
    (void)QLocale::system();
    if (had_lc_all) {
        qputenv("LC_ALL", lc_all);
    } else {
        qunsetenv("LC_ALL");
    }
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
}

bool process_alive(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool inside_folder(const QString& path, const QString& folder) {
    const QString a = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString b = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return a == b || a.startsWith(b + QLatin1Char('/'));
}

// A failure box shown before the window exists. The text also goes to standard error so that
// a start from a terminal or a script sees why the program ended.
void show_startup_failure(const QString& title, const QString& text) {
    std::fprintf(stderr, "%s\n%s\n", title.toUtf8().constData(), text.toUtf8().constData());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, title, text);
    // Unattended runs (scripted starts, tests) set a delay after which the box dismisses itself.
    bool ok = false;
    const int dismiss_ms = qEnvironmentVariableIntValue("QIMU_DISMISS_STARTUP_BOX_MS", &ok);
    if (ok && dismiss_ms >= 0) {
        QTimer::singleShot(dismiss_ms, &box, &QMessageBox::reject);
    }
    box.exec();
}

// Which library a start found after a killed restore or import, or how an import that no window
// reported ended; the window stays usable.
void show_outcome(QWidget* window, const QString& title, const QString& text, bool warning) {
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text,
                                QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The memory store forgets the sign-in with the process: only a development build may use it, for
// a development or test service, and only when asked to.
bool memory_store_wanted(const qimu::CommercialClientConfig& config) {
    using qimu::CommercialEnvironment;
    if (qEnvironmentVariable("QIMU_COMMERCIAL_TEST_SECURE_STORE").trimmed().toLower() != QStringLiteral("memory"))
        return false;
    const bool test_service = config.environment() == CommercialEnvironment::Development ||
                              config.environment() == CommercialEnvironment::Test;
#ifdef QIMU_DEVELOPMENT_BUILD
    return test_service;
#else
    if (test_service) qimu::get_logger().warning(QStringLiteral("Memory credential store refused in a release build"));
    return false;
#endif
}

// The cloud account of this run, or none (local mode). Nothing of it may stop the start: any
// failure is logged and the program runs locally.
std::shared_ptr<qimu::CommercialSession> create_commercial_session() {
    using namespace qimu;
    if (!commercial_mode_enabled()) return nullptr;
    try {
        const CommercialClientConfig config = CommercialClientConfig::from_environment();
        std::shared_ptr<SecureCredentialStore> store;
        const bool memory = memory_store_wanted(config);
        if (memory) {
            store = std::make_shared<MemorySecureCredentialStore>();
        } else {
            store = std::make_shared<KeychainSecureCredentialStore>();
        }
        auto session = std::make_shared<CommercialSession>(config, std::move(store), APP_VERSION);
        get_logger().info(QStringLiteral("Cloud account mode: %1 service, %2 credential store")
                              .arg(to_string(config.environment()),
                                   memory ? QStringLiteral("memory") : QStringLiteral("keyring")));
        return session;
    } catch (const std::exception& failure) {
        get_logger().exception(LogLevel::Error,
                               QStringLiteral("Cloud account mode could not start; running in local mode"), failure);
        return nullptr;
    }
}

}  // namespace

namespace qimu {

// With --restart-after-pid N, the previous instance is still shutting down: wait for it (polling,
// at most 30 s) so that the two never touch the data folder at once.
void wait_for_restart_parent(const QStringList& arguments) {
    const qsizetype at = arguments.indexOf(QStringLiteral("--restart-after-pid"));
    if (at < 0 || at + 1 >= arguments.size()) {
        return;
    }
    bool ok = false;
    const qint64 pid = arguments.at(at + 1).toLongLong(&ok, 10);
    if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid() || pid == ::getpid()) {
        return;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000 && process_alive(pid)) {
        QThread::msleep(200);
    }
}

}  // namespace qimu

int main(int argc, char** argv) {
    using namespace qimu;
    platform::tune_allocator();
    // Every change of the environment happens before the first thread starts (the health check
    // below, Qt's, the pool's): glibc frees the old variable table when a variable is added.
    prepare_image_codec_environment();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }

    const bool native_host = is_native_messaging_invocation(arguments);
    if (!native_host) wait_for_restart_parent(arguments);

    // A restore or import killed in its swap may have left no data folder at all, the previous
    // one beside it: it is put back before anything creates or writes the data folder, the log
    // and the browser's native host included. Until then the records go to standard error; of
    // them, the notices of interrupted work are written into the log again once it is open.
    configure_stderr_logging();
    const QString data_dir = app_paths().data_dir;
    // The browser's native host keeps the swap lock while it writes the data folder (its log, the
    // extension's token, drafts), so that no restore or import moves the folder away meanwhile.
    InterruptedWork interrupted = settle_interrupted_swap(data_dir, native_host);
    if (native_host) {
        // Beside a swap still to settle, or one in progress, it only answers.
        if (interrupted.busy) {
            return native_messaging_refusal(QStringLiteral("栖木正在恢复或导入资料库，请稍后再试。"));
        }
        if (interrupted.unsettled) {
            return native_messaging_refusal(QStringLiteral("资料库上次的恢复或导入尚未处理完，请先打开栖木。"));
        }
        reset_logging();
        // The wait for the user's answer to a capture may be long and writes nothing.
        return native_messaging_main(APP_VERSION, arguments, [&interrupted] { interrupted.hold.reset(); });
    }
    reset_logging();

    // A log folder that cannot be written (a read-only data folder) must not stop the start: the
    // log goes to standard error instead. So it does while the data folder waits for a swap to be
    // settled: nothing may be created there. The library's log, where the swap moved it, takes
    // this start's lines.
    QString log_file;
    QString log_failure;
    QString log_dir = application_log_dir();
    const bool log_in_data = interrupted.unsettled && inside_folder(log_dir, data_dir);
    if (log_in_data) log_dir = place_now(interrupted, log_dir);
    if (log_in_data && !QFileInfo(QDir(log_dir).filePath(QStringLiteral("qimu.log"))).isFile()) {
        configure_stderr_logging();
        log_failure = QStringLiteral("an interrupted restore or import of the data folder is not settled");
    } else {
        try {
            log_file = configure_logging(log_dir);
        } catch (const Error& e) {
            configure_stderr_logging();
            log_failure = e.message();
        }
    }

    // Before the first thread: it writes the environment for a moment.
    use_chinese_locale();
    // The window cannot open before the databases' health check has answered; it runs on threads
    // of its own while Qt and the single-instance check start. It reads the databases and writes
    // only to settle what a killed write left: a hot journal in a writable folder is rolled back
    // (SQLite's locks keep it from touching a journal a running copy still holds), and an empty
    // database beside a journal of nothing committed is removed. Beside a swap still to settle
    // the window checks them itself.
    std::shared_future<DatabaseHealthReport> health_check;
    if (!interrupted.unsettled) {
        health_check =
            std::async(std::launch::async, [data_dir] { return DatabaseHealthChecker(data_dir).check(); }).share();
    }

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QimuApplication app(argc, argv);
    register_font_substitutions();
    apply_fixed_light_palette(&app);
    // The whole interface is Chinese: Qt's own texts (message box buttons, file dialogs, context
    // menus of text fields) follow it whatever the system locale is.
    QTranslator qt_translator;
    if (qt_translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qt_translator);
    }
    app.setStyleSheet(QimuWindow::_stylesheet());
    install_wheel_guard();
    install_message_box_fit();
    QApplication::setApplicationName(APP_NAME);
    // The per-user settings store (QSettings) of the pages that keep choices between runs.
    QApplication::setOrganizationName(QStringLiteral("Qimu"));
    // No application display name: Qt would append it to every window title, and the titles
    // already carry the program's name where they should.
    QApplication::setApplicationVersion(APP_VERSION);
    QApplication::setWindowIcon(QIcon(app_paths().icon_path));
    get_logger().info(QStringLiteral("Starting %1 %2").arg(APP_NAME, APP_VERSION));
    if (log_failure.isEmpty()) {
        for (const QString& notice : interrupted.notices) get_logger(QStringLiteral("qimu.backup")).warning(notice);
    }
    if (!log_failure.isEmpty()) {
        get_logger().warning(QStringLiteral("Logging to standard error: %1").arg(log_failure));
        log_file = QStringLiteral("标准错误输出");
    }

    QString capture_path;
    const qsizetype capture_at = arguments.indexOf(QStringLiteral("--capture-draft"));
    if (capture_at >= 0 && capture_at + 1 < arguments.size()) {
        capture_path = arguments.at(capture_at + 1);
    }

    // Only one instance runs: a second start hands its capture (or an "activate") over and ends.
    if (forward_to_running(capture_path)) {
        get_logger().info(QStringLiteral("Request handed over to the running instance"));
        return 0;
    }
    // What a swap that no window reported recorded for this start: an import or a restore killed
    // before its journal or after it, or a swap that a start (this one included) put back.
    std::optional<swap_journal::Outcome> recorded;
    if (!interrupted.unsettled) recorded = swap_journal::recorded_outcome(data_dir);

    const std::shared_ptr<CommercialSession> commercial_session = create_commercial_session();

    DesktopRequestRelay relay;
    std::unique_ptr<DesktopCaptureServer> server;
    // The bridge announces itself through a file in the data folder; where that cannot be written
    // the window opens read-only and captures wait for a writable start.
    if (interrupted.unsettled) {
        get_logger().warning(QStringLiteral(
            "Capture bridge disabled: an interrupted restore or import of the data folder is not settled"));
    } else if (!data_folder_writable(data_dir)) {
        get_logger().warning(
            QStringLiteral("Capture bridge disabled: the data folder is not writable: %1").arg(data_dir));
    } else {
        try {
            server = std::make_unique<DesktopCaptureServer>(
                [&relay](const QString& type, const QString& path, bool activate) {
                    relay.receive_from_server(type, path, activate);
                });
            server->start();
        } catch (const std::exception& failure) {
            get_logger().exception(LogLevel::Error, QStringLiteral("Capture bridge could not start"), failure);
            show_startup_failure(APP_NAME + QStringLiteral(" - 单实例服务失败"),
                                 QStringLiteral("无法启动本机采集服务：") + error_message(failure));
            return 1;
        }
    }

    // What killed restores, imports, backups and reads left beside the data folder, in its backup
    // folders and in the temporary folder goes on a worker, save what a live run still holds.
    list_work_leftovers(data_dir, !interrupted.unsettled, interrupted);
    // The record is cleared once it was told and the sweep has removed the marker of the backup
    // it names; a start that does not tell it (a swap still unsettled) keeps it.
    auto release = std::make_shared<OutcomeRelease>(data_dir, recorded);
    std::jthread sweeper([leftovers = interrupted.leftovers, release] {
        remove_work_leftovers(leftovers);
        release->swept();
        for (const QString& path : sweep_temporary_leftovers()) {
            get_logger().info(QStringLiteral("Removed a temporary file of an ended run: %1").arg(path));
        }
    });

    // For the start-up benchmark's comparison: the window waits for the whole library before it paints.
    const bool whole_library_first = qEnvironmentVariableIntValue("QIMU_STARTUP_WHOLE_LIBRARY") == 1;
    // Likewise: card pictures decode while the window is built instead of after its first paint.
    const bool codec_at_once = qEnvironmentVariableIntValue("QIMU_STARTUP_CODEC_AT_ONCE") == 1;
    // Likewise: a large library is read while the window is built instead of after its first paint.
    const bool library_at_once = qEnvironmentVariableIntValue("QIMU_STARTUP_LIBRARY_AT_ONCE") == 1;
    std::unique_ptr<QimuWindow> window;
    try {
        window = std::make_unique<QimuWindow>(
            capture_path, commercial_session,
            QimuWindowOptions{
                .defer_hidden_pages = true,
                .first_records_first = !whole_library_first,
                .codec_before_first_paint = codec_at_once,
                .defer_library_load_from_bytes = library_at_once ? -1 : LARGE_LIBRARY_BYTES,
                .health_check = health_check,
                .unsettled_swap = interrupted.unsettled ? interrupted.notices.join(QStringLiteral(" ")) : QString()});
    } catch (const DatabaseMigrationError& failure) {
        get_logger().exception(LogLevel::Error, QStringLiteral("Database migration failed"), failure);
        show_startup_failure(APP_NAME + QStringLiteral(" - 资料库升级失败"), failure.message());
        if (server) server->stop();
        return 1;
    } catch (const std::exception& failure) {
        get_logger().exception(LogLevel::Error, QStringLiteral("Application startup failed"), failure);
        show_startup_failure(APP_NAME + QStringLiteral(" - 启动失败"),
                             error_message(failure) + QStringLiteral("\n\n日志：") + log_file);
        if (server) server->stop();
        return 1;
    }

    relay.hand_over(window.get());
    install_startup_probe(window.get());
    // The default size suits large screens; on a smaller one the window starts inside the screen,
    // title bar and edges included.
    keep_frame_on_screen(window.get());
    window->show();
    get_logger().info(QStringLiteral("Main window shown"));
    if (recorded) {
        get_logger(QStringLiteral("qimu.backup"))
            .info(QStringLiteral("Told the outcome of an earlier swap: %1: %2").arg(recorded->title, recorded->text));
        show_outcome(window.get(), recorded->title, recorded->text, recorded->warning);
    }
    if (!interrupted.unsettled) release->told();
    // What settling recorded is told above, as the record.
    if (const QStringList notices = interrupted.notices.mid(interrupted.notices_recorded); !notices.isEmpty()) {
        show_outcome(window.get(), QStringLiteral("上次操作被中断"), notices.join(QStringLiteral("\n\n")), true);
    }
    const int code = app.exec();
    if (server) server->stop();
    // The library's records are most of the memory and the process ends here: they are left to
    // the system to reclaim at once instead of freed value by value (seconds for 100,000 assets).
    // Everything else, the stores and their connections included, closes as usual.
    new QList<AssetRecord>(window->records);
    return code;
}
