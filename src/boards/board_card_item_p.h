#pragma once

#include <cmath>
#include <list>
#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QSizeF>
#include <QTextDocument>
#include <QVariant>
#include <QVariantMap>

#include "boards/board_card_item.h"

// Shared between the item's geometry and painting sources; not for other modules.

namespace qimu::card_detail {

inline const QString UI_FONT = QStringLiteral("Microsoft YaHei UI");
inline const QColor SELECTION_BLUE = QColor(0x2F, 0x80, 0xED);

bool is_number(const QVariant& value);
// The value as a number, or `fallback` when it is missing, null or not a number.
double number(const QVariant& value, double fallback);
// Python's `value or fallback` for numbers: zero also takes the fallback.
double number_or(const QVariant& value, double fallback);
QString text(const QVariant& value);
// A point stored as a list of at least two numbers.
std::optional<QPointF> point_of(const QVariant& value);
// A colour text that parses, else `fallback`.
QColor color_or(const QVariant& value, const QColor& fallback);
// A card's text font. Cards draw without text shaping: shaping swaps in alternate glyphs for
// digits next to Latin letters ("A-01"), which the PDF export cannot map back to characters, so
// an exported board would lose them from its text. Han and Latin text look the same either way.
QFont card_font(const QString& family);
QFont ui_font(double point_size, bool bold = false);
// Draws a card's text: composed first (see composed_text), since without shaping a combining mark
// typed after its letter would stand over the next one.
void draw_card_text(QPainter* painter, const QRectF& rect, int flags, const QString& value);
// The picture size that fits `box` with its proportions kept, in whole pixels (enlarging too).
QSizeF fitted_size(QSize picture, QSizeF box);
QString cached_free_text_font();

// A corner rounding under a device pixel is drawn as a plain rectangle by the fast path: the
// same pixels but for the corners' antialiasing, at a fraction of the cost.
void draw_rounded_rect(QPainter* painter, const QRectF& rect, double rx, double ry);

}  // namespace qimu::card_detail

namespace qimu {

// Layouts kept between paints, each with the width it was made for.
struct BoardCardItem::Layouts {
    std::optional<std::pair<double, ColorLayout>> color;
    std::optional<std::pair<double, int>> series_height;
    std::optional<QList<ImageEntry>> entries;
    std::optional<std::pair<double, std::shared_ptr<QTextDocument>>> free_text;
    std::optional<std::pair<double, QList<double>>> todo_heights;
    std::optional<QString> kind;
    std::optional<bool> locked;
    std::optional<QPair<QColor, QColor>> palette;
    // Resolved attachment paths (by attachment name; the card's own picture under "\x1F") and the
    // file-check stamp they were resolved in.
    qint64 paths_stamp = -1;
    QHash<QString, QString> paths;
};

struct BoardCardItem::PictureDraw {
    QRectF rect;
    bool unavailable = false;
};

// The card as device pixels for one scale of one view, with everything the paint that made them
// read besides the record: a later paint at the same scale, moved by whole pixels, that finds all
// of it unchanged draws these pixels instead of painting the card again.
struct BoardCardItem::DeviceCache {
    // What the pixels were drawn for.
    double m11 = 0, m12 = 0, m21 = 0, m22 = 0, dpr = 0;
    QPointF fraction;  // the card's offset within its first device pixel
    quint64 revision = 0;
    QRectF rect;
    bool selected = false;
    bool drop_active = false;
    double drop_y = 0;
    QSet<TableCell> table_cells;
    QPainter::RenderHints hints;
    QFont font;
    QPen pen;
    QBrush brush;
    Qt::LayoutDirection direction = Qt::LeftToRight;

    // The pictures the paint resolved and drew, asked again before the pixels are reused: a
    // decode that arrived, a file replaced or a library picture moved makes the card paint anew.
    struct Source {
        bool main = false;
        QVariantMap descriptor;
        QString path;
    };
    struct Shown {
        QString path;
        QSize box;
        qint64 image = 0;
        bool failed = false;
        QSize full;
    };
    QList<Source> sources;
    QList<Shown> shown;
    bool recording = false;

    QImage image;  // null after the first paint at a scale: pixels are kept from the second on
    std::list<DeviceCache*>::iterator lru;
    bool in_lru = false;

    ~DeviceCache();
    void release();
};

}  // namespace qimu
