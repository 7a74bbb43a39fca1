// Slide preview speed: thumbnails, the canvas and the slide list, with slot pictures decoded on the
// pool at the size drawn and cached, against decoding every picture at full size on every paint.
//
//   bench_ai_ppt_preview [folder]     (offscreen: QT_QPA_PLATFORM=offscreen)
//
// The folder keeps the generated pictures between runs (default: a temporary one).

#include <algorithm>
#include <cstdio>
#include <random>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "ai/ppt/ai_ppt_layouts.h"
#include "bench_support.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "ai/ppt/ai_ppt_slide_widgets.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "ai/services/gemini_credentials.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

// Slides 0 to 13 take the 10 + 4 pictures and the other 16 use layouts without picture zones. The
// printed row labels spell out 30 themselves, so they have to change along with this number.
constexpr int SLIDES = 30;
constexpr int JPEGS = 10;
constexpr int PNGS = 4;

// A photo-like picture: a gradient with fine noise, so that it compresses as photos do.
QImage photo(QSize size, int seed) {
    // Seeded with the picture's index, so each picture has its own noise and a rebuild with the
    // same library gives the same sequence.
    QImage image(size, QImage::Format_RGB32);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // The seed moves the red ramp by 40 levels per picture and the modulo wraps it: seed 3
            // at x = 4500 of 6000 gives 191 + 120 = 311, stored as 55.
            const int r = (x * 255 / size.width() + seed * 40) % 256;
            const int g = y * 255 / size.height();
            // Blue stays between 128 - 48 = 80 and 128 + 48 = 176. Red and green can leave the
            // byte range once noise is added (250 + 12 = 262), which the clamps bring back to 255.
            const int b = 128 + noise(random) * 4;
            line[x] = qRgb(std::clamp(r + noise(random), 0, 255), std::clamp(g + noise(random), 0, 255),
                           std::clamp(b, 0, 255));
        }
    }
    return image;
}

QStringList make_pictures(const QString& folder) {
    QStringList paths;
    for (int i = 0; i < JPEGS + PNGS; ++i) {
        // The order is relied on later, since picture i goes to slide i: indices 0 to 9 are 6000 ×
        // 4000 JPEGs, 10 to 13 are 4000 × 3000 PNGs, so slot_10 is the first PNG.
        const bool jpeg = i < JPEGS;
        const QString path = QStringLiteral("%1/slot_%2.%3").arg(folder).arg(i).arg(jpeg ? "jpg" : "png");
        // A picture already present is kept on the strength of its name alone. After a change to
        // photo(), the sizes or the quality, a kept folder has to be emptied before the new
        // pictures appear.
        if (!QFileInfo::exists(path)) {
            const QImage image = photo(jpeg ? QSize(6000, 4000) : QSize(4000, 3000), i);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
            file.write(jpeg ? encode_jpeg(image, 88) : encode_png(image));
        }
        paths << path;
    }
    return paths;
}

// The two lists run in parallel: themes.at(i) belongs to slides.at(i), and both must keep the same
// length.
struct Deck {
    QList<PptSlide> slides;
    QStringList themes;
};

// Fourteen slides with a picture (the two picture layouts), then the twelve other layouts in turn.
Deck make_deck(const QStringList& pictures) {
    QStringList others;
    // Picture-free layouts are found by their empty zone list, so a layout added to the table
    // joins the deck without a change here.
    for (const auto& [key, definition] : LAYOUTS) {
        if (definition.image_zones.isEmpty()) others << key;
    }
    Deck deck;
    for (int i = 0; i < SLIDES; ++i) {
        PptSlide slide;
        slide.title = QStringLiteral("第 %1 页：通勤托特包的容量判断").arg(i + 1);
        slide.subtitle = QStringLiteral("副标题");
        slide.bullets = {QStringLiteral("通勤容量优先"), QStringLiteral("轻量五金"), QStringLiteral("防泼面料")};
        if (i < pictures.size()) {
            // Sides alternate every slide and the crop mode changes every third, so slides 0 to 3
            // already show all four pairs: right/contain, left/cover, right/cover, left/contain.
            slide.layout_type =
                i % 2 ? QStringLiteral("image_left_text_right") : QStringLiteral("text_left_image_right");
            ImageSlot slot;
            slot.source_path = pictures.at(i);
            slot.crop_mode = i % 3 ? QStringLiteral("cover") : QStringLiteral("contain");
            slide.image_slots = {slot};
        } else {
            // Counting starts again at zero after the pictures: slide 14 takes the first
            // picture-free layout, and with twelve of them slide 26 starts the second round.
            slide.layout_type = others.at((i - pictures.size()) % others.size());
        }
        deck.slides << slide;
        deck.themes << SUPPORTED_THEME_IDS.at(i % SUPPORTED_THEME_IDS.size());
    }
    return deck;
}

// Milliseconds per slide of painting the whole deck into pictures of `size`.
double render_deck(const Deck& deck, QSize size, SlideImageLoading loading) {
    // Allocated once, before the clock starts, and painted over by each slide, so the time holds
    // painting and no picture allocation.
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < deck.slides.size(); ++i) {
        // Created inside the loop so that it ends with each slide; a paint device takes one active
        // painter at a time.
        QPainter painter(&target);
        render_slide_preview(painter, QRectF(QPointF(), QSizeF(size)), &deck.slides.at(i), deck.themes.at(i), i + 1,
                             SLIDES, false, false, loading);
    }
    return clock.nsecsElapsed() / 1e6 / deck.slides.size();
}

// Runs the event loop (without spinning) until every picture decode has been delivered and the
// repaints it caused are done.
void settle() {
    // The cache is polled from a 10 ms timer, which lets the thread sleep between looks while
    // decode results and paint events are still delivered. Even an idle cache costs one tick, so
    // this wait does not belong inside a fine-grained measurement.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&loop] {
        if (SlideImageCache::instance().idle()) loop.quit();
    });
    check.start(10);
    loop.exec();
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
}

// No key ring: the page's planners are never run here.
class NoKeyBackend : public CredentialBackend {
public:
    // Every call is answered on the spot: no key is found, a write is dropped and a removal
    // reports false, so a run neither reads nor changes stored credentials through this back end.
    bool available() override { return false; }
    std::optional<QString> read() override { return std::nullopt; }
    void write(const QString&) override {}
    bool remove() override { return false; }
};

// Takes a copy, so sorting leaves the caller's list in the order measured. An even count gives the
// upper middle value (the fifth smallest of eight), an empty list gives 0.
double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Wall time on the calling thread. Work that the action merely queues is missed unless the action
// also runs the event loop, which is why the theme and stage actions call processEvents() before
// they paint.
template <class F>
double timed_ms(F&& action) {
    QElapsedTimer clock;
    clock.start();
    action();
    return clock.nsecsElapsed() / 1e6;
}

// The workbench page on the 30-slide deck: a keystroke in the slide title to the repainted canvas
// and card, a theme change (the list rebuilt and painted), entering the editor stage.
void bench_page(const Deck& deck, const QString& folder) {
    const QString root = folder + QStringLiteral("/page_store");
    // A kept folder may still hold the store of an earlier run; removing it makes the page start
    // from this project alone. The generated pictures lie beside it and stay.
    QDir(root).removeRecursively();
    PptProjectRepository repository(root);
    PptImageAssetService assets(repository);
    PptProject project;
    project.title = QStringLiteral("通勤托特包企划");
    project.slides = deck.slides;
    // Only the project's own copy of the slides is changed, so the deck keeps its original picture
    // paths. Saving waits until every slot has its attached asset, because the page below opens
    // the project from the same root.
    for (PptSlide& slide : project.slides) {
        for (ImageSlot& slot : slide.image_slots) {
            ImageSource source;
            source.path = slot.source_path;
            source.source_type = QStringLiteral("local_file");
            assets.apply_to_slot(slot, assets.attach(project, source));
        }
    }
    repository.save(project);

    // An INI file in the bench folder keeps the user's own settings out of the run. It is declared
    // before the page, which receives a pointer to it, and so is destroyed after it.
    QSettings settings(folder + QStringLiteral("/page.ini"), QSettings::IniFormat);
    AiPptWorkbench::Options options;
    options.settings = &settings;
    options.credential_store =
        std::make_shared<GeminiCredentialStore>(std::make_shared<NoKeyBackend>(), QHash<QString, QString>{});
    AiPptWorkbench page(root, nullptr, options);
    page.resize(1440, 900);
    // windowHandle() is null until the native window exists, and painting starts with exposure, so
    // events are run until both are there.
    page.show();
    while (!page.windowHandle() || !page.windowHandle()->isExposed()) QCoreApplication::processEvents();
    settle();
    // The newly selected slide gets its pictures before the timing starts, so that the keystroke
    // figures hold no decode delivery.
    page.slide_list()->setCurrentRow(1);
    settle();

    const auto repaint_current = [&page] {
        // repaint() paints within the call, where update() would only queue the work and leave it
        // outside the timed span.
        page.preview()->repaint();
        if (QWidget* card = page.slide_list()->itemWidget(page.slide_list()->currentItem())) card->repaint();
    };
    QList<double> keys;
    const QString title = page.slide_title_edit()->text();
    for (int i = 0; i < 30; ++i) {
        keys << timed_ms([&] {
            // Appends 1 to 8 characters in turn (i = 7 adds eight, i = 8 adds one). Each text
            // differs from the one before, without which QLineEdit would emit no textChanged, and
            // the title does not keep growing.
            page.slide_title_edit()->setText(title + QString(i % 8 + 1, QChar(u'款')));
            repaint_current();
        });
    }
    QList<double> themes;
    for (int i = 1; i <= 8; ++i) {
        themes << timed_ms([&] {
            // Successive indices differ when the combo has at least two entries; choosing the
            // current index again would emit no change signal and time nothing.
            page.style_theme_combo()->setCurrentIndex(i % page.style_theme_combo()->count());
            QCoreApplication::processEvents();
            page.repaint();
        });
        // Kept out of the timed action, so that decodes started by one theme change do not run
        // into the next measurement.
        settle();
    }
    QList<double> stages;
    for (int i = 0; i < 8; ++i) {
        // Going back to the input stage is not timed, but it must be finished and painted first so
        // that the next click has a real stage change to make.
        page.input_stage_button()->click();
        QCoreApplication::processEvents();
        page.repaint();
        stages << timed_ms([&] {
            page.editor_stage_button()->click();
            QCoreApplication::processEvents();
            page.repaint();
        });
    }
    std::printf("\nworkbench page, 30 slides, warm (median / longest ms)\n");
    std::printf("%-44s %8.2f %8.2f   goal < 16\n", "keystroke in title → canvas and card", median(keys),
                *std::max_element(keys.begin(), keys.end()));
    std::printf("%-44s %8.2f %8.2f   goal < 100\n", "theme change, list rebuilt and painted", median(themes),
                *std::max_element(themes.begin(), themes.end()));
    std::printf("%-44s %8.2f %8.2f\n", "entering the editor stage", median(stages),
                *std::max_element(stages.begin(), stages.end()));
    page.prepare_for_destruction();
}

// grab() paints the widget and its children at once into a new pixmap, so no queued paint event is
// needed. The named variable keeps the pixmap's release behind the clock reading.
double grab_ms(QWidget& widget) {
    QElapsedTimer clock;
    clock.start();
    const QPixmap picture = widget.grab();
    (void)picture;
    return clock.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    const QStringList args = QCoreApplication::arguments().mid(1);
    // --quick leaves out the slow baseline passes (for profiling the pooled path alone).
    const bool quick = args.contains(QStringLiteral("--quick"));
    // Arguments starting with a dash are dropped, so the folder may stand before or after --quick;
    // the first one left is used.
    const QStringList folders = QStringList(args).filter(QRegularExpression(QStringLiteral("^[^-]")));
    const QString folder = folders.isEmpty() ? scratch.path() : folders.first();
    QDir().mkpath(folder);
    std::printf("generating pictures in %s …\n", qPrintable(folder));
    const Deck deck = make_deck(make_pictures(folder));
    auto& cache = SlideImageCache::instance();
    const QSize thumb(184, 104);
    const QSize canvas(960, 540);

    // --- render_slide_preview, per slide.
    const double base_thumb = quick ? 0 : render_deck(deck, thumb, SlideImageLoading::FullSize);
    const double base_canvas = quick ? 0 : render_deck(deck, canvas, SlideImageLoading::FullSize);
    // The order makes the figures cold and warm: empty the cache, render once while decodes are
    // only being requested, wait for them, then average five renders. The second clear keeps
    // entries from the thumbnail passes out of the canvas figures.
    cache.clear();
    const double cold_thumb = render_deck(deck, thumb, SlideImageLoading::Pooled);
    settle();
    double warm_thumb = 0;
    for (int i = 0; i < 5; ++i) warm_thumb += render_deck(deck, thumb, SlideImageLoading::Pooled) / 5;
    cache.clear();
    const double cold_canvas = render_deck(deck, canvas, SlideImageLoading::Pooled);
    settle();
    double warm_canvas = 0;
    for (int i = 0; i < 5; ++i) warm_canvas += render_deck(deck, canvas, SlideImageLoading::Pooled) / 5;

    // --- the canvas widget, repainted with a picture slide.
    SlidePreview preview;
    preview.resize(980, 560);
    preview.set_slide(deck.slides.at(0), deck.themes.at(0), 1, SLIDES);
    preview.show();
    while (!preview.windowHandle() || !preview.windowHandle()->isExposed()) QCoreApplication::processEvents();
    settle();
    set_slide_widget_image_loading(SlideImageLoading::FullSize);
    const double base_repaint = quick ? 0 : grab_ms(preview);
    set_slide_widget_image_loading(SlideImageLoading::Pooled);
    // This untimed grab asks for the picture through the pool and the wait lets it arrive, so the
    // ten repaints below find it cached.
    grab_ms(preview);
    settle();
    double warm_repaint = 0;
    for (int i = 0; i < 10; ++i) warm_repaint = std::max(warm_repaint, grab_ms(preview));

    // --- 30 cards in a list, shown and grabbed.
    QWidget list;
    auto* column = new QVBoxLayout(&list);
    for (int i = 0; i < deck.slides.size(); ++i) {
        auto* card = new SlideThumbnailCard(deck.slides.at(i), deck.themes.at(i), i + 1, SLIDES, &list);
        // Fixed heights make the column at least 30 × 157 = 4710 pixels tall, so a grab paints all
        // the cards and not a screenful.
        card->setFixedSize(202, 157);
        column->addWidget(card);
    }
    // Shown and fully painted first, so that no paint of the window's first exposure falls into a
    // measurement.
    list.show();
    while (!list.windowHandle() || !list.windowHandle()->isExposed()) QCoreApplication::processEvents();
    settle();
    set_slide_widget_image_loading(SlideImageLoading::FullSize);
    const double base_list = quick ? 0 : grab_ms(list);

    set_slide_widget_image_loading(SlideImageLoading::Pooled);
    cache.clear();
    list.update();
    const double cold_list = grab_ms(list);
    // The list fills in while a 5 ms probe timer measures how late the GUI thread answers.
    QElapsedTimer probe_clock;
    qint64 last = 0;
    double worst_stall = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    // Lateness is the gap between two ticks less the 5 ms interval: ticks 23 ms apart count as an
    // 18 ms stall. `last` starts at 0 together with the probe clock, so a delay before the first
    // tick counts too.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probe_clock.nsecsElapsed();
        worst_stall = std::max(worst_stall, (now - last) / 1e6 - 5.0);
        last = now;
    });
    QElapsedTimer fill_clock;
    fill_clock.start();
    probe_clock.start();
    probe.start(5);
    // Read on the GUI thread around the wait, so decoding on the pool's threads is not part of the
    // difference.
    const double cpu_before = bench::thread_cpu_ms();
    settle();
    const double fill_cpu = bench::thread_cpu_ms() - cpu_before;
    // Keeps the probe alive a little longer to catch late repaints. Each round is limited to 5 ms
    // and returns early when nothing is pending.
    for (int i = 0; i < 40; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    probe.stop();
    // Covers the waits in settle() and the extra rounds above, so it is an upper bound for the
    // moment the last picture arrived.
    const double fill_ms = fill_clock.nsecsElapsed() / 1e6;
    double warm_list = 0;
    for (int i = 0; i < 5; ++i) warm_list += grab_ms(list) / 5;

    std::printf("\n%-44s %12s %12s %10s\n", "measure", "baseline ms", "pooled ms", "ratio");
    const auto row = [](const char* name, double base, double pooled) {
        // The floor of 1e-6 avoids a division by zero. 40 ms against 0.5 ms prints 80.0x; with
        // --quick the skipped baselines are 0 and print 0.0x.
        std::printf("%-44s %12.2f %12.2f %9.1fx\n", name, base, pooled, base / std::max(pooled, 1e-6));
    };
    row("thumbnail 184x104, per slide, cold", base_thumb, cold_thumb);
    row("thumbnail 184x104, per slide, warm", base_thumb, warm_thumb);
    row("canvas 960x540, per slide, cold", base_canvas, cold_canvas);
    row("canvas 960x540, per slide, warm", base_canvas, warm_canvas);
    row("canvas widget repaint, picture slide, warm", base_repaint, warm_repaint);
    row("30 cards grabbed, cold (placeholders)", base_list, cold_list);
    row("30 cards grabbed, warm", base_list, warm_list);
    std::printf(
        "\ncold list filled in %.0f ms (GUI thread CPU %.0f ms); longest GUI stall meanwhile %.1f ms "
        "(5 ms probe)\n",
        fill_ms, fill_cpu, worst_stall);
    std::printf("canvas repaint: the longest of ten warm repaints\n");
    std::printf("cache limit %lld MiB\n", static_cast<long long>(cache.cost_limit_bytes() / (1024 * 1024)));
    // Relies on the pooled loading mode set before the list measurement, which is still in force
    // here.
    bench_page(deck, folder);
    return 0;
}
