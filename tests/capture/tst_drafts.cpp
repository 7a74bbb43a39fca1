/*
 * Checks the functions that turn browser messages into draft files on disk, calling them directly
 * with hand-made JSON and reading the files back. A capture runs in two steps:
 * new_pending_capture_draft writes a loading draft, and complete_pending_capture or
 * fail_pending_capture then finds it by its id and moves it to ready or error.
 * create_capture_draft takes everything in one message, and store scans go to an inbox of their
 * own. Tests that write files first create a TempDataRoot and then look at the staging or inbox
 * folder, because a refused message must leave no stray files behind.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QTest>

#include "capture/capture_drafts.h"
#include "capture/native_messaging_host.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The default size is uneven, 3 by 2, so a test would notice width and height being swapped.
QByteArray png_bytes(int w = 3, int h = 2) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Carries small flaws on purpose: blanks around the trace id, which have to be trimmed, and an
// original width of 0, which the completion has to replace with the real width.
Json begin_request() {
    Json r = Json::object();
    r["trace_id"] = "  trace-1  ";
    r["filename"] = "photo.png";
    Json m = Json::object();
    m["source_page_url"] = "https://shop.example/p";
    m["original_width"] = 0;
    r["metadata"] = m;
    Json t = Json::object();
    t["t0_context_click_ms"] = 12;
    r["timing"] = t;
    return r;
}

// The metadata here has a different key from the one in begin_request, so the merged draft shows
// that values from the second step arrive.
Json complete_request(const QString& id, const QByteArray& image = png_bytes(), const QString& mime = "image/png") {
    Json r = Json::object();
    r["capture_id"] = to_std(id);
    r["image_base64"] = image.toBase64().toStdString();
    r["mime_type"] = to_std(mime);
    r["filename"] = "photo.png";
    Json m = Json::object();
    m["source_title"] = "标题";
    r["metadata"] = m;
    return r;
}

// A draft is named after its capture id, so taking .json off the file name gives the id back.
QString id_of(const QString& draft_path) { return QFileInfo(draft_path).completeBaseName(); }

// Hidden files are included because partly written images start with a dot, and a forgotten one
// has to show up. Sorting by name lets the result be compared with a fixed list.
QStringList staging_files() {
    return QDir(capture_staging_dir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Returns the text of the refusal, or a fixed text when nothing was thrown, so one comparison
// covers both outcomes.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

}  // namespace

class TestDrafts : public QObject {
    Q_OBJECT
private slots:
    void utf8_validation_data();
    void utf8_validation();
    void capture_ids_data();
    void capture_ids();
    void safe_filenames_data();
    void safe_filenames();
    void timing_keeps_positive_known_keys();
    void loading_draft_layout();
    void completion_stages_image_and_keeps_keys();
    void completion_refusals_data();
    void completion_refusals();
    void failure_report_data();
    void failure_report();
    void one_message_capture_refusal_leaves_nothing_data();
    void one_message_capture_refusal_leaves_nothing();
    void stale_staging_files_are_purged();
    void oversized_metadata_is_refused();
    void store_scan_refusals_data();
    void store_scan_refusals();
    void store_scan_draft_written();
    void connection_test_leaves_inbox_empty();
};

void TestDrafts::utf8_validation_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("{\"a\": 1}") << true;
    QTest::newRow("chinese and emoji") << QString("栖木 \U0001F45C").toUtf8() << true;
    // A slash may take one byte only; C0 AF spells it with two and has to be refused even though
    // the bits add up.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
    // These three bytes would give U+D800, a surrogate, which UTF-8 does not allow.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    // Decodes to U+110000, one past the last code point.
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    // E6 announces three bytes, but the text ends after two.
    QTest::newRow("cut sequence") << QByteArray("ab\xe6\xa0") << false;
    QTest::newRow("lone continuation") << QByteArray("\x80") << false;
}

void TestDrafts::utf8_validation() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QCOMPARE(is_valid_utf8(bytes), valid);
}

// An id has exactly 32 hex digits once blanks around it are removed, and it comes back in lower
// case. An empty expectation means that the input is refused.
void TestDrafts::capture_ids_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    const QString hex32 = QStringLiteral("0123456789ABCDEF0123456789abcdef");
    QTest::newRow("upper with blanks") << "  " + hex32 + " " << hex32.toLower();
    QTest::newRow("31 characters") << hex32.left(31) << QString();
    QTest::newRow("33 characters") << hex32 + "a" << QString();
    QTest::newRow("not hex") << QString(32, 'g') << QString();
}

void TestDrafts::capture_ids() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    if (expected.isEmpty()) {
        QCOMPARE(message_of([&] { capture_id(Json(to_std(input))); }), QString("采集任务编号无效"));
    } else {
        QCOMPARE(capture_id(Json(to_std(input))), expected);
    }
}

// The given suffix replaces the last one in the name. In the first row the folders go, leaving
// a<b>.png; the two forbidden characters become underscores and the suffix changes, which gives
// a_b_.jpg.
void TestDrafts::safe_filenames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("path and forbidden") << "../../a<b>.png"
                                        << "a_b_.jpg";
    // Backslashes count as folder separators too, on this platform as well. Just the last suffix
    // is replaced, so bag.tar.gz becomes bag.tar.jpg.
    QTest::newRow("windows path") << "C:\\x\\y\\bag.tar.gz"
                                  << "bag.tar.jpg";
    QTest::newRow("only dots") << "...."
                               << "web_capture.jpg";
    QTest::newRow("empty") << ""
                           << "web_capture.jpg";
    // The tab becomes an underscore, and the blanks and dots left at both ends once .webp is gone
    // are stripped.
    QTest::newRow("control and blanks") << " .a\tb. .webp"
                                        << "a_b.jpg";
    // The limit of 120 counts characters and not bytes; this stem takes 360 bytes in UTF-8.
    QTest::newRow("long stem") << QString(300, QChar(0x5305)) + ".png" << QString(120, QChar(0x5305)) + ".jpg";
}

void TestDrafts::safe_filenames() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(safe_capture_filename(name, ".jpg"), expected);
}

void TestDrafts::timing_keeps_positive_known_keys() {
    Json r = Json::object();
    // Numbers and numeric text above zero are kept as whole numbers, so "42" becomes 42 and 7.9
    // becomes 7. Zero, -3, "x" and the unknown key other_ms are dropped without an error.
    r["timing"] = Json::parse(R"({"t0_context_click_ms": 5, "t1_worker_received_ms": 0, "t2_native_begin_ms": -3,
        "t8_download_start_ms": "x", "t9_download_complete_ms": "42", "other_ms": 9, "t10_payload_ready_ms": 7.9})");
    QCOMPARE(QString::fromUtf8(to_json_text(request_timing(r))),
             QString(R"({"t0_context_click_ms": 5, "t9_download_complete_ms": 42, "t10_payload_ready_ms": 7})"));
    // A timing value of the wrong type counts as no timing and does not refuse the request, unlike
    // a metadata value of the wrong type.
    r["timing"] = Json::array();
    QVERIFY(request_timing(r).empty());
}

void TestDrafts::loading_draft_layout() {
    test::TempDataRoot root;
    const QString path = new_pending_capture_draft(begin_request());
    const QByteArray text = test::read_file(path);
    QVERIFY(text.endsWith("}\n"));
    const Json draft = parse_json(text);
    QStringList keys;
    // Collects the keys in file order, so the comparison covers the layout of the draft as well as
    // its content.
    for (auto it = draft.begin(); it != draft.end(); ++it) keys << QString::fromStdString(it.key());
    QCOMPARE(keys, QStringList({"id", "trace_id", "state", "image_path", "source_filename", "mime_type", "metadata",
                                "timing", "result_path", "created_at"}));
    QCOMPARE(json_text(draft, "trace_id"), QString("trace-1"));
    QCOMPARE(json_text(draft, "state"), QString("loading"));
    // The image type is not known until the completion arrives, so photo.png is written as
    // photo.img for now.
    QCOMPARE(json_text(draft, "source_filename"), QString("photo.img"));
    QCOMPARE(json_text(draft, "result_path"), capture_result_path(id_of(path)));
    // Local time with its offset written without a colon, such as +0800.
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}$")
                .match(json_text(draft, "created_at"))
                .hasMatch());
    // No trace id: the capture id stands in.
    Json bare = Json::object();
    const Json second = read_json_file(new_pending_capture_draft(bare));
    // This request has neither id nor file name, and still gives a complete draft with a standard
    // name.
    QCOMPARE(json_text(second, "trace_id"), json_text(second, "id"));
    QCOMPARE(json_text(second, "source_filename"), QString("web_capture.img"));
}

// Completion has to update the existing draft, not write a new one: what the first step or another
// process stored must survive.
void TestDrafts::completion_stages_image_and_keeps_keys() {
    test::TempDataRoot root;
    const QString path = new_pending_capture_draft(begin_request());
    Json draft = read_json_file(path);
    // Stands for a key added to the draft between the two steps. It is not part of the completion
    // message, so it would be lost if the draft were rebuilt from that message.
    draft["desktop_launch_pid"] = 4242;
    write_capture_json(path, draft);
    // A PNG declared as JPEG is accepted and staged with the declared type's suffix.
    Json request = complete_request(id_of(path), png_bytes(3, 2), "IMAGE/JPEG; name=photo");
    // The type in the request is in capitals and has a parameter; the draft below holds it as
    // plain image/jpeg. The path returned is that of the same draft, in canonical form.
    QCOMPARE(complete_pending_capture(request), QFileInfo(path).canonicalFilePath());
    draft = read_json_file(path);
    QCOMPARE(json_text(draft, "state"), QString("ready"));
    QCOMPARE(json_text(draft, "mime_type"), QString("image/jpeg"));
    QCOMPARE(json_text(draft, "source_filename"), QString("photo.jpg"));
    QCOMPARE(draft["desktop_launch_pid"].get<int>(), 4242);
    // The first step stored 0, which gives way to the width of the decoded image.
    QCOMPARE(draft["metadata"]["original_width"].get<int>(), 3);
    QCOMPARE(draft["metadata"]["received_height"].get<int>(), 2);
    QCOMPARE(json_text(draft["metadata"], "source_title"), QString("标题"));
    QCOMPARE(json_text(draft["metadata"], "capture_warning"), QString(""));
    // This value came with the first step, and the completion sends no timing.
    QCOMPARE(draft["timing"]["t0_context_click_ms"].get<int>(), 12);
    const QString image = json_text(draft, "image_path");
    QCOMPARE(QFileInfo(image).fileName(), id_of(path) + "-photo.jpg");
    QCOMPARE(test::read_file(image), png_bytes(3, 2));
    // Exactly two files are left, so the image was not left behind under a temporary name.
    QCOMPARE(staging_files(), QStringList({id_of(path) + "-photo.jpg", id_of(path) + ".json"}));
    // A ready draft cannot be completed again.
    QCOMPARE(message_of([&] { complete_pending_capture(request); }), QString("采集任务状态无效"));
}

// Values are JSON texts and not strings, so a row can also put in a number, a list or an object
// where a string is expected.
void TestDrafts::completion_refusals_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown id") << "capture_id" << QByteArray("\"0123456789abcdef0123456789abcdef\"")
                                << "采集任务不存在或已取消";
    QTest::newRow("bad id") << "capture_id" << QByteArray("12") << "采集任务编号无效";
    QTest::newRow("empty image") << "image_base64" << QByteArray("\"\"") << "图片为空或超过 25 MB 限制";
    // The JSON escape becomes a real line break when parsed. Decoding is strict and does not skip
    // it.
    QTest::newRow("line break") << "image_base64" << QByteArray("\"iVBO\\nRw0K\"") << "图片数据不是有效的 Base64";
    // Seven characters without padding are not a complete Base64 text, which comes in groups of
    // four.
    QTest::newRow("bad padding") << "image_base64" << QByteArray("\"iVBORw0\"") << "图片数据不是有效的 Base64";
    QTest::newRow("number") << "image_base64" << QByteArray("12345") << "图片数据不是有效的 Base64";
    QTest::newRow("svg") << "mime_type" << QByteArray("\"image/svg+xml\"") << "不支持的图片类型：image/svg+xml";
    QTest::newRow("no type") << "mime_type" << QByteArray("\"\"") << "不支持的图片类型：未知";
    // This is correct Base64, so decoding succeeds and the refusal comes from reading the image.
    // Just the beginning of the message is compared, since a detail may follow.
    QTest::newRow("not an image") << "image_base64" << QByteArray("\"aGVsbG8gd29ybGQ=\"") << "图片内容无法读取：";
    QTest::newRow("metadata list") << "metadata" << QByteArray("[1]") << "请求字段 metadata 必须是对象";
    QTest::newRow("bad original size") << "metadata" << QByteArray("{\"original_width\": \"wide\"}")
                                       << "图片原始尺寸不是整数：\"wide\"";
}

// Replaces one field of a valid completion and checks the message, the draft and the folder. What
// happens to the draft depends on whether the id could be matched to it.
void TestDrafts::completion_refusals() {
    QFETCH(QString, field);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    test::TempDataRoot root;
    const QString path = new_pending_capture_draft(begin_request());
    const QByteArray before = test::read_file(path);
    Json request = complete_request(id_of(path));
    request[to_std(field)] = parse_json(value);
    const QString got = message_of([&] { complete_pending_capture(request); });
    QVERIFY2(got.startsWith(message), qPrintable(got));
    if (field == QLatin1String("capture_id")) {
        // Not this draft's completion: the draft is left as it was.
        QCOMPARE(test::read_file(path), before);
    } else {
        // A refused image ends the capture, so that the preview stops waiting for it.
        const Json draft = parse_json(test::read_file(path));
        QCOMPARE(json_text(draft, "state"), QString("error"));
        QVERIFY2(json_text(draft, "error_message").startsWith(message), qPrintable(json_text(draft, "error_message")));
        QCOMPARE(json_text(draft, "image_path"), QString());
    }
    // The same in both cases: the draft stays and no image is left next to it.
    QCOMPARE(staging_files(), QStringList{id_of(path) + ".json"});
}

void TestDrafts::failure_report_data() {
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QByteArray() << "网页图片下载失败";
    // A reported error is cut to 300 letters, so the sender cannot fill the draft with it.
    QTest::newRow("long") << QByteArray("\"" + QByteArray(1000, 'e') + "\"") << QString(300, 'e');
}

void TestDrafts::failure_report() {
    QFETCH(QByteArray, error);
    QFETCH(QString, expected);
    test::TempDataRoot root;
    const QString path = new_pending_capture_draft(begin_request());
    Json request = Json::object();
    // The id is sent in capitals although the file name is in lower case, so it has to be
    // normalized before the draft is looked up.
    request["capture_id"] = to_std(id_of(path).toUpper());
    if (!error.isEmpty()) request["error"] = parse_json(error);
    fail_pending_capture(request);
    const Json draft = read_json_file(path);
    QCOMPARE(json_text(draft, "state"), QString("error"));
    QCOMPARE(json_text(draft, "error_message"), expected);
}

void TestDrafts::one_message_capture_refusal_leaves_nothing_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong type") << "mime_type" << QByteArray("\"text/plain\"") << "不支持的图片类型：text/plain";
    QTest::newRow("bad base64") << "image_base64" << QByteArray("\"a b\"") << "图片数据不是有效的 Base64";
    QTest::newRow("unreadable image") << "image_base64" << QByteArray("\"aGVsbG8gd29ybGQ=\"") << "图片内容无法读取：";
    QTest::newRow("bad metadata") << "metadata" << QByteArray("{\"original_width\": \"wide\"}")
                                  << "图片原始尺寸不是整数：";
}

// With a single message there is no earlier draft that a preview could be waiting for. A refusal
// therefore leaves the folder empty, where the two-step way keeps a draft in the error state.
void TestDrafts::one_message_capture_refusal_leaves_nothing() {
    QFETCH(QString, field);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    test::TempDataRoot root;
    Json request = complete_request(QString());
    // The helper puts in an empty id; a one-message capture has no such key, so it is taken out
    // again.
    request.erase("capture_id");
    request[to_std(field)] = parse_json(value);
    const QString got = message_of([&] { create_capture_draft(request); });
    QVERIFY2(got.startsWith(message), qPrintable(got));
    QCOMPARE(staging_files(), QStringList());
}

void TestDrafts::stale_staging_files_are_purged() {
    test::TempDataRoot root;
    const QString id = QString(32, 'a');
    const QString dir = capture_staging_dir();
    // The four kinds of file that belong to a capture: the draft, the image, an image still being
    // written and the result.
    const QStringList old = {id + ".json", id + "-bag.png", "." + id + "-bag.png.part", id + ".result.json"};
    // An age of 700 seconds is past the limit of 600 used below.
    for (const QString& name : old) test::set_age(test::write_file(dir + "/" + name, "x"), 700);
    const QString fresh = test::write_file(dir + "/" + QString(32, 'b') + ".json", "x");
    // Just as old, but its name does not begin with a capture id, so the purge must leave it
    // alone.
    const QString foreign = test::write_file(dir + "/notes.txt", "x");
    test::set_age(foreign, 700);
    // An old link is removed as a link; what it points to stays.
    const QString target = test::write_file(root.file("precious.txt"), "keep");
    const QString link = dir + "/" + QString(32, 'c') + "-x.png";
    QVERIFY(QFile::link(target, link));
    // The link's own time is set without following it. Changing the time through the link would
    // age the target and leave the link itself fresh.
    const timespec times[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(link).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    // The four old files and the link make 5; the fresh draft and notes.txt do not count.
    QCOMPARE(purge_stale_capture_files(600), old.size() + 1);
    QCOMPARE(staging_files(), (QStringList{QString(32, 'b') + ".json", "notes.txt"}));
    QCOMPARE(test::read_file(target), QByteArray("keep"));
    Q_UNUSED(fresh);
}

void TestDrafts::oversized_metadata_is_refused() {
    test::TempDataRoot root;
    Json request = begin_request();
    // The text alone has as many bytes as the whole draft may have, so the keys and quotes around
    // it push the draft over the limit.
    request["metadata"]["source_alt"] = std::string(MAX_CAPTURE_DRAFT_BYTES, 'a');
    QCOMPARE(message_of([&] { new_pending_capture_draft(request); }), QString("采集信息过大，超过 1 MB 限制"));
    QVERIFY(staging_files().isEmpty());
    // The completion's metadata counts too, and the staged image is not left behind.
    const QString path = new_pending_capture_draft(begin_request());
    Json completion = complete_request(id_of(path));
    completion["metadata"]["source_alt"] = std::string(MAX_CAPTURE_DRAFT_BYTES, 'a');
    QCOMPARE(message_of([&] { complete_pending_capture(completion); }), QString("采集信息过大，超过 1 MB 限制"));
    // Just the draft from the first step remains.
    QCOMPARE(staging_files(), QStringList{id_of(path) + ".json"});
}

// Holds things that have to be put right on the way in: a capital letter in the platform, a
// product that is just the number 5, and a diagnostics key that is not known. The test of the
// written draft checks each of them.
static Json valid_scan() {
    return Json::parse(
        R"({"platform": "Taobao", "store_name": "店", "source_page_url": "https://shop1.taobao.com/search.htm",
        "products": [{"product_id": "123", "title": "包", "item_url": "https://item.taobao.com/item.htm?id=123"}, 5],
        "diagnostics": {"final_product_count": 1, "secret_note": "x"}})");
}

// A patch that is an object overwrites single keys of the valid scan, while a list takes the place
// of the whole scan.
void TestDrafts::store_scan_refusals_data() {
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a map") << QByteArray("[]") << "店铺扫描结果格式无效";
    // The forbidden key sits in a list inside a product and is written with capitals, so the
    // search has to go through all levels and ignore case.
    QTest::newRow("session storage in product list")
        << QByteArray(R"({"products": [{"x": [{"Session_Storage": 1}]}]})") << "店铺扫描结果包含禁止字段";
    // The value is empty: the presence of the key is enough for a refusal.
    QTest::newRow("innerHTML") << QByteArray(R"({"innerHTML": ""})") << "店铺扫描结果包含禁止字段";
    QTest::newRow("platform") << QByteArray(R"({"platform": "jd"})") << "扫描结果平台不受支持。";
    // The text "@size" is a mark for the test and not a message. It makes the test add the
    // products that exceed the limit.
    QTest::newRow("too large") << QByteArray("{\"warnings\": [" + ("\"" + QByteArray(400, 'w') + "\",").repeated(10) +
                                             "\"w\"]}")
                               << "@size";
}

void TestDrafts::store_scan_refusals() {
    QFETCH(QByteArray, patch);
    QFETCH(QString, message);
    test::TempDataRoot root;
    Json request = Json::object();
    const Json p = parse_json(patch);
    if (p.is_array()) {
        request["scan_result"] = p;
    } else {
        Json scan = valid_scan();
        for (auto it = p.begin(); it != p.end(); ++it) scan[it.key()] = it.value();
        if (message == "@size") {
            // Many products each well within their own limits, together past 2 MB.
            Json product = scan["products"][0];
            product["image_urls"] = Json::array();
            // Each address has a little over 620 characters, so twenty make about 12.5 KB per
            // product. The 200 copies below then come to about 2.5 MB.
            for (int u = 0; u < 20; ++u) {
                product["image_urls"].push_back("https://img.example/" + std::to_string(u) + "/" +
                                                std::string(600, 'i'));
            }
            for (int i = 0; i < 200; ++i) scan["products"].push_back(product);
            message = "店铺扫描结果超过 2 MB 限制";
        }
        request["scan_result"] = scan;
    }
    QCOMPARE(message_of([&] { create_store_scan_draft(request); }), message);
    // The inbox may not have been created at all, which is as good as an empty one.
    QVERIFY(!QDir(store_radar_inbox_dir()).exists() || QDir(store_radar_inbox_dir()).isEmpty());
}

// Reads the written file back to see the scan as the desktop side will get it, cleaned and wrapped
// in the message envelope.
void TestDrafts::store_scan_draft_written() {
    test::TempDataRoot root;
    Json request = Json::object();
    request["scan_result"] = valid_scan();
    const QString path = create_store_scan_draft(request);
    QVERIFY(QRegularExpression("/scan-[0-9a-f]{32}\\.json$").match(path).hasMatch());
    const Json file = read_json_file(path);
    QCOMPARE(file["schema_version"].get<int>(), 1);
    QCOMPARE(json_text(file, "message_type"), QString("store_new_arrival_scan"));
    const Json& scan = file["scan_result"];
    QCOMPARE(json_text(scan, "platform"), QString("taobao"));
    // The number 5 in the product list is dropped and the real product is kept; one bad entry does
    // not refuse the scan.
    QCOMPARE(scan["products"].size(), std::size_t(1));
    QCOMPARE(json_text(scan["diagnostics"], "message_source"), QString("Chrome扩展 → Native Host"));
    // Counts the products after cleaning, so it is 1 although two entries were sent.
    QCOMPARE(scan["diagnostics"]["native_host_payload_count"].get<int>(), 1);
    // Just known diagnostics keys are passed on.
    QVERIFY(!scan["diagnostics"].contains("secret_note"));
}

// The connection test takes a scan along the usual way and reports its stages, but the inbox must
// be empty afterwards, so that a test scan does not reach the stores.
void TestDrafts::connection_test_leaves_inbox_empty() {
    test::TempDataRoot root;
    QStringList stages;
    const Json result =
        run_store_radar_connection_test(valid_scan(), [&](const QString& stage, const Json&) { stages << stage; });
    QCOMPARE(stages, QStringList({"native_connected", "scan_request_received", "result_returned"}));
    QCOMPARE(
        QString::fromUtf8(to_json_text(result)),
        QString(
            R"({"message_type": "store_new_arrival_scan", "platform": "taobao", "product_count": 1, "status": "store_scan_test_returned"})"));
    QVERIFY(QDir(store_radar_inbox_dir()).isEmpty());
    Json bad = valid_scan();
    // The product address has to use http or https, and the connection test applies that rule as
    // well.
    bad["products"][0]["item_url"] = "ftp://x";
    QCOMPARE(message_of([&] { run_store_radar_connection_test(bad); }), QString("网址仅允许使用 http 或 https。"));
    // The third argument names the sender; a name other than the expected one is refused even when
    // the scan is valid.
    QCOMPARE(message_of([&] { run_store_radar_connection_test(valid_scan(), {}, "other"); }),
             QString("扩展身份验证失败"));
    QVERIFY(QDir(store_radar_inbox_dir()).isEmpty());
}

// Runs with a QCoreApplication and no display; QImage does not need a GUI application to write or
// read PNG data.
QTEST_GUILESS_MAIN(TestDrafts)
#include "tst_drafts.moc"
