#include <QTest>

#include <QBuffer>
#include <QImage>

#include "capture/store_radar_importer.h"
#include "fake_image_server.h"
#include "test_support.h"

using namespace qimu;

namespace {

QByteArray png_bytes(QColor color = Qt::red, QSize size = {40, 30}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

}  // namespace

class TestStoreRadarDownloader : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void downloads_image_with_its_headers();
    void redirects_up_to_four();
    void refusals_data();
    void refusals();
    void local_addresses_are_never_contacted_data();
    void local_addresses_are_never_contacted();
    void forbidden_address_table_data();
    void forbidden_address_table();
    void file_stem_data();
    void file_stem();

private:
    std::unique_ptr<FakeImageServer> server_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestStoreRadarDownloader::init() {
    server_ = std::make_unique<FakeImageServer>();
    dir_ = std::make_unique<QTemporaryDir>();
    store_radar_testing::allow_loopback_test_port(server_->port());
}

void TestStoreRadarDownloader::cleanup() {
    store_radar_testing::allow_loopback_test_port(0);
    server_.reset();
}

void TestStoreRadarDownloader::downloads_image_with_its_headers() {
    const QByteArray png = png_bytes();
    server_->image("/a.png", png, "image/PNG; charset=binary");
    const QString path = SafeImageDownloader().download(server_->url("/a.png"), dir_->filePath("run/sub"), "商品 1/2");
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("商品_1_2.png"));
    QCOMPARE(test::read_file(path), png);
    const QByteArray request = server_->last_request();
    QVERIFY(request.contains("User-Agent: Qimu-Store-Radar/1.0\r\n"));
    QVERIFY(request.contains("Accept: image/*\r\n"));
}

void TestStoreRadarDownloader::redirects_up_to_four() {
    server_->image("/img", png_bytes(), "image/jpeg");
    for (int i = 1; i <= 5; ++i)
        server_->redirect("/r" + QByteArray::number(i), i == 5 ? "/img" : "/r" + QByteArray::number(i + 1),
                          301 + i % 3);
    // /r2 → /r5 → /img is four redirects; /r1 adds a fifth.
    const QString path = SafeImageDownloader().download(server_->url("/r2"), dir_->path(), "p");
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("p.jpg"));
    const QString failure = failure_of([&] { SafeImageDownloader().download(server_->url("/r1"), dir_->path(), "q"); });
    QVERIFY2(failure.startsWith(QStringLiteral("图片下载失败：")) && failure.contains(QStringLiteral("重定向次数过多")),
             qPrintable(failure));
}

void TestStoreRadarDownloader::refusals_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("stream");
    QTest::addColumn<bool>("length");
    QTest::addColumn<QString>("message");
    const QByteArray png = "Content-Type: image/png\r\n";
    QTest::newRow("html") << 200 << QByteArray("Content-Type: text/html\r\n") << QByteArray("<html>") << qint64(0)
                          << true << QStringLiteral("下载响应不是受支持的图片 MIME。");
    QTest::newRow("no type") << 200 << QByteArray() << png_bytes() << qint64(0) << true
                             << QStringLiteral("下载响应不是受支持的图片 MIME。");
    QTest::newRow("30 MiB announced") << 200 << png << QByteArray() << qint64(31457280) << true
                                      << QStringLiteral("图片超过 25 MB 限制。");
    QTest::newRow("body grows past the cap") << 200 << png << QByteArray() << qint64(MAX_IMAGE_BYTES + 10) << false
                                             << QStringLiteral("图片超过 25 MB 限制。");
    QTest::newRow("empty") << 200 << png << QByteArray() << qint64(0) << true << QStringLiteral("图片下载结果为空。");
    QTest::newRow("undecodable") << 200 << png << QByteArray("not an image at all") << qint64(0) << true
                                 << QStringLiteral("下载内容不是可解码图片。");
    QTest::newRow("http error") << 404 << png << QByteArray("gone") << qint64(0) << true
                                << QStringLiteral("图片下载失败：HTTP Error 404: Status");
}

void TestStoreRadarDownloader::refusals() {
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(qint64, stream);
    QFETCH(bool, length);
    QFETCH(QString, message);
    FakeImageServer::Route route;
    route.status = status;
    route.reason = "Status";
    route.headers = headers;
    route.body = body;
    route.stream_bytes = stream;
    route.send_length = length;
    server_->route("/x", route);
    QCOMPARE(failure_of([&] { SafeImageDownloader().download(server_->url("/x"), dir_->path(), "x"); }), message);
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList());
}

void TestStoreRadarDownloader::local_addresses_are_never_contacted_data() {
    QTest::addColumn<QString>("path_or_url");
    QTest::addColumn<QString>("message");
    const QString local = QString::fromUtf8(LOCAL_ADDRESS_REFUSED);
    QTest::newRow("127.0.0.2") << "http://127.0.0.2:%1/img" << local;
    QTest::newRow("[::1]") << "http://[::1]:%1/img" << local;
    QTest::newRow("metadata") << "http://169.254.169.254/latest" << local;
    QTest::newRow("private") << "http://10.0.0.1/img" << local;
    QTest::newRow("localhost") << "http://localhost:%1/img" << local;
    QTest::newRow("mapped") << "http://[::ffff:127.0.0.1]:%1/img" << local;
    QTest::newRow("other local port") << "/to-other-port" << local;
    QTest::newRow("redirect to private") << "/to-private" << local;
    QTest::newRow("user name after redirect") << "/to-user" << QStringLiteral("网址不能包含账号或密码。");
    QTest::newRow("file after redirect") << "/to-file" << QStringLiteral("网址仅允许使用 http 或 https。");
    QTest::newRow("file") << "file:///etc/passwd" << QStringLiteral("网址仅允许使用 http 或 https。");
}

void TestStoreRadarDownloader::local_addresses_are_never_contacted() {
    QFETCH(QString, path_or_url);
    QFETCH(QString, message);
    FakeImageServer other;
    other.image("/img", png_bytes());
    server_->image("/img", png_bytes());
    server_->redirect("/to-other-port", QStringLiteral("http://127.0.0.1:%1/img").arg(other.port()).toUtf8());
    server_->redirect("/to-private", "http://192.168.1.20/img");
    server_->redirect("/to-user", QStringLiteral("http://user@127.0.0.1:%1/img").arg(server_->port()).toUtf8());
    server_->redirect("/to-file", "file:///etc/passwd");
    const bool hop = path_or_url.startsWith(QLatin1Char('/'));
    const QString url = hop ? server_->url(path_or_url) : path_or_url.arg(server_->port());
    QCOMPARE(failure_of([&] { SafeImageDownloader().download(url, dir_->path(), "x"); }), message);
    // Only the redirecting hop on the allowed test endpoint is ever answered.
    QCOMPARE(server_->connections(), hop ? 1 : 0);
    QCOMPARE(other.connections(), 0);
}

void TestStoreRadarDownloader::forbidden_address_table_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("forbidden");
    QTest::newRow("public v4") << "93.184.216.34" << false;
    QTest::newRow("172.32") << "172.32.0.1" << false;
    QTest::newRow("172.31") << "172.31.255.255" << true;
    QTest::newRow("shared") << "100.64.0.1" << true;
    QTest::newRow("100.128") << "100.128.0.1" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << true;
    QTest::newRow("multicast v4") << "239.1.1.1" << true;
    QTest::newRow("unspecified v4") << "0.0.0.0" << true;
    QTest::newRow("public v6") << "2606:4700::1111" << false;
    QTest::newRow("unspecified v6") << "::" << true;
    QTest::newRow("link-local v6") << "fe80::1" << true;
    QTest::newRow("unique-local") << "fd12::1" << true;
    QTest::newRow("multicast v6") << "ff02::1" << true;
    QTest::newRow("mapped private") << "::ffff:192.168.0.1" << true;
    QTest::newRow("mapped public") << "::ffff:93.184.216.34" << false;
}

void TestStoreRadarDownloader::forbidden_address_table() {
    QFETCH(QString, address);
    QFETCH(bool, forbidden);
    QByteArray raw(16, '\0');
    const bool v6 = address.contains(QLatin1Char(':'));
    QVERIFY(::inet_pton(v6 ? AF_INET6 : AF_INET, address.toLatin1().constData(), raw.data()) == 1);
    if (!v6) raw.truncate(4);
    QCOMPARE(is_forbidden_address(raw), forbidden);
}

void TestStoreRadarDownloader::file_stem_data() {
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("stem");
    QTest::newRow("plain") << "12345-1"
                           << "12345-1";
    QTest::newRow("runs replaced, ends stripped") << "  ../商品 名称!!"
                                                  << "商品_名称";
    QTest::newRow("empty") << ""
                           << "product";
    QTest::newRow("only unsafe") << "///"
                                 << "product";
    QTest::newRow("cut") << QString(120, QLatin1Char('a')) << QString(100, QLatin1Char('a'));
}

void TestStoreRadarDownloader::file_stem() {
    QFETCH(QString, hint);
    QFETCH(QString, stem);
    QCOMPARE(download_file_stem(hint), stem);
}

QTEST_GUILESS_MAIN(TestStoreRadarDownloader)
#include "tst_store_radar_downloader.moc"
