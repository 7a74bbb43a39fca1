// The window's side of the store radar: building and hosting the page, the shop scans the browser
// leaves in the inbox, and the scan connection test on its own thread.

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>
#include <QThread>

#include "app/main_window.h"
#include "capture/capture_drafts.h"
#include "capture/capture_service.h"
#include "capture/native_messaging_host.h"
#include "capture/store_radar_importer.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_service.h"
#include "capture/store_radar_storage.h"
#include "core/logging.h"
#include "core/text.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

// What the connection-test thread shares with the window. The page is reached only under the
// mutex, so a thread that outlives the window's bounded wait can no longer touch it.
struct StoreRadarTestLink {
    // Guards page alone. The running flag is atomic because both threads use it without the lock,
    // and the thread pointer is handled by the window's start and stop methods, not by the worker.
    std::mutex mutex;
    StoreRadarPage* page = nullptr;
    std::atomic_bool running{false};
    QThread* thread = nullptr;

    // The lock is held during the emit, so clearing the page has to wait until a report in
    // progress is done. The signal leaves from the worker thread; under Qt's default connection
    // type, a receiver living in the window's thread gets it queued.
    void report(const QString& stage, const QString& detail, bool finished, bool success) {
        std::lock_guard lock(mutex);
        if (page) emit page->connection_test_progress(stage, detail, finished, success);
    }
};

namespace {

Logger radar_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

constexpr int SCAN_STATUS_MS = 10000;
constexpr int PAGE_STATUS_MS = 9000;
constexpr int OPENED_STATUS_MS = 7000;
constexpr int CONNECTION_TEST_JOIN_MS = 3000;

// Holds the replacement test in a function-local static, shared by the whole process. While it is
// empty, the real connection test runs.
QimuWindow::StoreRadarConnectionTest& connection_test_override() {
    static QimuWindow::StoreRadarConnectionTest test;
    return test;
}

// Gives the dynamic type of the exception in readable form. For example
// "N4qimu18ScreenCaptureErrorE" demangles to "qimu::ScreenCaptureError" and loses its prefix. If
// demangling fails, the raw name is used.
QString type_name(const std::exception& failure) {
    const char* raw = typeid(failure).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : raw);
    // The demangler allocates its result with malloc, so it is released with free, after QString
    // has copied the text. Freeing null does nothing.
    std::free(demangled);
    name.remove(QStringLiteral("qimu::"));
    return name;
}

// A value that is not an object, a missing key and a falsy value all read as "False", so
// incomplete details never report a match.
QString bool_text(const Json& details, const char* key) {
    return details.is_object() && details.contains(key) && json_truthy(details.at(key)) ? QStringLiteral("True")
                                                                                        : QStringLiteral("False");
}

// The fallback covers details that are not an object, a missing key, null and text that comes out
// empty.
QString detail_text(const Json& details, const char* key, const QString& fallback) {
    if (!details.is_object() || !details.contains(key) || details.at(key).is_null()) return fallback;
    const QString text = json_loose_text(details.at(key));
    return text.isEmpty() ? fallback : text;
}

}  // namespace

// Takes effect at the next start: a test already under way keeps the copy it was given.
void QimuWindow::set_store_radar_connection_test(StoreRadarConnectionTest test) {
    connection_test_override() = std::move(test);
}

// ----- page ------------------------------------------------------------------------------------

QWidget* QimuWindow::_build_store_radar_page() {
    store_radar_page_ = new StoreRadarPage(*store_radar_service_, *store_radar_importer_, *library_, read_only, this);
    // A load error is logged and the page is still built, so the window has something to show;
    // opening the page later counts zero stores in that state.
    if (!store_radar_page_->load_error().isEmpty()) {
        radar_logger().error(QStringLiteral("Store radar data could not be read (%1): %2")
                                 .arg(store_radar_storage_->root(), store_radar_page_->load_error()));
    }
    connect(store_radar_page_, &StoreRadarPage::status_message, this,
            [this](const QString& text) { _show_status(text, PAGE_STATUS_MS); });
    connect(store_radar_page_, &StoreRadarPage::connection_test_requested, this, [this] {
        _guarded(QStringLiteral("store_radar_connection_test"), [this] { _start_store_radar_connection_test(); });
    });
    connect(store_radar_page_, &StoreRadarPage::library_changed, this,
            [this] { _guarded(QStringLiteral("refresh_library"), [this] { refresh_library({}); }); });
    // Shared ownership lets the worker keep the link after the window has gone. The page is set
    // without the lock here because no thread has been given this link yet.
    store_radar_test_link_ = std::make_shared<StoreRadarTestLink>();
    store_radar_test_link_->page = store_radar_page_;
    return store_radar_page_;
}

// Either object may not exist yet, so each is checked. The importer takes the opposite flag, since
// it is told whether it may write.
void QimuWindow::_apply_store_radar_write_mode(bool read_only_mode) {
    if (store_radar_importer_) store_radar_importer_->set_writable(!read_only_mode);
    if (store_radar_page_) store_radar_page_->set_read_only(read_only_mode);
}

void QimuWindow::_open_store_radar_page() {
    // Must come first, because the radar page may not have been built yet and the lines below read
    // it.
    _build_hidden_pages();
    const qsizetype stores = store_radar_page_ && store_radar_page_->load_error().isEmpty()
                                 ? static_cast<qsizetype>(store_radar_service_->stores().size())
                                 : 0;
    if (store_radar_page_) store_radar_page_->refresh_stores();
    _show_module_opener(
        nav_key::STORE_RADAR, QStringLiteral("店铺上新雷达"), QStringLiteral("%1 个店铺").arg(stores), store_radar_page,
        QStringLiteral("店铺上新雷达已打开；扫描必须由用户在浏览器当前页面手动触发。"), OPENED_STATUS_MS);
}

// ----- scans from the browser ------------------------------------------------------------------

void QimuWindow::receive_store_radar_scan(const QString& draft_path, bool activate) {
    radar_logger().info(QStringLiteral("store_radar stage=client_received"));
    _show_status(QStringLiteral("店铺扫描结果已到达，正在校验并更新……"), SCAN_STATUS_MS);
    QString resolved;
    bool inside = false;
    try {
        const QFileInfo info(draft_path);
        // The canonical path resolves links and ".." parts, so a link inside the inbox that points
        // elsewhere is judged by its target. It is empty for a file that does not exist, hence the
        // cleaned absolute path in that case.
        resolved = info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
        QString inbox = QFileInfo(store_radar_inbox_dir()).canonicalFilePath();
        if (inbox.isEmpty()) inbox = QDir::cleanPath(QFileInfo(store_radar_inbox_dir()).absoluteFilePath());
        // The added slash keeps sibling folders out: with the inbox at "/d/inbox", the path
        // "/d/inbox2/a.json" does not match. The result is kept, because it also decides whether
        // the file may be deleted at the end.
        inside = !resolved.isEmpty() && resolved.startsWith(inbox + QLatin1Char('/'));
        if (!inside || !resolved.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive))
            throw StoreRadarValidationError(QStringLiteral("店铺扫描消息不在栖木隔离收件目录中"));
        const QFileInfo file(resolved);
        // The size is checked before the page reads the draft, so an oversized message is refused
        // without being loaded.
        if (!file.isFile() || file.size() > MAX_STORE_SCAN_BYTES)
            throw StoreRadarValidationError(QStringLiteral("店铺扫描消息不存在或过大"));
        if (QTreeWidgetItem* item = _find_navigation_item(nav_key::STORE_RADAR)) {
            // Selecting the entry would otherwise make the tree emit its own navigation signals;
            // the page is opened explicitly just below instead.
            const QSignalBlocker blocker(nav_tree);
            _select_navigation_item(item);
        }
        _open_store_radar_page();
        store_radar_page_->show_scan_status(QStringLiteral("店铺扫描结果已接收，正在更新雷达记录……"));
        const ScanMergeSummary summary = store_radar_page_->consume_scan_draft(resolved);
        radar_logger().info(
            QStringLiteral("store_radar stage=client_completed recognized_count=%1 baseline_count=%2 new_count=%3 "
                           "existing_count=%4")
                .arg(summary.recognized_count)
                .arg(summary.baseline_count)
                .arg(summary.new_count)
                .arg(summary.existing_count));
        if (collection_count) collection_count->setText(QStringLiteral("新发现 %1").arg(summary.new_count));
        QString text = QStringLiteral("店铺扫描已接收：识别 %1，").arg(summary.recognized_count);
        // The baseline part is left out when it is zero. With 12 recognized, 0 baseline, 3 new and
        // 9 existing, the message names just 12, 3 and 9.
        if (summary.baseline_count != 0) text += QStringLiteral("建立基线 %1，").arg(summary.baseline_count);
        text += QStringLiteral("新发现 %1，已存在 %2").arg(summary.new_count).arg(summary.existing_count);
        _show_status(text, SCAN_STATUS_MS);
    } catch (const std::exception& failure) {
        radar_logger().exception(LogLevel::Error, QStringLiteral("Failed to receive store radar scan"), failure);
        const QString failed = QStringLiteral("店铺扫描处理失败，请查看诊断日志。");
        _show_status(failed, SCAN_STATUS_MS);
        if (store_radar_page_) store_radar_page_->show_scan_status(failed);
        _show_command_box(QMessageBox::Warning, QStringLiteral("店铺上新扫描失败"),
                          error_message(std::current_exception()));
    }
    // A message in the inbox is removed even if its checks or its import failed, so it does not
    // stay behind. A file outside the inbox is left alone. The second existence test avoids a
    // warning when the file has already gone.
    if (inside && !QFile::remove(resolved) && QFileInfo::exists(resolved))
        radar_logger().warning(QStringLiteral("Could not remove consumed store radar message: %1").arg(resolved));
    if (activate) _bring_to_front();
}

// ----- connection test -------------------------------------------------------------------------

bool QimuWindow::store_radar_connection_test_running() const {
    return store_radar_test_link_ && store_radar_test_link_->running.load();
}

void QimuWindow::_start_store_radar_connection_test() {
    const std::shared_ptr<StoreRadarTestLink> link = store_radar_test_link_;
    if (!link || link->running.load()) return;
    // Set before the thread exists, so a second request arriving from now on is ignored by the
    // check above.
    link->running = true;
    if (link->thread) {
        // The previous run has reported its end; its thread is about to finish.
        link->thread->wait(QDeadlineTimer(CONNECTION_TEST_JOIN_MS));
        delete link->thread;
        link->thread = nullptr;
    }
    // Copied in the window's thread, so the worker never reads the shared override while it might
    // be replaced.
    const StoreRadarConnectionTest test = connection_test_override();
    // The lambda holds its own shared pointer, which keeps the mutex and the flag valid even if
    // the window stops waiting for the thread. The progress callback may refer to it by reference
    // because it is used within this lambda's run.
    link->thread = QThread::create([link, test] {
        try {
            const Json scan = StoreRadarService::build_connection_test_scan().to_dict();
            const auto progress = [&link](const QString& stage, const Json& details) {
                // Translates three known stages into lines for the page and ignores other names.
                // None of them is marked as finished; that is left to the last report of the run.
                if (stage == QLatin1String("native_connected")) {
                    QStringList origins;
                    if (details.is_object() && details.contains("allowed_origins") &&
                        details.at("allowed_origins").is_array())
                        for (const Json& origin : details.at("allowed_origins")) origins << json_loose_text(origin);
                    link->report(QStringLiteral("Native Host连接成功"),
                                 detail_text(details, "host", NATIVE_HOST_NAME) + QStringLiteral(" · 请求来源=") +
                                     detail_text(details, "request_source", QStringLiteral("missing-extension-id")) +
                                     QStringLiteral(" · 允许来源=") + origins.join(QLatin1Char(',')) +
                                     QStringLiteral(" · AppId匹配=") + bool_text(details, "app_id_match") +
                                     QStringLiteral(" · 扩展ID匹配=") + bool_text(details, "extension_id_match"),
                                 false, true);
                } else if (stage == QLatin1String("scan_request_received")) {
                    link->report(QStringLiteral("扫描请求已接收"), QStringLiteral("store_new_arrival_scan"), false,
                                 true);
                } else if (stage == QLatin1String("result_returned")) {
                    link->report(QStringLiteral("模拟扫描结果返回"),
                                 QStringLiteral("消息类型正确 · 平台 ") +
                                     detail_text(details, "platform", QStringLiteral("unknown")) +
                                     QStringLiteral(" · 商品 ") +
                                     detail_text(details, "product_count", QStringLiteral("0")),
                                 false, true);
                }
            };
            if (test) {
                test(scan, progress);
            } else {
                run_store_radar_connection_test(scan, progress);
            }
            // Cleared before the last report, so a listener that reacts to it by asking whether a
            // test is running gets false. The failure path keeps the same order.
            link->running = false;
            link->report(QStringLiteral("错误原因"), QStringLiteral("无"), true, true);
        } catch (const std::exception& failure) {
            const QString kind = type_name(failure);
            radar_logger().warning(QStringLiteral("Store radar connection test failed: %1").arg(kind));
            const auto* error = dynamic_cast<const Error*>(&failure);
            // Errors of these kinds show their own message, cut to 240 code points. Others show
            // just the type name, and the log line above likewise records the type without the
            // message.
            const bool plain = error && (error->kind() == ErrorKind::Io || error->kind() == ErrorKind::ReadOnly ||
                                         error->kind() == ErrorKind::Validation ||
                                         dynamic_cast<const CapturePermissionError*>(&failure));
            const QString detail = plain ? cut_code_points(error_message(std::current_exception()).trimmed(), 240)
                                         : QStringLiteral("内部连接测试失败（%1）").arg(kind);
            link->running = false;
            link->report(QStringLiteral("错误原因"), detail, true, false);
        }
    });
    link->thread->setObjectName(QStringLiteral("store-radar-connection-test"));
    link->thread->start();
}

// Detaches the page first and then waits a bounded time. Taking the lock lets a report in progress
// finish, and later reports find a null page and do nothing, so the page can be destroyed even if
// the worker is still busy.
void QimuWindow::_stop_store_radar_connection_test() {
    const std::shared_ptr<StoreRadarTestLink> link = store_radar_test_link_;
    if (!link) return;
    {
        std::lock_guard lock(link->mutex);
        link->page = nullptr;
    }
    if (!link->thread) return;
    // wait() returns true once the thread has finished, and only then may the QThread be deleted,
    // since Qt aborts the program when a running one is destroyed.
    if (link->thread->wait(QDeadlineTimer(CONNECTION_TEST_JOIN_MS))) {
        delete link->thread;
    } else {
        // Still inside the test's file work: it can no longer reach the page, and its thread
        // object is left to the end of the process rather than destroyed while running.
        radar_logger().warning(QStringLiteral("Store radar connection test still running at close"));
    }
    // Cleared on both paths, so a repeated call returns early instead of waiting for or deleting
    // the same thread again.
    link->thread = nullptr;
}

}  // namespace qimu
