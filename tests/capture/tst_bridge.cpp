#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <QElapsedTimer>
#include <QtTest>

#include "capture/capture_service.h"
#include "capture_test_util.h"
#include "test_support.h"

using namespace qimu;

namespace {

struct Received {
    std::mutex mutex;
    QList<std::tuple<QString, QString, bool>> calls;
    void add(const QString& type, const QString& path, bool activate) {
        std::lock_guard lock(mutex);
        calls.append({type, path, activate});
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Sends raw bytes to the bridge and returns the first reply line.
QByteArray exchange(quint16 port, const QByteArray& bytes, bool close_write = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect-failed";
    }
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
    if (close_write) ::shutdown(fd, SHUT_WR);
    QByteArray reply;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        reply.append(c);
        if (c == '\n') break;
    }
    ::close(fd);
    return reply;
}

QByteArray request_line(const QString& token, const QString& type, const QString& path, const Json& activate = true) {
    Json request = Json::object();
    request["token"] = to_std(token);
    request["type"] = to_std(type);
    request["draft_path"] = to_std(path);
    request["activate"] = activate;
    return to_json_text(request) + '\n';
}

QProcess* run_helper_forward(const QStringList& args) {
    auto* process = new QProcess;
    process->start(test::helper_program(), QStringList{QStringLiteral("--forward")} + args);
    return process;
}

}  // namespace

class TestBridge : public QObject {
    Q_OBJECT
private slots:
    void init() { port_ = test::use_private_capture_port(); }
    void runtime_file_written_private_and_removed();
    void data_folder_mode_data();
    void data_folder_mode();
    void second_process_delivers_data();
    void second_process_delivers();
    void refusals_over_socket_data();
    void refusals_over_socket();
    void invalid_runtime_files_are_absent_data();
    void invalid_runtime_files_are_absent();
    void stale_runtime_file_fails_fast();
    void stop_keeps_newer_desktops_file();
    void blocking_callback_does_not_delay_client();
    void silent_peer_does_not_block_stop();
    void second_server_on_port_fails();

private:
    quint16 port_ = 0;
};

void TestBridge::runtime_file_written_private_and_removed() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    const Json runtime = read_json_file(capture_runtime_path());
    QCOMPARE(runtime.size(), std::size_t(4));
    auto it = runtime.begin();
    QCOMPARE(QString::fromStdString((it++).key()), QString("port"));
    QCOMPARE(QString::fromStdString((it++).key()), QString("token"));
    QCOMPARE(QString::fromStdString((it++).key()), QString("pid"));
    QCOMPARE(QString::fromStdString((it++).key()), QString("started_at"));
    QCOMPARE(runtime["port"].get<int>(), int(port_));
    QCOMPARE(runtime["pid"].get<qint64>(), qint64(::getpid()));
    QVERIFY(runtime["started_at"].is_number_float());
    QCOMPARE(QString::fromStdString(runtime["token"].get<std::string>()), server.token());
    QCOMPARE(server.token().size(), 43);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(capture_runtime_path()).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QVERIFY(runtime_config().has_value());
    server.stop();
    QVERIFY(!QFile::exists(capture_runtime_path()));
    // Every start draws a new token.
    DesktopCaptureServer again([](const QString&, const QString&, bool) {});
    QVERIFY(again.token() != server.token());
}

// The data folder the bridge writes its token into: one it makes is private; one that exists
// keeps the mode the user gave it.
void TestBridge::data_folder_mode_data() {
    QTest::addColumn<int>("existing_mode");  // -1: the folder does not exist yet
    QTest::addColumn<int>("expected");
    QTest::newRow("created") << -1 << 0700;
    QTest::newRow("existing 0755") << 0755 << 0755;
    QTest::newRow("existing 0750") << 0750 << 0750;
}

void TestBridge::data_folder_mode() {
    QFETCH(int, existing_mode);
    QFETCH(int, expected);
    test::TempDataRoot root;
    const QString folder = root.file("data");
    if (existing_mode >= 0) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(existing_mode)), 0);
    }
    const QByteArray old = qgetenv("QIMU_DATA_DIR");
    qputenv("QIMU_DATA_DIR", QFile::encodeName(folder));
    {
        DesktopCaptureServer server([](const QString&, const QString&, bool) {});
        server.start();
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(capture_runtime_path()).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), expected);
        server.stop();
    }
    qputenv("QIMU_DATA_DIR", old);
}

void TestBridge::second_process_delivers_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("activate");
    QTest::addColumn<QString>("expected_type");
    QTest::addColumn<QString>("expected_path");
    QTest::addColumn<bool>("expected_activate");
    QTest::newRow("activate") << "capture"
                              << ""
                              << "1"
                              << "activate"
                              << "" << true;
    QTest::newRow("capture") << "capture"
                             << "/tmp/草稿 一/a.json"
                             << "1"
                             << "capture"
                             << "/tmp/草稿 一/a.json" << true;
    QTest::newRow("capture without activation") << "capture"
                                                << "/x/b.json"
                                                << "0"
                                                << "capture"
                                                << "/x/b.json" << false;
    QTest::newRow("store scan") << "store_new_arrival_scan"
                                << "/x/scan-1.json"
                                << "1"
                                << "store_new_arrival_scan"
                                << "/x/scan-1.json" << true;
}

void TestBridge::second_process_delivers() {
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QString, activate);
    test::TempDataRoot root;
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    std::unique_ptr<QProcess> helper(run_helper_forward({type, path, activate}));
    QVERIFY(helper->waitForFinished(10000));
    QCOMPARE(helper->readAllStandardOutput().trimmed(), QByteArray("delivered"));
    QCOMPARE(helper->exitCode(), 0);
    QTRY_COMPARE(received.count(), qsizetype(1));
    server.stop();
    const auto [t, p, a] = received.calls.first();
    QTEST(t, "expected_type");
    QTEST(p, "expected_path");
    QTEST(a, "expected_activate");
    if (!path.isEmpty()) {
        const QByteArray log = test::read_file(native_host_log_path());
        QVERIFY(log.isEmpty());  // a desktop-less helper has no log handler: nothing reaches stdout either
    }
}

void TestBridge::refusals_over_socket_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("reply");
    const QString token = QStringLiteral("@token@");
    QTest::newRow("wrong token") << request_line("x" + QString(42, 'y'), "capture", "/a.json")
                                 << QByteArray("{\"ok\":false,\"error\":\"unauthorized\"}\n");
    QTest::newRow("missing token") << QByteArray("{\"type\":\"activate\"}\n")
                                   << QByteArray("{\"ok\":false,\"error\":\"unauthorized\"}\n");
    QTest::newRow("empty type") << request_line(token, "", "/a.json")
                                << QByteArray(
                                       "{\"ok\": false, \"error\": \"\\u4e0d\\u652f\\u6301\\u7684\\u684c\\u9762\\u6d88"
                                       "\\u606f\\u7c7b\\u578b\\uff1a\\u7a7a\"}\n");
    QTest::newRow("blank draft path") << request_line(token, "capture", "   ")
                                      << QByteArray(
                                             "{\"ok\": false, \"error\": \"capture \\u8bf7\\u6c42\\u7f3a\\u5c11\\u975e"
                                             "\\u7a7a draft_path\"}\n");
    QTest::newRow("invalid json") << QByteArray("{\"token\": \n") << QByteArray("error");
    QTest::newRow("invalid utf-8") << QByteArray("{\"token\":\"\xff\xfe\"}\n") << QByteArray("error");
    QTest::newRow("not an object") << QByteArray("[1,2]\n") << QByteArray("error");
    QTest::newRow("deep nesting") << QByteArray(10000, '[') + "\n" << QByteArray("error");
    QTest::newRow("oversized line") << QByteArray("{\"token\":\"") + QByteArray(MAX_BRIDGE_LINE_BYTES + 10, 'a') +
                                           "\"}\n"
                                    << QByteArray("error");
}

void TestBridge::refusals_over_socket() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, reply);
    test::TempDataRoot root;
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    bytes.replace("@token@", server.token().toUtf8());
    const QByteArray answer = exchange(port_, bytes);
    if (reply == "error") {
        QVERIFY2(answer.startsWith("{\"ok\": false, \"error\": \""), answer.constData());
        QVERIFY(answer.endsWith("\n"));
    } else {
        QCOMPARE(answer, reply);
    }
    // The bridge keeps serving after a refusal.
    QCOMPARE(exchange(port_, request_line(server.token(), "activate", "/ignored.json", false)),
             QByteArray("{\"ok\":true}\n"));
    server.stop();
    QCOMPARE(received.count(), qsizetype(1));
    QCOMPARE(received.calls.first(), std::make_tuple(QString("activate"), QString(), true));
}

void TestBridge::invalid_runtime_files_are_absent_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("other port") << QByteArray("{\"port\": 1, \"token\": \"" + QByteArray(43, 'a') + "\", \"pid\": 1}");
    QTest::newRow("short token") << QByteArray("{\"port\": @port@, \"token\": \"" + QByteArray(31, 'a') +
                                               "\", \"pid\": 1}");
    QTest::newRow("not json") << QByteArray("{port");
    QTest::newRow("list") << QByteArray("[]");
}

void TestBridge::invalid_runtime_files_are_absent() {
    QFETCH(QByteArray, content);
    test::TempDataRoot root;
    // A listener that records whether anyone connected.
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    content.replace("@port@", QByteArray::number(port_));
    test::write_file(capture_runtime_path(), content);
    QVERIFY(!runtime_config().has_value());
    QVERIFY(!forward_to_running());
    server.stop();
    QCOMPARE(received.count(), qsizetype(0));
}

void TestBridge::stale_runtime_file_fails_fast() {
    test::TempDataRoot root;
    Json runtime = Json::object();
    runtime["port"] = port_;
    runtime["token"] = std::string(43, 'z');
    runtime["pid"] = 999999;
    runtime["started_at"] = 1.5;
    write_capture_json(capture_runtime_path(), runtime, true);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!forward_to_running(QStringLiteral("/x.json"), true, 2.0, QStringLiteral("t1")));
    QVERIFY(timer.elapsed() < 2500);
}

void TestBridge::stop_keeps_newer_desktops_file() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    Json runtime = read_json_file(capture_runtime_path());
    runtime["pid"] = qint64(::getpid()) + 1;
    write_capture_json(capture_runtime_path(), runtime, true);
    server.stop();
    QVERIFY(QFile::exists(capture_runtime_path()));
}

void TestBridge::blocking_callback_does_not_delay_client() {
    test::TempDataRoot root;
    std::atomic<bool> release{false};
    DesktopCaptureServer server([&](const QString&, const QString&, bool) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    server.start();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(forward_to_running(QStringLiteral("/slow.json")));
    QVERIFY(timer.elapsed() < 1500);
    release.store(true);
    server.stop();
}

void TestBridge::silent_peer_does_not_block_stop() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(fd, "{\"tok", 5, MSG_NOSIGNAL);
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    server.stop();
    QVERIFY(timer.elapsed() < 2000);
    ::close(fd);
}

void TestBridge::second_server_on_port_fails() {
    test::TempDataRoot root;
    DesktopCaptureServer first([](const QString&, const QString&, bool) {});
    bool refused = false;
    try {
        DesktopCaptureServer second([](const QString&, const QString&, bool) {});
    } catch (const CaptureError&) {
        refused = true;
    }
    QVERIFY(refused);
}

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
