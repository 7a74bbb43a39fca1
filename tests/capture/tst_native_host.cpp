/*
 * Runs the native messaging host as a separate process for each request and checks its exit code,
 * its framed reply, its log and the files it leaves behind. A request is built by request_of,
 * framed by frame_json and sent by run_host, which hands back a HostRun. Tests work in their own
 * TempDataRoot. The desktop is either played inside the test by DesktopCaptureServer or absent,
 * and then a start shows up as a line read by desktop_starts. Captures in several steps carry the
 * capture_id from one reply into the next request, because no host process outlives its request.
 */
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTest>

#include "capture/capture_drafts.h"
#include "capture/native_messaging_host.h"
#include "capture_test_util.h"
#include "platform/process_linux.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Stored by write_token and sent by request_of, so a test can begin with an accepted token without
// a hello first.
const QString TOKEN = QStringLiteral("tok_") + QString(40, 'k');

// Puts the length of the body, not counting the prefix itself, in front with the least significant
// byte first: a body of 300 bytes gets 2c 01 00 00.
QByteArray frame(const QByteArray& body) {
    const quint32 n = static_cast<quint32>(body.size());
    QByteArray out;
    out.append(char(n & 0xff))
        .append(char((n >> 8) & 0xff))
        .append(char((n >> 16) & 0xff))
        .append(char((n >> 24) & 0xff));
    return out + body;
}

QByteArray frame_json(const Json& request) { return frame(to_json_text(request)); }

// Gives a request that passes the identity checks; callers add fields to it or spoil one. Without
// the token it serves hello, which is sent before the extension has one.
Json request_of(const QString& type, bool with_token = true) {
    Json r = Json::object();
    r["type"] = to_std(type);
    r["extension_id"] = to_std(configured_extension_id());
    if (with_token) r["token"] = to_std(TOKEN);
    return r;
}

// The defaults describe a run that never started or was killed: -1 matches neither of the exit
// codes the tests expect, and a null reply fails their checks on it.
struct HostRun {
    int exit_code = -1;
    Json reply;
    QByteArray raw;
    qint64 peak_rss_kb = -1;  // the host process's own peak
};

// Runs the host as the browser does: a new process, one framed request on stdin, one framed
// reply on stdout. `keep_open` leaves stdin open after the bytes, as a browser that has not
// sent everything yet would.
HostRun run_host(const QByteArray& stdin_bytes, const QStringList& args = {QStringLiteral("--native-messaging")},
                 bool keep_open = false) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The figure is looked for on stderr below, because stdout may hold nothing but the reply
    // frame.
    environment.insert("QIMU_TEST_REPORT_PEAK_RSS", "1");
    process.setProcessEnvironment(environment);
    process.start(test::helper_program(), args);
    if (!process.waitForStarted(5000)) return {};
    process.write(stdin_bytes);
    // Closing the channel gives the host an end of file after the bytes. When it stays open, the
    // host has to end its wait by itself.
    if (!keep_open) process.closeWriteChannel();
    // A host that hangs is killed after 60 seconds and reported through the default result, so the
    // calling test fails instead of blocking the whole run.
    if (!process.waitForFinished(60000)) {
        test::kill_and_wait(process);
        return {};
    }
    HostRun run;
    run.exit_code = process.exitCode();
    const QByteArray errors = process.readAllStandardError();
    const qsizetype at = errors.indexOf("peak_rss_kb=");
    // 12 is the length of "peak_rss_kb=". Text that is not a number turns into 0, which fails the
    // check for a positive peak just as a missing report (-1) does.
    if (at >= 0) run.peak_rss_kb = errors.mid(at + 12).trimmed().toLongLong();
    run.raw = process.readAllStandardOutput();
    if (run.raw.size() >= 4) {
        // The quint8 casts stop bytes above 0x7f from being sign-extended, and the last byte is
        // widened to quint32 because shifting it by 24 could overflow an int.
        const quint32 n = quint8(run.raw[0]) | (quint8(run.raw[1]) << 8) | (quint8(run.raw[2]) << 16) |
                          (quint32(quint8(run.raw[3])) << 24);
        // The sizes must agree exactly: a prefix of 20 needs 24 bytes in all. A stray print before
        // or after the frame therefore leaves the reply null and the test fails.
        if (run.raw.size() == qsizetype(n) + 4) run.reply = parse_json(run.raw.mid(4));
    }
    return run;
}

QByteArray png_bytes() {
    QImage image(5, 4, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Bitwise CRC-32 as PNG chunks need it, low bit first, starting from all ones and inverted at the
// end. The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
// polynomial is applied without a branch.
quint32 crc32_of(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Builds one PNG chunk. The length counts the data alone while the checksum covers type and data,
// so an empty IEND has length 0 and takes 12 bytes.
QByteArray png_chunk(const QByteArray& type, const QByteArray& data) {
    QByteArray out;
    const quint32 n = quint32(data.size());
    // PNG stores numbers with the most significant byte first, the opposite of the order in
    // frame().
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    const QByteArray body = type + data;
    const quint32 crc = crc32_of(body);
    out.append(body).append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return out;
}

// A whole, well-formed PNG that claims 23000 × 23000 pixels (2 GiB once decoded).
QByteArray huge_png_header() {
    QByteArray ihdr;
    for (const quint32 side : {23000u, 23000u})
        ihdr.append(char(side >> 24)).append(char(side >> 16)).append(char(side >> 8)).append(char(side));
    // Bit depth 8, colour type 2 (RGB), then zeros for compression, filter and interlace. With the
    // two sides this makes the 13 bytes an IHDR must have.
    ihdr.append(char(8)).append(char(2)).append(char(0)).append(char(0)).append(char(0));
    // qCompress puts a four-byte size in front of the zlib stream. PNG has no such field, so
    // mid(4) drops it.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", qCompress(QByteArray(4096, '\0')).mid(4)) + png_chunk("IEND", {});
}

QByteArray jpeg_bytes() {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Stands in for an earlier hello by storing TOKEN where the host looks for it.
void write_token() {
    Json auth = Json::object();
    auth["token"] = to_std(TOKEN);
    auth["created_at"] = "2026-01-01T00:00:00+0000";
    write_capture_json(capture_auth_path(), auth, true);
}

// Hidden files count because the temporary image names begin with a dot, and sorting by name lets
// lists taken before and after a run be compared directly.
QStringList staging_files() {
    return QDir(capture_staging_dir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Each line is one start and holds the path the started program was given. An empty list is what
// the tests take as proof that no desktop was started.
QStringList desktop_starts() {
    const QByteArray text = test::read_file(QDir(capture_data_dir()).filePath("fake_desktop_starts.txt"));
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

// This scan is accepted as it stands when a desktop is running, so a test that adds one forbidden
// key knows the refusal comes from that key.
Json valid_scan() {
    Json scan = Json::object();
    scan["platform"] = "tmall";
    scan["source_page_url"] = "https://x.tmall.com/shop";
    Json product = Json::object();
    product["product_id"] = "9";
    product["item_url"] = "https://detail.tmall.com/item.htm?id=9";
    scan["products"] = Json::array({product});
    return scan;
}

}  // namespace

class TestNativeHost : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so the port is
    // set up anew for them.
    void init() { test::use_private_capture_port(); }
    void refusals_data();
    void refusals();
    void hello_creates_token_once();
    void cold_start_launches_one_desktop();
    void dead_launched_desktop_is_not_trusted();
    void capture_relays_desktop_result();
    void scan_reaches_inbox_only_with_desktop();
    void refused_capture_leaves_nothing_data();
    void refused_capture_leaves_nothing();
    void refused_completion_fails_the_draft_data();
    void refused_completion_fails_the_draft();
    void planted_link_at_part_name_is_not_followed();
    void short_frame_ends_with_framing_error_data();
    void short_frame_ends_with_framing_error();
    void desktop_refusal_starts_no_second_desktop();
    void leftovers_removed_only_without_desktop();
    void outside_text_reaches_log_bounded();
};

// The rows roughly follow the unpacking of a request: length, body, encoding, JSON, identity,
// token, fields. A row is kept good up to the step it tests, so that the message tells which step
// refused it.
void TestNativeHost::refusals_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    const QStringList plain{QStringLiteral("--native-messaging")};
    // No draft exists yet when the rows are built. refusals() puts the real id in place of this
    // marker.
    const QString draft_marker = QStringLiteral("@draft@");
    QTest::newRow("no request") << QByteArray() << plain << "未收到浏览器请求";
    // Two of the four length bytes followed by end of file get the same answer as no input at all.
    QTest::newRow("short length") << QByteArray("\x01\x00", 2) << plain << "未收到浏览器请求";
    // The explicit size 6 is needed because a QByteArray made from a plain C string would end at
    // the first zero byte.
    QTest::newRow("zero length") << QByteArray("\x00\x00\x00\x00{}", 6) << plain << "浏览器消息大小超出限制";
    // Read least significant byte first this is 0x02400001, 36 MiB plus one byte. No body follows,
    // so the refusal has to rest on the length alone.
    QTest::newRow("length over cap") << QByteArray("\x01\x00\x40\x02", 4) << plain << "浏览器消息大小超出限制";
    // The body has 16 bytes. left(10) keeps the prefix that announces them and only six of the
    // bytes themselves.
    QTest::newRow("truncated") << frame("{\"type\":\"hello\"}").left(10) << plain << "浏览器消息不完整";
    // 0xc3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
    QTest::newRow("invalid utf-8") << frame("{\"type\":\"\xc3\x28\"}") << plain << "浏览器消息不是有效的 UTF-8 文本";
    QTest::newRow("invalid json") << frame("{\"type\":") << plain << "浏览器消息不是有效的 JSON：";
    // The brackets balance, so depth is the only thing to object to. It must end in an ordinary
    // JSON error and not in a crash from deep recursion.
    QTest::newRow("absurd nesting") << frame(QByteArray(5000, '[') + QByteArray(5000, ']')) << plain
                                    << "浏览器消息不是有效的 JSON：";
    QTest::newRow("not an object") << frame("[\"hello\"]") << plain << "浏览器消息必须是 JSON 对象";
    Json no_id = request_of("hello", false);
    no_id.erase("extension_id");
    QTest::newRow("missing extension id") << frame_json(no_id) << plain << "扩展身份验证失败";
    // The body carries the right extension id and only the origin on the command line differs, so
    // a matching field cannot make up for a foreign caller.
    QTest::newRow("other caller origin") << frame_json(request_of("hello", false))
                                         << QStringList{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}
                                         << "扩展身份验证失败";
    QTest::newRow("unknown type") << frame_json(request_of("launch")) << plain << "不支持的请求类型";
    Json wrong = request_of("capture_begin");
    // 43 characters is also the length of a token made by hello, so this one is wrong in content
    // and not in size.
    wrong["token"] = std::string(43, 'w');
    QTest::newRow("wrong token") << frame_json(wrong) << plain << "身份验证令牌无效，请在扩展设置中重新连接";
    Json token_number = request_of("capture_begin");
    // A number where text is expected must give the usual token refusal, not a failure of type
    // conversion.
    token_number["token"] = 5;
    QTest::newRow("token of wrong type") << frame_json(token_number) << plain
                                         << "身份验证令牌无效，请在扩展设置中重新连接";
    Json metadata_list = request_of("capture_begin");
    metadata_list["metadata"] = Json::array();
    QTest::newRow("metadata of wrong type") << frame_json(metadata_list) << plain << "请求字段 metadata 必须是对象";
    Json bad_id = request_of("capture_complete");
    bad_id["capture_id"] = "xyz";
    QTest::newRow("bad capture id") << frame_json(bad_id) << plain << "采集任务编号无效";
    // Token, image and type are all acceptable here, which leaves the state of the draft as the
    // reason for refusal. refusals() sets that state beforehand.
    Json repeated = request_of("capture_complete");
    repeated["capture_id"] = to_std(draft_marker);
    repeated["image_base64"] = png_bytes().toBase64().toStdString();
    repeated["mime_type"] = "image/png";
    QTest::newRow("draft not loading") << frame_json(repeated) << plain << "采集任务状态无效";
    Json scan = request_of("store_new_arrival_scan");
    scan["scan_result"] = valid_scan();
    scan["scan_result"]["cookies"] = "a=b";
    QTest::newRow("scan with cookies") << frame_json(scan) << plain << "店铺扫描结果包含禁止字段";
}

void TestNativeHost::refusals() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    test::TempDataRoot root;
    write_token();
    // A draft exists for each row, even those that never name it, to show that a refused request
    // leaves other captures alone.
    const QString draft = new_pending_capture_draft(Json::object());
    // Takes this row's draft out of its loading state before the snapshot below, so the comparison
    // at the end covers only what the host does.
    if (QByteArray(QTest::currentDataTag()) == "draft not loading") {
        Json failure = Json::object();
        failure["capture_id"] = to_std(QFileInfo(draft).completeBaseName());
        fail_pending_capture(failure);
    }
    const QByteArray draft_before = test::read_file(draft);
    input.replace("@draft@", QFileInfo(draft).completeBaseName().toUtf8());
    // Only the row that held the marker contains the id now, so the deliberately broken frames of
    // the other rows stay as they are.
    if (input.contains(QFileInfo(draft).completeBaseName().toUtf8())) {
        // The replacement changed the body's length: frame it again.
        input = frame(input.mid(4));
    }
    const QStringList before = staging_files();
    const HostRun run = run_host(input, args);
    QCOMPARE(run.exit_code, 1);
    QVERIFY2(run.reply.is_object(), run.raw.constData());
    QCOMPARE(run.reply["ok"].get<bool>(), false);
    const QString error = json_text(run.reply, "error");
    // Only the start is compared, because some messages go on with details of the error after the
    // colon.
    QVERIFY2(error.startsWith(message), qPrintable(error));
    QCOMPARE(staging_files(), before);
    QCOMPARE(test::read_file(draft), draft_before);
    // The inbox may not have been created at all, which is as good as an empty one.
    QVERIFY(!QDir(store_radar_inbox_dir()).exists() || QDir(store_radar_inbox_dir()).isEmpty());
    QVERIFY(desktop_starts().isEmpty());
    QVERIFY(test::read_file(native_host_log_path()).contains("result success=false reason="));
}

// The first hello creates the token and the second, from a new process, must return the same one;
// otherwise an extension that is already connected would lose its access.
void TestNativeHost::hello_creates_token_once() {
    test::TempDataRoot root;
    const HostRun first = run_host(frame_json(request_of("hello", false)));
    QCOMPARE(first.exit_code, 0);
    QCOMPARE(json_text(first.reply, "app"), QString("栖木"));
    const QString token = json_text(first.reply, "token");
    QCOMPARE(token.size(), 43);
    QCOMPARE(json_text(read_json_file(capture_auth_path()), "token"), token);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(capture_auth_path()).constData(), &info), 0);
    // The mask keeps only the permission bits. The file holds the token, so nobody but its owner
    // may read or write it.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    // The origin the browser passes is accepted when it is the configured one.
    const HostRun again =
        run_host(frame_json(request_of("hello", false)), {"chrome-extension://" + configured_extension_id()});
    QCOMPARE(json_text(again.reply, "token"), token);
    const QByteArray log = test::read_file(native_host_log_path());
    QVERIFY(log.contains("qimu.native_host startup version=test extension_id="));
    QVERIFY(log.contains("result type=hello success=true"));
    // The log records that hello succeeded but must not give away the token that was sent.
    QVERIFY(!log.contains(token.toUtf8()));
}

void TestNativeHost::cold_start_launches_one_desktop() {
    test::TempDataRoot root;
    write_token();
    // run_host copies the environment of this process, so the value reaches the host. The second
    // run below needs the started desktop to be still alive.
    qimu::test::put_environment("QIMU_TEST_FAKE_DESKTOP_MS", "8000");
    Json begin = request_of("capture_begin");
    begin["filename"] = "bag.png";
    const HostRun run = run_host(frame_json(begin));
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(json_text(run.reply, "status"), QString("capture_started"));
    const QString id = json_text(run.reply, "capture_id");
    QVERIFY(run.reply["host_received_ms"].is_number_integer());
    // The desktop runs detached and may write its line after the host has already answered and
    // exited, hence the retrying comparison.
    QTRY_COMPARE(desktop_starts().size(), 1);
    QCOMPARE(desktop_starts().first(), capture_draft_path(id));
    const Json draft = read_json_file(capture_draft_path(id));
    // The draft is where the next host process, which shares no memory with this one, learns that
    // a desktop has been started.
    QVERIFY(draft["desktop_launch_pid"].get<qint64>() > 0);

    // The started desktop is still coming up: the failure report is left to it.
    Json failed = request_of("capture_failed");
    failed["capture_id"] = to_std(id);
    const HostRun second = run_host(frame_json(failed));
    QCOMPARE(second.exit_code, 0);
    QCOMPARE(json_text(second.reply, "status"), QString("capture_failed"));
    // A second start here would leave the user with two desktops for one capture.
    QCOMPARE(desktop_starts().size(), 1);
    QVERIFY(test::read_file(native_host_log_path()).contains("desktop_delivery result=cold_start_pending state=error"));
    qimu::test::remove_environment("QIMU_TEST_FAKE_DESKTOP_MS");
}

void TestNativeHost::dead_launched_desktop_is_not_trusted() {
    test::TempDataRoot root;
    write_token();
    // A desktop once started for this capture that died before opening it.
    const qint64 dead = platform::spawn_detached("/bin/true", {});
    // The process must be gone before the host looks at its pid, or the draft would seem to have a
    // desktop still coming up.
    QVERIFY(platform::make_process_launcher()->wait_for_exit(dead, 10000));
    const QString path = new_pending_capture_draft(Json::object());
    Json draft = read_json_file(path);
    // Gives the draft the pid that a cold start would have recorded, but of a process that has
    // ended.
    draft["desktop_launch_pid"] = dead;
    write_capture_json(path, draft);
    Json failed = request_of("capture_failed");
    failed["capture_id"] = to_std(QFileInfo(path).completeBaseName());
    const HostRun run = run_host(frame_json(failed));
    QCOMPARE(run.exit_code, 0);
    QTRY_COMPARE(desktop_starts().size(), 1);
    // The new pid has to replace the dead one, so that a later request judges the desktop that was
    // really started.
    QVERIFY(read_json_file(path)["desktop_launch_pid"].get<qint64>() != dead);
    QVERIFY(test::read_file(native_host_log_path()).contains("desktop_delivery result=auto_started state=error"));
}

void TestNativeHost::capture_relays_desktop_result() {
    test::TempDataRoot root;
    write_token();
    // The mutex guards what the server's callback and the test both touch.
    std::mutex mutex;
    QStringList seen_states;
    // Plays the desktop: it notes the state of the draft at each delivery and, once the image is
    // ready, writes a result to the path named in the draft. The host waits for that file and
    // relays it.
    DesktopCaptureServer server([&](const QString& type, const QString& path, bool) {
        if (type != QLatin1String("capture")) return;
        const Json draft = read_json_file(path);
        std::lock_guard lock(mutex);
        seen_states << json_text(draft, "state");
        if (json_text(draft, "state") == QLatin1String("ready")) {
            Json result = Json::object();
            result["status"] = "saved";
            result["asset_id"] = 17;
            result["folder_name"] = "灵感";
            write_capture_json(json_text(draft, "result_path"), result);
        }
    });
    server.start();
    Json begin = request_of("capture_begin");
    begin["trace_id"] = "trace-xyz";
    const HostRun started = run_host(frame_json(begin));
    QCOMPARE(started.exit_code, 0);
    const QString id = json_text(started.reply, "capture_id");
    Json complete = request_of("capture_complete");
    complete["capture_id"] = to_std(id);
    complete["image_base64"] = png_bytes().toBase64().toStdString();
    complete["mime_type"] = "image/png";
    complete["filename"] = "bag.png";
    const HostRun done = run_host(frame_json(complete));
    server.stop();
    QCOMPARE(done.exit_code, 0);
    // Comparing the text and not the parsed object also fixes the order of the keys, with ok
    // first, and the Chinese characters being sent unescaped.
    QCOMPARE(QString::fromUtf8(to_json_text(done.reply)),
             QString(R"({"ok": true, "status": "saved", "asset_id": 17, "folder_name": "灵感"})"));
    {
        std::lock_guard lock(mutex);
        QCOMPARE(seen_states, QStringList({"loading", "ready"}));
    }
    // The result file is gone once it has been relayed, while the image stays in the staging
    // folder under the capture id and its file name.
    QVERIFY(!QFile::exists(capture_result_path(id)));
    QVERIFY(QFile::exists(QDir(capture_staging_dir()).filePath(id + "-bag.png")));
    QVERIFY(desktop_starts().isEmpty());
    const QByteArray log = test::read_file(native_host_log_path());
    // The trace id was sent with capture_begin only; capture_complete did not repeat it.
    QVERIFY(log.contains("capture_trace id=trace-xyz stage=T4_desktop_connect"));
    QVERIFY(log.contains("desktop_delivery result=forwarded"));
    QVERIFY(log.contains("result type=capture success=true status=saved"));
}

void TestNativeHost::scan_reaches_inbox_only_with_desktop() {
    test::TempDataRoot root;
    write_token();
    Json scan = request_of("store_new_arrival_scan");
    scan["scan_result"] = valid_scan();
    // With no server running the scan is refused and no desktop is started, unlike a capture,
    // which starts one when it finds none.
    const HostRun refused = run_host(frame_json(scan));
    QCOMPARE(refused.exit_code, 1);
    QCOMPARE(json_text(refused.reply, "error"), QString("请先打开栖木，再手动检查当前店铺页面。"));
    QVERIFY(QDir(store_radar_inbox_dir()).isEmpty());
    QVERIFY(desktop_starts().isEmpty());

    QString delivered_path;
    std::mutex mutex;
    DesktopCaptureServer server([&](const QString& type, const QString& path, bool) {
        std::lock_guard lock(mutex);
        if (type == QLatin1String("store_new_arrival_scan")) delivered_path = path;
    });
    server.start();
    // The same request is sent again unchanged, so the running desktop is the only difference
    // between refusal and delivery.
    const HostRun accepted = run_host(frame_json(scan));
    server.stop();
    QCOMPARE(accepted.exit_code, 0);
    QCOMPARE(json_text(accepted.reply, "status"), QString("store_scan_delivered"));
    std::lock_guard lock(mutex);
    QVERIFY(QFile::exists(delivered_path));
    // The desktop is told the path of a file that already lies in the inbox.
    QCOMPARE(QFileInfo(delivered_path).absolutePath(), QDir(store_radar_inbox_dir()).absolutePath());
}

void TestNativeHost::refused_capture_leaves_nothing_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("message");
    const QString unreadable = "图片内容无法读取：";
    // Declared as PNG but SVG by content. Following its link would make the host open its own
    // stdout, the channel that carries the reply.
    QTest::newRow("svg sent as png, reading the host's own stdout")
        << QByteArray(
               "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
               "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"9\" height=\"9\">"
               "<image xlink:href=\"/proc/self/fd/1\" width=\"9\" height=\"9\"/></svg>")
        << "image/png" << unreadable;
    QTest::newRow("png header of 23000 x 23000") << huge_png_header() << "image/png" << unreadable;
    // This row keeps only the first 156 bytes. The next one loses just the last 40, the end marker
    // among them, so both ends of a partial download are covered.
    QTest::newRow("jpeg cut at 156 bytes") << jpeg_bytes().left(156) << "image/jpeg" << unreadable;
    QTest::newRow("jpeg cut inside its scan") << jpeg_bytes().chopped(40) << "image/jpeg" << unreadable;
    // An empty image tells refused_capture_leaves_nothing to send text that is not Base64 in its
    // place.
    QTest::newRow("bad base64") << QByteArray() << "image/png"
                                << "图片数据不是有效的 Base64";
    QTest::newRow("wrong type") << png_bytes() << "text/html"
                                << "不支持的图片类型：text/html";
    // Image and type are good here; the test adds the faulty metadata when it sees this row's
    // name.
    QTest::newRow("bad metadata") << png_bytes() << "image/png"
                                  << "图片原始尺寸不是整数：";
}

// A refused one-message capture is answered with the reason, leaves nothing in the staging
// folder, and a crafted image is turned away before any decode (the host stays small).
void TestNativeHost::refused_capture_leaves_nothing() {
    QFETCH(QByteArray, image);
    QFETCH(QString, mime);
    QFETCH(QString, message);
    test::TempDataRoot root;
    write_token();
    Json capture = request_of("capture");
    // Four characters are a proper Base64 length, but "@" is not in its alphabet, so the content
    // is what gets refused.
    capture["image_base64"] = image.isEmpty() ? std::string("@@@@") : image.toBase64().toStdString();
    capture["mime_type"] = to_std(mime);
    capture["filename"] = "bag.png";
    if (QByteArray(QTest::currentDataTag()) == "bad metadata")
        capture["metadata"] = parse_json("{\"original_width\": \"x\"}");
    const HostRun run = run_host(frame_json(capture));
    QCOMPARE(run.exit_code, 1);
    const QString error = json_text(run.reply, "error");
    QVERIFY2(error.startsWith(message), qPrintable(error));
    // A one-message capture has no draft from an earlier step, so the folder must be completely
    // empty and not merely unchanged.
    QCOMPARE(staging_files(), QStringList());
    QVERIFY(desktop_starts().isEmpty());
    // The limit is 200 MiB. Decoding 23000 x 23000 pixels at four bytes each would take 2116000000
    // bytes and go far beyond it. The lower bound catches a run that reported no peak.
    QVERIFY2(run.peak_rss_kb > 0 && run.peak_rss_kb < 200 * 1024, qPrintable(QString::number(run.peak_rss_kb)));
}

// The first column holds the Base64 text and not the image, so that a row can supply text which
// does not decode.
void TestNativeHost::refused_completion_fails_the_draft_data() {
    QTest::addColumn<QByteArray>("base64");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("message");
    QTest::newRow("invalid base64") << QByteArray("not base64!") << "image/png"
                                    << "图片数据不是有效的 Base64";
    // The Base64 is valid and the bytes begin with a real GIF signature, so the refusal has to
    // come from reading the image itself.
    QTest::newRow("image does not decode") << QByteArray("GIF89a but not really").toBase64() << "image/gif"
                                           << "图片内容无法读取：";
    QTest::newRow("unsupported type") << png_bytes().toBase64() << "text/html"
                                      << "不支持的图片类型：text/html";
}

// A completion whose image is refused ends the capture: the draft the desktop is showing turns
// failed with the reason and is delivered again, so the preview stops waiting for the image.
void TestNativeHost::refused_completion_fails_the_draft() {
    QFETCH(QByteArray, base64);
    QFETCH(QString, mime);
    QFETCH(QString, message);
    test::TempDataRoot root;
    write_token();
    std::mutex mutex;
    QStringList seen_states;
    DesktopCaptureServer server([&](const QString& type, const QString& path, bool) {
        if (type != QLatin1String("capture")) return;
        std::lock_guard lock(mutex);
        // The state is read during the delivery because the same draft file is rewritten later;
        // reading it afterwards would show only the last state.
        seen_states << json_text(read_json_file(path), "state");
    });
    server.start();
    const HostRun started = run_host(frame_json(request_of("capture_begin")));
    QCOMPARE(started.exit_code, 0);
    const QString id = json_text(started.reply, "capture_id");
    Json complete = request_of("capture_complete");
    complete["capture_id"] = to_std(id);
    complete["image_base64"] = base64.toStdString();
    complete["mime_type"] = to_std(mime);
    complete["filename"] = "bag.png";
    const HostRun refused = run_host(frame_json(complete));
    server.stop();
    QCOMPARE(refused.exit_code, 1);
    const QString error = json_text(refused.reply, "error");
    QVERIFY2(error.startsWith(message), qPrintable(error));
    const Json draft = read_json_file(capture_draft_path(id));
    QCOMPARE(json_text(draft, "state"), QString("error"));
    // The desktop shows the draft and the extension shows the reply, so both must carry the same
    // reason.
    QCOMPARE(json_text(draft, "error_message"), error);
    QCOMPARE(json_text(draft, "image_path"), QString());
    {
        std::lock_guard lock(mutex);
        QCOMPARE(seen_states, QStringList({"loading", "error"}));
    }
    // The draft is the only file left: neither a finished image nor a temporary one stays behind.
    QCOMPARE(staging_files(), QStringList{QFileInfo(capture_draft_path(id)).fileName()});
    QVERIFY(desktop_starts().isEmpty());
}

// A link planted at the temporary image's name is neither followed nor overwritten.
void TestNativeHost::planted_link_at_part_name_is_not_followed() {
    test::TempDataRoot root;
    write_token();
    const QString draft = new_pending_capture_draft(Json::object());
    const QString id = QFileInfo(draft).completeBaseName();
    const QString target = test::write_file(root.file("elsewhere/precious.txt"), "precious");
    // This has to be the temporary name the host derives from the id and the filename below: for
    // an id X it is .X-bag.png.part.
    const QString link = QDir(capture_staging_dir()).filePath("." + id + "-bag.png.part");
    QVERIFY(QFile::link(target, link));
    Json complete = request_of("capture_complete");
    complete["capture_id"] = to_std(id);
    complete["image_base64"] = png_bytes().toBase64().toStdString();
    complete["mime_type"] = "image/png";
    complete["filename"] = "bag.png";
    const HostRun run = run_host(frame_json(complete));
    QCOMPARE(run.exit_code, 1);
    QVERIFY2(json_text(run.reply, "error").startsWith("无法写入图片文件"), qPrintable(json_text(run.reply, "error")));
    // The target keeps its text and the link is still a link, so the host neither wrote through it
    // nor replaced it.
    QCOMPARE(test::read_file(target), QByteArray("precious"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(json_text(read_json_file(draft), "state"), QString("error"));
    QVERIFY(!QFile::exists(QDir(capture_staging_dir()).filePath(id + "-bag.png")));
}

void TestNativeHost::short_frame_ends_with_framing_error_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");
    // left(12) keeps the four prefix bytes, which announce 16, and eight bytes of the body.
    QTest::newRow("length larger than the body") << frame("{\"type\":\"hello\"}").left(12) << "浏览器消息不完整";
    QTest::newRow("half a length") << QByteArray("\x10\x00", 2) << "未收到浏览器请求";
    QTest::newRow("nothing at all") << QByteArray() << "未收到浏览器请求";
}

// The input stays open, as a stuck browser would leave it: the frame deadline ends the wait.
void TestNativeHost::short_frame_ends_with_framing_error() {
    QFETCH(QByteArray, input);
    QFETCH(QString, message);
    test::TempDataRoot root;
    // Shortens the wait to one second. It must stay well below the 60 seconds after which run_host
    // kills the process and returns no reply.
    qimu::test::put_environment("QIMU_TEST_NATIVE_DEADLINE_MS", "1000");
    const HostRun run = run_host(input, {QStringLiteral("--native-messaging")}, true);
    qimu::test::remove_environment("QIMU_TEST_NATIVE_DEADLINE_MS");
    QCOMPARE(run.exit_code, 1);
    QCOMPARE(json_text(run.reply, "error"), message);
}

// A running desktop that refuses a draft (here: too many waiting) is not answered by starting a
// second desktop; the extension hears the reason and the draft is gone.
void TestNativeHost::desktop_refusal_starts_no_second_desktop() {
    test::TempDataRoot root;
    write_token();
    // This desktop accepts drafts and does nothing with them, so they stay waiting and count
    // towards the limit.
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    // Fills the desktop exactly to its limit. Each forward must succeed, so that the next draft is
    // the first one over.
    for (int i = 0; i < MAX_PENDING_DESKTOP_DRAFTS; ++i)
        QVERIFY(forward_to_running(new_pending_capture_draft(Json::object())));
    const QStringList before = staging_files();
    const HostRun run = run_host(frame_json(request_of("capture_begin")));
    // The one-message capture reaches the desktop by another request type and must end in the same
    // refusal as capture_begin.
    Json capture = request_of("capture");
    capture["image_base64"] = png_bytes().toBase64().toStdString();
    capture["mime_type"] = "image/png";
    const HostRun one_message = run_host(frame_json(capture));
    server.stop();
    for (const HostRun& refused : {run, one_message}) {
        QCOMPARE(refused.exit_code, 1);
        QCOMPARE(json_text(refused.reply, "error"),
                 QString("栖木桌面程序拒绝了请求：待处理的网页采集任务过多，请先在栖木中保存或取消已有任务"));
    }
    QVERIFY(desktop_starts().isEmpty());
    // Equal lists mean that the refused drafts and the image were removed while the waiting drafts
    // were left alone.
    QCOMPARE(staging_files(), before);
}

void TestNativeHost::leftovers_removed_only_without_desktop() {
    test::TempDataRoot root;
    write_token();
    // Makes a draft and an image tied to it by the id in its name, both 60 seconds older than the
    // age at which such files count as stale.
    auto leftover = [] {
        const QString draft = new_pending_capture_draft(Json::object());
        const QString image =
            test::write_file(QDir(capture_staging_dir()).filePath(QFileInfo(draft).completeBaseName() + "-a.png"), "x");
        for (const QString& path : {draft, image}) test::set_age(path, STALE_CAPTURE_FILE_SECONDS + 60);
        return QStringList{draft, image};
    };
    const QStringList before_desktop = leftover();
    // Never aged, so it must survive both the desktop's cleanup and the host's.
    const QString fresh = new_pending_capture_draft(Json::object());
    DesktopCaptureServer server([](const QString&, const QString&, bool) {});
    server.start();
    // The desktop's start-up removes what is left of earlier captures.
    for (const QString& path : before_desktop) QVERIFY(!QFile::exists(path));
    // While it runs it may still show an old draft to its user: the host leaves it.
    const QStringList while_running = leftover();
    // hello creates no draft of its own, so a change in the folder could only come from a cleanup.
    QCOMPARE(run_host(frame_json(request_of("hello", false))).exit_code, 0);
    for (const QString& path : while_running) QVERIFY(QFile::exists(path));
    server.stop();
    QCOMPARE(run_host(frame_json(request_of("hello", false))).exit_code, 0);
    QCOMPARE(staging_files(), QStringList{QFileInfo(fresh).fileName()});
    // The two files are the draft and the image made while the desktop was running; the first pair
    // had already gone when the desktop started.
    QVERIFY(test::read_file(native_host_log_path()).contains("staging_cleanup removed=2"));
}

void TestNativeHost::outside_text_reaches_log_bounded() {
    test::TempDataRoot root;
    write_token();
    // The type holds a line break followed by text shaped like a log entry, then 100000 more
    // characters. It tests the escaping and the length limit together.
    Json request =
        request_of("capture\n2026-01-01 00:00:00,000 CRITICAL qimu.native_host forged" + QString(100000, 'x'));
    request["extension_id"] = std::string("\r\x01") + std::string(5000, 'e');
    request["trace_id"] = "t\n2026 forged";
    const HostRun run = run_host(frame_json(request));
    QCOMPARE(run.exit_code, 1);
    const QByteArray log = test::read_file(native_host_log_path());
    // More than 105000 bytes were sent, so a log below 4000 shows that the outside text was cut.
    QVERIFY2(log.size() < 4000, qPrintable(QString::number(log.size())));
    QVERIFY(!log.contains("\n2026-01-01") && !log.contains("\n2026 forged"));
    QVERIFY(!log.contains('\x01') && !log.contains('\r'));
    // The line break is written as the four characters \x0a. The forged text may still appear, but
    // only within the line of the request it came from.
    QVERIFY(log.contains("request type=capture\\x0a2026-01-01"));
}

// No GUI application is needed, since QImage encodes and decodes without one.
QTEST_GUILESS_MAIN(TestNativeHost)
#include "tst_native_host.moc"
