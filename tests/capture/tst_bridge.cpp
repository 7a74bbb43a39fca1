/*
 * Runs DesktopCaptureServer on a private port and drives it from outside through raw sockets,
 * forward_to_running() or a helper process, then checks the replies, the recorded callbacks, the
 * runtime file and the log. The usual order is a temporary data root first, because the runtime
 * file and draft folders are looked up under it, then the server, then start(), which publishes
 * port and token in the runtime file. A client gets its reply independently of the callback, so
 * tests poll a count or call stop() before they judge what arrived. Objects the callback captures
 * are declared before the server and so outlive it.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include "capture/capture_service.h"
#include "capture_test_util.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The callback runs on a thread other than the test's, so add() and count() share the mutex. Tests
// read calls directly only after server.stop(), when no more entries are expected.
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
        // send() may take only part of the bytes, so the loop resumes at sent. The bridge can
        // refuse an oversized line before all of it is read; MSG_NOSIGNAL turns the broken
        // connection into an error return instead of a SIGPIPE that would kill the test run, and
        // the reply is still read below.
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
    // A half close: the bridge sees the end of the input while the reply direction stays open.
    if (close_write) ::shutdown(fd, SHUT_WR);
    QByteArray reply;
    char c = 0;
    // Stops at the first newline or when the peer closes. A line cut short is returned without its
    // newline, which callers can check for.
    while (::recv(fd, &c, 1, 0) == 1) {
        reply.append(c);
        if (c == '\n') break;
    }
    ::close(fd);
    return reply;
}

// The token may be the placeholder "@token@", which refusals_over_socket() fills in once a server
// exists. The trailing newline is what ends a request.
QByteArray request_line(const QString& token, const QString& type, const QString& path, const Json& activate = true) {
    Json request = Json::object();
    request["token"] = to_std(token);
    request["type"] = to_std(type);
    request["draft_path"] = to_std(path);
    request["activate"] = activate;
    return to_json_text(request) + '\n';
}

// A draft file where the desktop accepts one: `@staging@` and `@inbox@` stand for the folders.
QString place_draft(QString path) {
    path.replace("@staging@", capture_staging_dir()).replace("@inbox@", store_radar_inbox_dir());
    if (!path.isEmpty()) test::write_file(path, "{}");
    return path;
}

// A connected socket that has sent `bytes` and stays open.
int open_peer(quint16 port, const QByteArray& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    if (!bytes.isEmpty()) ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    return fd;
}

// The caller owns the returned process, which has only been started, not waited for. The arguments
// follow --forward in the order type, path, activate.
QProcess* run_helper_forward(const QStringList& args) {
    auto* process = new QProcess;
    process->start(test::helper_program(), QStringList{QStringLiteral("--forward")} + args);
    return process;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and pairs each one with the slot
// of the same name ending in _data, whose rows it repeats the test for.
class TestBridge : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and again before each data row. The server's constructor takes no port
    // and already claims one, so the private port has to be set before a server is built.
    void init() { port_ = test::use_private_capture_port(); }
    void runtime_file_written_private_and_removed();
    void killed_writes_of_the_runtime_file_are_swept();
    void data_folder_mode_data();
    void data_folder_mode();
    void second_process_delivers_data();
    void second_process_delivers();
    void refusals_over_socket_data();
    void refusals_over_socket();
    void invalid_runtime_files_are_absent_data();
    void invalid_runtime_files_are_absent();
    void untrusted_runtime_file_beside_the_data_folder_data();
    void untrusted_runtime_file_beside_the_data_folder();
    void stale_runtime_file_fails_fast();
    void stop_keeps_newer_desktops_file();
    void blocking_callback_does_not_delay_client();
    void silent_peer_does_not_block_stop();
    void second_server_on_port_fails();
    void draft_paths_are_confined_data();
    void draft_paths_are_confined();
    void pending_drafts_are_bounded();
    void slow_clients_do_not_keep_real_request_out_data();
    void slow_clients_do_not_keep_real_request_out();
    void trickling_peer_is_cut_at_deadline();
    void refused_line_logs_bounded_text();
    void log_safe_text_data();
    void log_safe_text();

private:
    // The port of the current test or row; raw sockets connect to it and hand-written runtime
    // files name it.
    quint16 port_ = 0;
};

void TestBridge::runtime_file_written_private_and_removed() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    const Json runtime = read_json_file(capture_runtime_path());
    QCOMPARE(runtime.size(), std::size_t(4));
    // The keys are expected in the order they were written. Sorted by name they would begin with
    // pid, so this also checks that Json keeps insertion order.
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
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QVERIFY(runtime_config().has_value());
    server.stop();
    QVERIFY(!QFile::exists(capture_runtime_path()));
    // Every start draws a new token.
    DesktopCaptureServer again([](const QString&, const QString&, bool) {});
    // The second server is never started, so the token is drawn at construction. It is built while
    // the first object still exists, which works only because stop() has already released the
    // port.
    QVERIFY(again.token() != server.token());
}

// A run killed while it wrote its runtime file left the temporary copy beside the data folder:
// the next start removes it, and only what is surely such a leftover of this data folder.
void TestBridge::killed_writes_of_the_runtime_file_are_swept() {
    test::TempDataRoot root;
    const QFileInfo runtime(capture_runtime_path());
    const QDir beside = runtime.dir();
    // Leftovers are named by a dot, the runtime file's own name, a dot, a random part and ".tmp".
    // The name of the runtime file is what ties a leftover to this data folder.
    const QString prefix = QLatin1Char('.') + runtime.fileName() + QLatin1Char('.');
    // Writes JSON that breaks off midway, as a killed write would leave it. With old set, the
    // modification time is moved back one hour, so that age can tell a leftover from a write in
    // progress.
    const auto make = [&](const QString& name, bool old) {
        const QString path = test::write_file(beside.filePath(name), "{\"port\": 1");
        QFile file(path);
        // setFileTime() works only on an open file, and ReadWrite opens it without emptying it.
        if (old && file.open(QIODevice::ReadWrite))
            file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
        return path;
    };
    const QString stale = make(prefix + "0123456789ab.tmp", true);
    // make() takes names relative to the folder beside the data folder, so mid() strips that
    // folder and its slash. With "/t/r" as the folder, 4 + 1 characters go and "/t/r/data/.x.tmp"
    // becomes "data/.x.tmp".
    const QString inside =
        make(QDir(capture_data_dir()).filePath(".capture_runtime.json.a1b2c3d4e5f6.tmp").mid(beside.path().size() + 1),
             true);
    // The name matches but the file is new: another process may be writing it at this moment, so
    // it has to stay.
    const QString being_written = make(prefix + "ba9876543210.tmp", false);
    // Old and well formed, but named after the runtime file of a different data folder.
    const QString other_folder = make(".qimu-capture-runtime-other.json.0123456789ab.tmp", true);
    const QString not_random = make(prefix + "notes.tmp", true);
    const QString target = make("kept.txt", true);
    // The link's name matches and its target is old, so an age read through the link would pass.
    // Both the link and the file it points to must survive.
    const QString link = beside.filePath(prefix + "fedcba987654.tmp");
    QVERIFY(QFile::link(target, link));
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!QFileInfo::exists(inside));
    for (const QString& kept : {being_written, other_folder, not_random, target})
        QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    // exists() would follow the link to its target; isSymLink() looks at the link itself.
    QVERIFY(QFileInfo(link).isSymLink());
    server.stop();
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
    // For -1 the folder is left out, so that the server has to create it.
    if (existing_mode >= 0) {
        QVERIFY(QDir().mkpath(folder));
        // The mode is set explicitly because the one mkpath() gives depends on the umask of the
        // process.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(existing_mode)), 0);
    }
    const QByteArray old = qgetenv("QIMU_DATA_DIR");
    // Points the data folder at the one under test, after the temporary root has set up its own.
    // The old value is kept so that it can be put back.
    qimu::test::put_environment("QIMU_DATA_DIR", QFile::encodeName(folder));
    {
        // The inner scope destroys the server before the variable changes back, so its paths lead
        // to the same folder for its whole life.
        DesktopCaptureServer server([](const QString&, const QString&, bool) {});
        server.start();
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(capture_runtime_path()).constData(), &info), 0);
        // The file is private whatever the folder allows: 0600 even inside a folder of mode 0755.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), expected);
        server.stop();
    }
    qimu::test::put_environment("QIMU_DATA_DIR", old);
}

void TestBridge::second_process_delivers_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    // Text and not a bool, because it travels on the helper's command line as "1" or "0".
    QTest::addColumn<QString>("activate");
    QTest::addColumn<QString>("expected_type");
    QTest::addColumn<QString>("expected_path");
    QTest::addColumn<bool>("expected_activate");
    // A capture without a path arrives as "activate" with an empty path, so the expected type
    // differs from the one sent.
    QTest::newRow("activate") << "capture"
                              << ""
                              << "1"
                              << "activate"
                              << "" << true;
    QTest::newRow("capture") << "capture"
                             << "@staging@/草稿 一/a.json"
                             << "1"
                             << "capture"
                             << "@staging@/草稿 一/a.json" << true;
    // Covers two things at once: the upper-case extension is accepted, and the "0" reaches the
    // callback as false.
    QTest::newRow("capture without activation") << "capture"
                                                << "@staging@/b.JSON"
                                                << "0"
                                                << "capture"
                                                << "@staging@/b.JSON" << false;
    QTest::newRow("store scan") << "store_new_arrival_scan"
                                << "@inbox@/scan-1.json"
                                << "1"
                                << "store_new_arrival_scan"
                                << "@inbox@/scan-1.json" << true;
}

void TestBridge::second_process_delivers() {
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QString, activate);
    test::TempDataRoot root;
    path = place_draft(path);
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    // The child inherits this process's environment. It is given neither port nor token and has to
    // find both through the runtime file.
    std::unique_ptr<QProcess> helper(run_helper_forward({type, path, activate}));
    QVERIFY(helper->waitForFinished(10000));
    QCOMPARE(helper->readAllStandardOutput().trimmed(), QByteArray("delivered"));
    QCOMPARE(helper->exitCode(), 0);
    // "delivered" says only that the bridge has answered. The callback may run a little later, so
    // the count is polled.
    QTRY_COMPARE(received.count(), qsizetype(1));
    server.stop();
    const auto [t, p, a] = received.calls.first();
    QTEST(t, "expected_type");
    QFETCH(QString, expected_path);
    // The expected column still holds the placeholder folder, so only its emptiness is used. The
    // path is compared with the one place_draft() resolved.
    QCOMPARE(p, expected_path.isEmpty() ? QString() : path);
    QTEST(a, "expected_activate");
    if (!path.isEmpty()) {
        const QByteArray log = test::read_file(native_host_log_path());
        QVERIFY(log.isEmpty());  // a desktop-less helper has no log handler: nothing reaches stdout either
    }
}

void TestBridge::refusals_over_socket_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("reply");
    // The rows are built before any server exists, so the real token is not known yet and a
    // placeholder stands in for it.
    const QString token = QStringLiteral("@token@");
    // One "x" and 42 "y" make 43 characters, the length of a real token, so the length alone
    // cannot give the mismatch away.
    QTest::newRow("wrong token") << request_line("x" + QString(42, 'y'), "capture", "/a.json")
                                 << QByteArray("{\"ok\":false,\"error\":\"unauthorized\"}\n");
    QTest::newRow("missing token") << QByteArray("{\"type\":\"activate\"}\n")
                                   << QByteArray("{\"ok\":false,\"error\":\"unauthorized\"}\n");
    QTest::newRow("empty type") << request_line(token, "", "/a.json")
                                << QByteArray(
                                       "{\"ok\": false, \"error\": \"\\u4e0d\\u652f\\u6301\\u7684\\u684c\\u9762\\u6d88"
                                       "\\u606f\\u7c7b\\u578b\\uff1a\\u7a7a\"}\n");
    // A path of blanks counts as no path at all. Unlike an empty one sent through the helper, it
    // is refused and not turned into "activate".
    QTest::newRow("blank draft path") << request_line(token, "capture", "   ")
                                      << QByteArray(
                                             "{\"ok\": false, \"error\": \"capture \\u8bf7\\u6c42\\u7f3a\\u5c11\\u975e"
                                             "\\u7a7a draft_path\"}\n");
    // The word "error" is not a reply but a mark: the test then checks only the form of the
    // answer, since the text of a parse error is not fixed here.
    QTest::newRow("invalid json") << QByteArray("{\"token\": \n") << QByteArray("error");
    // The bytes 0xff and 0xfe never occur in UTF-8, so the line fails before its token can be
    // compared.
    QTest::newRow("invalid utf-8") << QByteArray("{\"token\":\"\xff\xfe\"}\n") << QByteArray("error");
    QTest::newRow("not an object") << QByteArray("[1,2]\n") << QByteArray("error");
    // Ten thousand open brackets have to end in a refusal and must not exhaust the stack of the
    // thread that parses them.
    QTest::newRow("deep nesting") << QByteArray(10000, '[') + "\n" << QByteArray("error");
    // The frame adds 13 bytes to the filling, so the line is 23 bytes longer than
    // MAX_BRIDGE_LINE_BYTES.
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
    // Only the valid request is counted, so the refused line never reached the callback.
    QCOMPARE(received.count(), qsizetype(1));
    // The request carried "/ignored.json" and false. Both are dropped for "activate", which
    // arrives with an empty path and true.
    QCOMPARE(received.calls.first(), std::make_tuple(QString("activate"), QString(), true));
}

void TestBridge::invalid_runtime_files_are_absent_data() {
    QTest::addColumn<QByteArray>("content");
    // The token has the full length, so the port alone makes this file invalid.
    QTest::newRow("other port") << QByteArray("{\"port\": 1, \"token\": \"" + QByteArray(43, 'a') + "\", \"pid\": 1}");
    // Here the port is the right one and the token is too short. The placeholder is needed because
    // init() picks a new port for each row.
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
    // Has to come after start(), which writes a valid file of its own to the same place.
    test::write_file(capture_runtime_path(), content);
    QVERIFY(!runtime_config().has_value());
    // Called without arguments it asks for a plain "activate". The server is still listening, so a
    // request sent in spite of the bad file could be noticed.
    QVERIFY(!forward_to_running());
    server.stop();
    QCOMPARE(received.count(), qsizetype(0));
}

void TestBridge::untrusted_runtime_file_beside_the_data_folder_data() {
    QTest::addColumn<QString>("form");
    // True when the file beside the data folder is used, false when the one inside it is used
    // instead.
    QTest::addColumn<bool>("taken");
    QTest::newRow("private file of the user") << "private" << true;
    QTest::newRow("readable by others, writable by nobody else") << "readable" << true;
    QTest::newRow("link to a valid file") << "link" << false;
    QTest::newRow("group-writable") << "group-writable" << false;
    QTest::newRow("world-writable") << "world-writable" << false;
    QTest::newRow("another user's file") << "other-owner" << false;
    // Opening a pipe for reading waits until something writes to it, so a plain open would hang
    // here instead of falling back.
    QTest::newRow("named pipe") << "fifo" << false;
}

// The file beside the data folder may lie where other users can write (a shared temporary
// folder): only the user's own regular file that nobody else can change is taken, never one
// through a link; otherwise the one inside the data folder is.
void TestBridge::untrusted_runtime_file_beside_the_data_folder() {
    QFETCH(QString, form);
    QFETCH(bool, taken);
    // Only root may change a file's owner, so other users skip this row before anything is set up.
    if (form == "other-owner" && ::geteuid() != 0) QSKIP("only root can give a file to another user here");
    test::TempDataRoot root;
    // The letter fills the whole token and so marks which file a configuration was read from: "i"
    // inside the data folder, "b" beside it.
    const auto runtime = [&](char letter) {
        Json json = Json::object();
        json["port"] = port_;
        json["token"] = std::string(43, letter);
        json["pid"] = 1;
        return json;
    };
    // A valid fallback is in place for every row, so refusing the other file still yields a
    // configuration.
    write_capture_json(capture_runtime_path_in_data_folder(), runtime('i'), true);
    const QString beside = capture_runtime_path();
    const QByteArray beside_path = QFile::encodeName(beside);
    const QByteArray text = to_json_text(runtime('b'));
    if (form == "link") {
        const QString target = QDir(root.path()).filePath("elsewhere.json");
        test::write_file(target, text);
        QVERIFY(QFile::link(target, beside));
    } else if (form == "fifo") {
        QCOMPARE(::mkfifo(beside_path.constData(), 0600), 0);
    } else {
        test::write_file(beside, text);
        // 0620 adds write permission for the group and 0602 for all others. The forms "private"
        // and "other-owner" both get 0600, so in the latter only the owner can be the ground for
        // refusal.
        const mode_t mode = form == "group-writable"   ? 0620
                            : form == "world-writable" ? 0602
                            : form == "readable"       ? 0644
                                                       : 0600;
        // The mode is set after writing, so the umask cannot take away the very bits under test.
        QCOMPARE(::chmod(beside_path.constData(), mode), 0);
        if (form == "other-owner") QCOMPARE(::chown(beside_path.constData(), 65534, 65534), 0);
    }
    const auto config = runtime_config();
    QVERIFY(config.has_value());
    // For the form "link", taken is false and 43 times "i" is expected; for "readable" it is true
    // and 43 times "b".
    QCOMPARE(json_text(*config, "token"), QString(43, QLatin1Char(taken ? 'b' : 'i')));
    // Removes the entry itself: for the link form that is the link, not the file it points to.
    QFile::remove(beside);
}

void TestBridge::stale_runtime_file_fails_fast() {
    test::TempDataRoot root;
    Json runtime = Json::object();
    // No server is built in this test, so the file is well formed but names a port where nobody
    // answers.
    runtime["port"] = port_;
    runtime["token"] = std::string(43, 'z');
    runtime["pid"] = 999999;
    runtime["started_at"] = 1.5;
    write_capture_json(capture_runtime_path(), runtime, true);
    // Nothing listens on the port: the refusal ends the attempt, not its ten minutes. The attempt
    // runs on a thread of its own that the test does not wait for, so that an attempt that misses
    // the refusal fails here with its message instead of holding the run until its time-out.
    auto outcome = std::make_shared<std::promise<bool>>();
    // The detached thread holds its own share of the promise, so the promise stays valid even if
    // the test gives up and returns first.
    std::future<bool> attempt = outcome->get_future();
    std::thread([outcome] {
        outcome->set_value(forward_to_running(QStringLiteral("/x.json"), true, 600.0, QStringLiteral("t1")));
    }).detach();
    // A wait of zero seconds only asks whether the result is there. The macro repeats the question
    // for up to 30 seconds, far less than the 600 the attempt is allowed.
    QTRY_VERIFY2_WITH_TIMEOUT(attempt.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                              "a refused connection did not end the attempt", 30000);
    QVERIFY(!attempt.get());
}

void TestBridge::stop_keeps_newer_desktops_file() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    Json runtime = read_json_file(capture_runtime_path());
    // Port and token stay as the server wrote them. Only the pid differs, and that is enough to
    // make the file someone else's.
    runtime["pid"] = qint64(::getpid()) + 1;
    write_capture_json(capture_runtime_path(), runtime, true);
    server.stop();
    QVERIFY(QFile::exists(capture_runtime_path()));
}

void TestBridge::blocking_callback_does_not_delay_client() {
    test::TempDataRoot root;
    // Set by the test thread and read by the callback's thread, hence atomic. It is declared
    // before the server because the callback refers to it.
    std::atomic<bool> release{false};
    DesktopCaptureServer server([&](const QString&, const QString&, bool) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    server.start();
    // The callback is held until the client has its answer: waiting for it would leave the client
    // without one.
    QVERIFY(forward_to_running(place_draft("@staging@/slow.json"), true, 30.0));
    // The callback is let go before stop(), so that stopping cannot be left waiting for a callback
    // that never ends.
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
    // Gives the bridge time to accept the connection and read the five bytes, so that stop() meets
    // a peer in the middle of a line.
    QTest::qWait(100);
    server.stop();
    // A peer cut at its read deadline is told so before its connection closes; one ended by the
    // stop is closed without a word. So an empty close shows that the stop did not wait for the
    // peer's deadline.
    pollfd peer{fd, POLLIN, 0};
    // poll() also reports a closed connection as readable, so a result of 1 covers a reply as well
    // as a silent close.
    QCOMPARE(::poll(&peer, 1, 10000), 1);
    QByteArray received;
    char buffer[512];
    // Reads until the peer's end (0) or an error (-1), so that any farewell text would be
    // collected.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
    QCOMPARE(received, QByteArray());
    ::close(fd);
}

void TestBridge::second_server_on_port_fails() {
    test::TempDataRoot root;
    // Never started: the port is claimed by the constructor, which is also where the second server
    // fails.
    DesktopCaptureServer first([](const QString&, const QString&, bool) {});
    bool refused = false;
    try {
        DesktopCaptureServer second([](const QString&, const QString&, bool) {});
    } catch (const CaptureError&) {
        refused = true;
    }
    QVERIFY(refused);
}

void TestBridge::draft_paths_are_confined_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    const QString outside = "采集草稿路径不在栖木临时目录中";
    const QString missing = "采集草稿不存在或元数据过大";
    QTest::newRow("outside") << "capture"
                             << "@root@/elsewhere/a.json" << outside;
    QTest::newRow("not json") << "capture"
                              << "@staging@/a.txt" << outside;
    // The text begins with the staging folder, so comparing prefixes would let it pass; the ".."
    // has to be resolved first.
    QTest::newRow("climbs out") << "capture"
                                << "@staging@/../capture_auth.json" << outside;
    // The link lies inside the folder and its target outside, so the place of the target decides.
    QTest::newRow("link out of the folder") << "capture"
                                            << "@staging@/link.json" << outside;
    QTest::newRow("the folder itself") << "capture"
                                       << "@staging@" << outside;
    QTest::newRow("missing") << "capture"
                             << "@staging@/nothing.json" << missing;
    QTest::newRow("too large") << "capture"
                               << "@staging@/big.json" << missing;
    QTest::newRow("relative") << "capture"
                              << "a.json" << outside;
    // The folder depends on the type: the one for captures is wrong for scans. scan.json is never
    // created, so getting the folder message shows that the place is checked before the existence.
    QTest::newRow("scan outside the inbox") << "store_new_arrival_scan"
                                            << "@staging@/scan.json"
                                            << "店铺扫描消息不在栖木隔离收件目录中";
    QTest::newRow("scan missing") << "store_new_arrival_scan"
                                  << "@inbox@/scan-x.json"
                                  << "店铺扫描消息不存在或过大";
}

// The desktop's own rule, applied before anything is handed over.
void TestBridge::draft_paths_are_confined() {
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QString, error);
    test::TempDataRoot root;
    test::write_file(root.file("elsewhere/a.json"), "{}");
    test::write_file(capture_auth_path(), "{}");
    test::write_file(QDir(capture_staging_dir()).filePath("a.txt"), "{}");
    // 1048577 bytes is 1 MiB plus one.
    test::write_file(QDir(capture_staging_dir()).filePath("big.json"), QByteArray(1048577, ' '));
    QFile::link(root.file("elsewhere/a.json"), QDir(capture_staging_dir()).filePath("link.json"));
    // The inbox itself exists, so the row "scan missing" lacks only the file.
    QDir().mkpath(store_radar_inbox_dir());
    path.replace("@root@", root.path())
        .replace("@staging@", capture_staging_dir())
        .replace("@inbox@", store_radar_inbox_dir());
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    // The token is valid, so the refusal can only come from the path.
    const QByteArray answer = exchange(port_, request_line(server.token(), type, path));
    const Json reply = parse_json(answer);
    QCOMPARE(reply["ok"].get<bool>(), false);
    QCOMPARE(json_text(reply, "error"), error);
    server.stop();
    QCOMPARE(received.count(), qsizetype(0));
    // A refused draft must not take up one of the limited places.
    QCOMPARE(server.pending_draft_count(), 0);
}

void TestBridge::pending_drafts_are_bounded() {
    test::TempDataRoot root;
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    QStringList drafts;
    for (int i = 0; i < MAX_PENDING_DESKTOP_DRAFTS; ++i) {
        drafts << place_draft(QStringLiteral("@staging@/%1.json").arg(i));
        // Each draft has a file of its own, which stays on disk and so keeps its place taken.
        QVERIFY(forward_to_running(drafts.last()));
    }
    QCOMPARE(server.pending_draft_count(), MAX_PENDING_DESKTOP_DRAFTS);
    // A draft handed over before passes again (a loading capture turning ready), without counting twice.
    QVERIFY(forward_to_running(drafts.first()));
    // Another spelling of the first draft's path. It adds nothing to the count, so drafts are told
    // apart by the resolved path and not by the text sent.
    QVERIFY(forward_to_running(capture_staging_dir() + "/./0.json"));
    QCOMPARE(server.pending_draft_count(), MAX_PENDING_DESKTOP_DRAFTS);
    // A new one past the bound is refused with a reason.
    const QString extra = place_draft("@staging@/extra.json");
    // The outcome tells a refusal with a reason apart from a mere failure to deliver, which the
    // plain bool result cannot do.
    const ForwardOutcome refused = forward_to_running_outcome(extra);
    QVERIFY(!refused.delivered);
    QVERIFY(refused.refused);
    QCOMPARE(refused.refusal, QString("待处理的网页采集任务过多，请先在栖木中保存或取消已有任务"));
    // The window ends a capture by deleting its draft: the place is free again.
    QVERIFY(QFile::remove(drafts.at(5)));
    // The same draft that was refused above now passes, so the refusal left no mark on it. One
    // draft is gone and one is new, which keeps the count at the bound.
    QVERIFY(forward_to_running(extra));
    QCOMPARE(server.pending_draft_count(), MAX_PENDING_DESKTOP_DRAFTS);
    // "activate" carries no draft and is never counted.
    QVERIFY(forward_to_running());
    server.stop();
    // The four beyond the bound are the two repeats, the extra draft once accepted and the
    // "activate". The refused attempt is not among them.
    QCOMPARE(received.count(), qsizetype(MAX_PENDING_DESKTOP_DRAFTS + 4));
}

void TestBridge::slow_clients_do_not_keep_real_request_out_data() {
    QTest::addColumn<int>("peers");
    QTest::newRow("16 slow peers") << 16;
    // Twice the number of places, so the bridge has to give up waiting peers to let the real
    // client in.
    QTest::newRow("more slow peers than places") << MAX_BRIDGE_CONNECTIONS * 2;
}

// Peers that connect and trickle a line they never finish do not keep a real client out: it is
// served at once, long before any of them reaches its deadline.
void TestBridge::slow_clients_do_not_keep_real_request_out() {
    QFETCH(int, peers);
    test::TempDataRoot root;
    Received received;
    DesktopCaptureServer server([&](const QString& t, const QString& p, bool a) { received.add(t, p, a); });
    server.start();
    std::vector<int> slow;
    for (int i = 0; i < peers; ++i) {
        const int fd = open_peer(port_, "{\"to");
        QVERIFY(fd >= 0);
        slow.push_back(fd);
    }
    QTest::qWait(50);
    // One more byte makes the line {"tok, still unfinished. MSG_NOSIGNAL matters here because the
    // bridge may have closed some of these peers already.
    for (int fd : slow) ::send(fd, "k", 1, MSG_NOSIGNAL);
    const QString draft = place_draft("@staging@/real.json");
    QVERIFY(forward_to_running(draft, true, 30.0));
    // Served while the slow peers still wait for their deadline: none of them was cut off with the
    // read time-out first (a peer closed for want of places reads as an end, not as a reply).
    int answered = 0;
    for (int fd : slow) {
        char byte = 0;
        // MSG_DONTWAIT gives -1 at once for a peer that is still waiting, and a closed one gives
        // 0. Only a real reply is above zero and counted.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++answered;
    }
    QCOMPARE(answered, 0);
    QTRY_COMPARE(received.count(), qsizetype(1));
    for (int fd : slow) ::close(fd);
    server.stop();
}

void TestBridge::trickling_peer_is_cut_at_deadline() {
    test::TempDataRoot root;
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    const int fd = open_peer(port_, "{");
    QVERIFY(fd >= 0);
    // A byte every 300 ms would renew a per-read time-out for ever; the whole line has one deadline.
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    // If each byte did renew the time limit, this bound would end the loop and the check for a
    // full line below would fail instead of the test hanging.
    while (timer.elapsed() < 6 * BRIDGE_REQUEST_DEADLINE_MS) {
        pollfd p{fd, POLLIN, 0};
        // The wait for a reply also sets the pace: when nothing arrives within 300 ms, another
        // blank is sent.
        if (::poll(&p, 1, 300) == 1) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, n);
            if (reply.endsWith('\n')) break;
        }
        ::send(fd, " ", 1, MSG_NOSIGNAL);
    }
    ::close(fd);
    server.stop();
    QVERIFY2(reply.endsWith('\n'), "the trickling peer was never cut off");
    QCOMPARE(json_text(parse_json(reply), "error"), QString("桌面请求读取超时"));
}

// What a peer without the token sends reaches the log bounded and escaped, never whole.
void TestBridge::refused_line_logs_bounded_text() {
    test::TempDataRoot root;
    reset_logging();
    // Sends the log to a file under the temporary root, after the reset has cleared any logging
    // set up earlier.
    const QString log_path = configure_logging(root.file("logs"));
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    const QByteArray token = server.token().toUtf8();
    const QByteArray lines[] = {
        // A 60 KB string that does not end: the parser's message quotes what it read.
        "{\"token\":\"" + QByteArray(60000, 'A') + "\n",
        // The real token inside a line that fails to parse.
        "{\"token\":\"" + token + "\",\"type\":\"capture\",\"draft_path\":\"\x01\"}\n",
        // Control characters and a forged second log line.
        QByteArray("{\"type\":\"\\u0000\\r\\n2026-01-01 00:00:00,000 CRITICAL qimu forged\",") + "\x7f\n",
    };
    // The second line holds the real token and is refused all the same, because it fails to parse
    // before the token can count.
    for (const QByteArray& line : lines) QVERIFY(exchange(port_, line).startsWith("{\"ok\": false"));
    server.stop();
    const QByteArray log = test::read_file(log_path);
    // The log is already in memory, so logging is detached before the checks; a failed check
    // returns at once and would leave it tied to the temporary folder.
    reset_logging();
    // Three entries have to fit in less than 3000 bytes, although the first line alone was over
    // 60000.
    QVERIFY2(log.size() < 3000, qPrintable(QString::number(log.size())));
    QVERIFY(!log.contains(token));
    // Shorter runs may appear, since a bounded quote of the input is allowed.
    QVERIFY(!log.contains(QByteArray(41, 'A')));
    QVERIFY(!log.contains("\nforged") && !log.contains("\n2026-01-01 00:00:00,000 CRITICAL"));
    QVERIFY(!log.contains('\x01') && !log.contains('\x7f') && !log.contains('\0'));
    // One entry for each refused line: shortening the text must not drop the entry.
    QCOMPARE(log.count("Rejected capture bridge request"), 3);
}

void TestBridge::log_safe_text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "请求缺少 draft_path" << 200 << "请求缺少 draft_path";
    // The newline becomes \x0a and the backslash is doubled, so an escape in the log cannot be
    // confused with the same characters sent as text.
    QTest::newRow("controls") << QString("a\nb\r\x01\\c") << 200 << "a\\x0ab\\x0d\\x01\\\\c";
    QTest::newRow("nul") << QString(QChar(0)) + "x" << 200 << "\\x00x";
    QTest::newRow("bidi override") << QString("a") + QChar(0x202e) + "b" << 200 << "a\\u202eb";
    // Only the run of 43 is replaced by its length; the text around it stays readable.
    QTest::newRow("token run") << "t=" + QString(43, 'k') + "!" << 200 << "t=[43 characters elided]!";
    // A run of 32 stays below whatever counts as a token, so such ids can still be found in the
    // log.
    QTest::newRow("capture id kept") << QString(32, 'f') << 200 << QString(32, 'f');
    // The text has 10 + 1 + 300 + 1 = 312 characters. The first 12 are kept, which takes in one
    // blank, and the remaining 300 are reported.
    QTest::newRow("cut") << QString(10, 'x') + "。" + QString(300, ' ') + "." << 12
                         << QString(10, 'x') + "。 …(300 more characters)";
    // Each emoji takes two QChars. Counting code points keeps two whole emoji and reports one
    // more, where counting QChars would keep one and report four.
    QTest::newRow("emoji counts once") << QString::fromUtf8("\U0001F45C\U0001F45C\U0001F45C") << 2
                                       << QString::fromUtf8("\U0001F45C\U0001F45C…(1 more characters)");
}

void TestBridge::log_safe_text() {
    QFETCH(QString, text);
    QFETCH(int, max);
    QTEST(qimu::log_safe_text(text, max), "expected");
}

// Runs without a display, as it sets up only a QCoreApplication. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
