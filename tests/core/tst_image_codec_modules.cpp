#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QFile>
#include <QtTest>

#include "core/image_codec.h"

using namespace qimu;

// Every write of the environment in this program passes through here (the program exports these
// names, so that glib's and Qt's calls reach them too), and one made off the main thread is
// counted: glibc frees the old variable table when a variable is added, under any thread that
// reads the environment meanwhile.
namespace {

std::atomic<int> g_off_main_writes{0};
char g_off_main_names[8][64];

void note_write(const char* name) {
    if (::gettid() == ::getpid()) return;
    const int index = g_off_main_writes.fetch_add(1);
    if (index < 8) std::snprintf(g_off_main_names[index], sizeof g_off_main_names[index], "%s", name ? name : "");
}

template <class F>
F next_definition(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

QString off_main_writes() {
    QStringList names;
    for (int i = 0; i < std::min(g_off_main_writes.load(), 8); ++i) names << QString::fromUtf8(g_off_main_names[i]);
    return names.join(QStringLiteral(", "));
}

bool mapped(const char* name) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

template <class F>
auto on_a_thread(F work) {
    decltype(work()) result;
    std::thread([&] { result = work(); }).join();
    return result;
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
    note_write(name);
    static const auto next = next_definition<int (*)(const char*, const char*, int)>("setenv");
    return next(name, value, overwrite);
}

extern "C" int unsetenv(const char* name) noexcept {
    note_write(name);
    static const auto next = next_definition<int (*)(const char*)>("unsetenv");
    return next(name);
}

extern "C" int putenv(char* text) noexcept {
    note_write(text);
    static const auto next = next_definition<int (*)(char*)>("putenv");
    return next(text);
}

extern "C" int clearenv() noexcept {
    note_write("(clearenv)");
    static const auto next = next_definition<int (*)()>("clearenv");
    return next();
}

// A VIPSHOME that names another prefix than the codec's "no modules" one was the user's own.
bool user_vipshome() {
    const QByteArray home = qgetenv("VIPSHOME");
    return !home.isEmpty() && home != "/dev/null";
}

QSize png_size_decoded_on_a_thread() {
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QByteArray png = encode_png(red);
    return on_a_thread([&] { return decode_image_data(png).size(); });
}

// Decodes both HEIF pictures on a thread other than the main one, as the pool does in the
// program: the first HEIF decode starts libvips and loads its HEIF module there.
void decode_heif_on_a_thread() {
    const QString data = qEnvironmentVariable("QIMU_TEST_DATA") + QStringLiteral("/images/");
    for (const char* name : {"small.heic", "small.avif"}) {
        const QImage picture = on_a_thread([&] { return decode_image(data + QLatin1String(name)); });
        QCOMPARE(picture.size(), QSize(24, 16));
        const QColor middle = picture.pixelColor(12, 8);
        QVERIFY2(qAbs(middle.red() - 200) < 24 && qAbs(middle.green() - 40) < 24 && qAbs(middle.blue() - 10) < 24,
                 name);
    }
}

// Apart from tst_core_image_codec, which starts libvips itself: here the codec is the first to
// start it, as in the program, on a thread other than the main one, as the pool does there. Each
// case decodes for itself, so that either one, run alone or in any order, sees the codec's start.
class TestImageCodecModules : public QObject {
    Q_OBJECT
private slots:
    void heif_module_loads_with_the_first_heif_picture();
    void the_environment_is_written_on_the_main_thread_only();
};

// libvips would load every format module at start (PDF, ImageMagick, ...); the codec keeps them
// out and loads the HEIF one when a HEIC or AVIF picture comes. Both must still decode.
void TestImageCodecModules::heif_module_loads_with_the_first_heif_picture() {
    if (user_vipshome()) QSKIP("VIPSHOME is set: libvips loads what it names");
    const QByteArray vipshome = qgetenv("VIPSHOME");
    // A PNG needs no module: none is loaded for it (unless an earlier case loaded HEIF's).
    const bool none_loaded = !mapped("vips-modules");
    QCOMPARE(png_size_decoded_on_a_thread(), QSize(8, 8));
    if (none_loaded) QVERIFY(!mapped("vips-modules"));
    decode_heif_on_a_thread();
    if (QTest::currentTestFailed()) return;
    QVERIFY(mapped("vips-heif"));
    QVERIFY(!mapped("vips-magick") && !mapped("vips-poppler"));
    // The codec's start changed nothing of the environment: it was prepared before main().
    QCOMPARE(qgetenv("VIPSHOME"), vipshome);
}

// The environment was prepared as the program was loaded; the codec's start on a thread, Qt's own
// threads and this test's wrote none of it since.
void TestImageCodecModules::the_environment_is_written_on_the_main_thread_only() {
    QCOMPARE(png_size_decoded_on_a_thread(), QSize(8, 8));
    decode_heif_on_a_thread();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(g_off_main_writes.load() == 0, qPrintable(off_main_writes()));
    // The count sees a write made off the main thread (one that replaces a value in place, which
    // moves no table).
    ::setenv("QIMU_TEST_ENVIRONMENT_PROBE", "0", 1);
    std::thread([] { ::setenv("QIMU_TEST_ENVIRONMENT_PROBE", "1", 1); }).join();
    QCOMPARE(off_main_writes(), QStringLiteral("QIMU_TEST_ENVIRONMENT_PROBE"));
    g_off_main_writes = 0;
}

QTEST_MAIN(TestImageCodecModules)
#include "tst_image_codec_modules.moc"
