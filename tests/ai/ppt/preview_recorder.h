/*
 * Lets a test ask what a painter wrote and where, without comparing pixels. A QPainter opened on
 * the recorder sends its text to the private engine, which appends one run per text item to drawn,
 * while shapes, paths and pictures are dropped. The runs are joined into lines only on request, so
 * a test can compare whole lines even where one line arrived in several pieces. Runs pile up for
 * as long as the recorder lives, so pages that are judged apart need a recorder each.
 */
#pragma once

#include <climits>
#include <cmath>

#include <QList>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTextItem>

// A paint device for the slide preview that keeps the texts drawn on it instead of pixels.
namespace qimu::test {

struct DrawnRun {
    QString text;
    // The left end of the baseline in device pixels, after the painter's transform, not the top
    // left corner of the text.
    QPointF at;
    double width = 0;
    int pixel_size = 0;  // of the run's font
};

// What was written on a page: the text runs joined into lines (runs on one baseline, in order), each
// with where it starts.
struct Drawn {
    QList<DrawnRun> runs;

    QList<DrawnRun> lines() const {
        QList<DrawnRun> out;
        for (const DrawnRun& run : runs) {
            // A run continues the line before it if the baselines differ by less than half a pixel
            // and it starts within one pixel of that line's end. A line at x 100, 50 wide, takes
            // in a run at 150.4 but not one at 152. Only the last line is tried, so drawing order
            // matters.
            const bool continues = !out.isEmpty() && std::abs(out.last().at.y() - run.at.y()) < 0.5 &&
                                   std::abs(out.last().at.x() + out.last().width - run.at.x()) < 1.0;
            if (continues) {
                out.last().text += run.text;
                out.last().width += run.width;
            } else {
                out << run;
            }
        }
        return out;
    }
    QStringList texts() const {
        QStringList out;
        for (const DrawnRun& line : lines()) out << line.text;
        return out;
    }
    QString all() const { return texts().join(u'|'); }
    // The lines that are exactly `text`.
    QList<QPointF> where(const QString& text) const {
        QList<QPointF> found;
        for (const DrawnRun& line : lines()) {
            if (line.text == text) found << line.at;
        }
        return found;
    }
};

// A paint device that keeps the texts drawn on it instead of pixels.
class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size = {960, 540}) : size_(size), engine_(this) {}
    QPaintEngine* paintEngine() const override { return const_cast<Engine*>(&engine_); }

    Drawn drawn;

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return size_.width();
            case PdmHeight:
                return size_.height();
            case PdmWidthMM:
                // A width of 960 pixels gives 254 mm, ten inches, which agrees with the 96 dots
                // per inch reported below.
                return size_.width() * 254 / 960;
            case PdmHeightMM:
                return size_.height() * 254 / 960;
            case PdmNumColors:
                return INT_MAX;
            case PdmDepth:
                return 32;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return int(devicePixelRatioFScale());
            default:
                return 0;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(TextRecorder* owner) : QPaintEngine(AllFeatures), owner_(owner) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath&) override {}
        // The engine claims all features, so the painter leaves the transform to it and the
        // position has to be mapped here. The width is kept as measured, so joining runs suits a
        // painter that does not scale.
        void drawTextItem(const QPointF& p, const QTextItem& item) override {
            owner_->drawn.runs.append(
                {item.text(), painter()->transform().map(p), item.width(), item.font().pixelSize()});
        }
        Type type() const override { return User; }

    private:
        TextRecorder* owner_;
    };

    QSize size_;
    Engine engine_;
};

}  // namespace qimu::test
