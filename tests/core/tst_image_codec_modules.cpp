#include <QFile>
#include <QtTest>

#include "core/image_codec.h"

using namespace qimu;

namespace {

bool mapped(const char* name) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

}  // namespace

// Apart from tst_core_image_codec, which starts libvips itself: here the codec is the first to
// start it, as in the program.
class TestImageCodecModules : public QObject {
    Q_OBJECT
private slots:
    void heif_module_loads_with_the_first_heif_picture();
};

// libvips would load every format module at start (PDF, ImageMagick, ...); the codec keeps them
// out and loads the HEIF one when a HEIC or AVIF picture comes. Both must still decode.
void TestImageCodecModules::heif_module_loads_with_the_first_heif_picture() {
    if (qEnvironmentVariableIsSet("VIPSHOME")) QSKIP("VIPSHOME is set: libvips loads what it names");
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QCOMPARE(decode_image_data(encode_png(red)).size(), QSize(8, 8));
    QVERIFY(!mapped("vips-modules"));
    QVERIFY(qgetenv("VIPSHOME") != "/dev/null");

    const QString data = qEnvironmentVariable("QIMU_TEST_DATA") + QStringLiteral("/images/");
    for (const char* name : {"small.heic", "small.avif"}) {
        const QImage picture = decode_image(data + QLatin1String(name));
        QCOMPARE(picture.size(), QSize(24, 16));
        const QColor middle = picture.pixelColor(12, 8);
        QVERIFY2(qAbs(middle.red() - 200) < 24 && qAbs(middle.green() - 40) < 24 && qAbs(middle.blue() - 10) < 24,
                 name);
    }
    QVERIFY(mapped("vips-heif"));
    QVERIFY(!mapped("vips-magick") && !mapped("vips-poppler"));
}

QTEST_MAIN(TestImageCodecModules)
#include "tst_image_codec_modules.moc"
