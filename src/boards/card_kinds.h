#pragma once

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// The vocabulary of board cards: what each of the seventeen kinds is called, how large a new one
// is, which keys its `structured_data` and `style` hold, and the small shared functions that the
// canvas, the property panel, the dialogs and the PPTX export read. Cards themselves stay the
// store's string-keyed maps; nothing here drops a key that a kind does not use.
//
// No widgets: the export reads this without a user interface.

namespace qimu {

// Display name of each kind (CARD_LABELS) and the `title` of a new card (DEFAULT_TITLES).
extern const QHash<QString, QString> CARD_LABELS;
extern const QHash<QString, QString> DEFAULT_TITLES;
// Width × height in scene pixels that the editor gives a new card of each kind. Image cards take
// their size from the picture (image_card_size); this is what they get without one.
extern const QHash<QString, QSizeF> DEFAULT_CARD_SIZES;

// Kinds that can sit inside a column: all but arrow, column and brush_stroke.
extern const QSet<QString> COLUMN_CHILD_TYPES;
// Framed cards whose text follows one overall `style.font_size` (8 to 36, default 10).
extern const QSet<QString> OVERALL_FONT_CARD_TYPES;
// Cards that take pasted clipboard images.
extern const QSet<QString> CLIPBOARD_IMAGE_CARD_TYPES;
// Drawn objects (painted by their own rules), pictures without a frame, and framed cards.
extern const QSet<QString> DRAWN_CARD_TYPES;
extern const QSet<QString> IMAGE_CARD_TYPES;
extern const QSet<QString> FRAMED_CARD_TYPES;

inline constexpr int OVERALL_FONT_SIZE_DEFAULT = 10;
inline constexpr int OVERALL_FONT_SIZE_MIN = 8;
inline constexpr int OVERALL_FONT_SIZE_MAX = 36;

// Named text fields of `structured_data`, keyed by kind, in display order.
extern const QHash<QString, QStringList> STRUCTURED_FIELDS;
extern const QStringList SERIES_LEGACY_FIELDS;
extern const QStringList SERIES_PLANNING_FIELDS;
// The series fields a card, the panel and the editor show ("辅助包型" and the planning fields are
// kept but never shown).
extern const QStringList SERIES_VISIBLE_FIELDS;

struct SeriesSection {
    QString key;
    QString label;
};
extern const QList<SeriesSection> SERIES_SECTIONS;
extern const QSet<QString> SERIES_HIDDEN_IMAGE_SECTIONS;

// A visible series field and the image section drawn under it, in display order.
struct SeriesImageField {
    QString field;
    QString section;
    QString caption;
};
extern const QList<SeriesImageField> SERIES_IMAGE_FIELD_MAP;
// The entry of SERIES_IMAGE_FIELD_MAP for a field, or nullptr.
const SeriesImageField* series_image_field(const QString& field);

// The one gallery list of material, hardware and competitor cards, and its caption.
extern const QHash<QString, QString> IMAGE_DATA_KEYS;
extern const QHash<QString, QString> IMAGE_DATA_CAPTIONS;
// Gallery lengths the image editor offers.
inline constexpr int MAX_CARD_GALLERY_IMAGES = 12;
inline constexpr int MAX_SERIES_SECTION_IMAGES = 48;

struct NamedColor {
    QString name;
    int red = 0;
    int green = 0;
    int blue = 0;
};
extern const QList<NamedColor> APPROXIMATE_PANTONE_TABLE;
extern const QList<NamedColor> COLOR_NAME_TABLE;
inline constexpr double PANTONE_MATCH_LIMIT = 70.0;

inline const QString DEFAULT_CARD_COLOR = QStringLiteral("#B98367");
inline const QString FREE_TEXT_FALLBACK_FONT = QStringLiteral("Microsoft YaHei UI");
// Handwriting faces preferred for free text, best first. The Windows names stay in stored boards.
extern const QStringList FREE_TEXT_FONT_CANDIDATES;

// ----- new cards --------------------------------------------------------------------------

// What a new card of the kind holds in `structured_data` and `style`. `free_text_font` is the
// family of a new free-text card (empty: preferred_free_text_font()).
QVariantMap default_structured_data(const QString& item_type);
QVariantMap default_style(const QString& item_type, const QString& free_text_font = {});
// A new card record of the kind: item_type, title, text_content, width, height, structured_data
// and style. A todo card is as high as its one empty row needs.
QVariantMap new_card_record(const QString& item_type, const QString& free_text_font = {});
// The title a column keeps once its editing ends, wherever it was typed: the text without the
// blanks around it, and a new column's title when nothing is left.
QString committed_column_title(const QString& typed);
// Size of an image card for a picture of `pixel_size` (an empty size: unreadable, 280 × 180).
QSizeF image_card_size(QSize pixel_size);

// ----- todo rows --------------------------------------------------------------------------

// Python's truth of a stored value: true, a non-zero number, a non-empty text or collection.
bool value_is_truthy(const QVariant& value);
// A todo row's state: `completed` when present, else the older `done`, else false.
bool todo_item_completed(const QVariant& row);

struct TodoNormalization {
    QVariantList rows;  // maps with exactly id, text, completed, done, order
    bool changed = false;
};
// Repairs stored or edited todo rows: plain texts become rows, missing and "pending-" ids get new
// ones, `done` and `completed` agree, order counts from 0. Without `keep_empty` blank rows go;
// with it an empty result becomes one empty row.
TodoNormalization normalized_todo_items(const QVariant& rows, bool keep_empty = true);
// Height in pixels of a todo card with these rows at this width and font size.
double todo_card_height(const QVariant& rows, double width, double font_size = 10);

// ----- colours ----------------------------------------------------------------------------

// "#RRGGBB" in upper case, or a null QString when the value is not six hex digits (a leading "#"
// and surrounding blanks are allowed).
QString normalized_hex_color(const QVariant& value);
// "C:c M:m Y:y K:k" with each channel clamped to 0..255 and each percentage rounded half to even.
QString rgb_to_cmyk(int red, int green, int blue);
// Closest label of APPROXIMATE_PANTONE_TABLE within 70.0, else "需手动选择".
QString nearest_pantone(int red, int green, int blue);
// Closest name of COLOR_NAME_TABLE (always one).
QString approximate_color_name(int red, int green, int blue);

// ----- drawing helpers --------------------------------------------------------------------

// A pipette on a transparent square: the eyedropper button and cursor.
QPixmap pipette_pixmap(int size = 32);

// The handwriting family for free text among `installed_families`: the first candidate that is
// installed (compared with full case folding; the installed spelling is returned) or whose
// registered font substitution resolves to an installed family (the candidate's own name is
// returned, so that a board taken elsewhere asks for the real face); else "Microsoft YaHei UI".
QString preferred_free_text_font(const QStringList& installed_families);
// The same over the font database of this process.
QString preferred_free_text_font();

}  // namespace qimu
