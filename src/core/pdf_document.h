#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QPdfWriter>
#include <QSet>
#include <QTemporaryFile>

class QFont;
class QPainter;

// Every PDF the program writes is painted through PdfDocument.
//
// Qt's PDF writer builds each embedded font's text map (the characters a reader copies, searches
// and extracts) backwards from the font: for each glyph drawn it keeps the lowest code point that
// the font maps to that glyph. The CJK faces the program uses draw an ideograph and its Kangxi or
// supplement radical with one glyph (工 and ⼯, 色 and ⾊, 长 and ⻓), and a space and a tab with
// another, so the page shows 工厂 while its text reads ⼯⼚. The document is therefore painted into
// a scratch file and copied to its destination with those maps mended: the pages are the same
// bytes, only the text the reader gets back changes to the characters that were drawn.
//
// A glyph may also stand for several characters that a page may well hold: a CJK face draws 胶
// with the glyph of the rare 㬵, the full-width grave accent with that of ‵, the en dash and the
// figure dash alike. The font tells which characters share each glyph; which of them was drawn
// only the document's own text tells, so a writer notes the text it draws (note_text, or
// note_painted_text for a painting that it can repeat). Where a document draws several characters
// of one glyph, the text map names the everyday one: a unified ideograph or full-width form
// before its look-alike.

namespace qimu {

// The characters each face drew, in the order the pages first draw them, by the face's PostScript
// name; under an empty name those that their own face lacks, drawn by a face standing in for it.
// Qt's writer leaves out of a text map the glyphs of characters outside the Basic Multilingual
// Plane (an ideograph of the extensions) and gives the missing glyph no character; that order
// tells which glyph each of them is, so that the text gets them back.
using DrawnInFaces = QHash<QByteArray, QList<char32_t>>;

class PdfDocument {
public:
    PdfDocument();
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // False when no scratch file could be made; the writer then paints nowhere and write_to fails.
    bool is_open() const;
    QPdfWriter& writer() { return *writer_; }

    // The characters drawn on the pages; a glyph that stands for several characters reads back as
    // the one noted.
    void note_text(const QString& text);
    // The same for text drawn, in this order, in `font`: characters outside the Basic
    // Multilingual Plane then read back too (see DrawnInFaces).
    void note_text(const QString& text, const QFont& font);
    // Notes the text that `paint` draws, painting it onto a device of the writer's size and
    // resolution that keeps nothing but that text.
    void note_painted_text(const std::function<void(QPainter&)>& paint);

    // Once the painter has ended: copies the finished document to `out`. False when the
    // document is empty or cannot be read back, or `out` refuses the bytes.
    bool write_to(QIODevice& out);

private:
    bool hold_scratch();

    QTemporaryFile scratch_;
    bool held_ = false;  // the scratch file is locked, as its own lock
    std::unique_ptr<QPdfWriter> writer_;
    QSet<char32_t> drawn_;
    DrawnInFaces faces_;
    QHash<QByteArray, QSet<char32_t>> seen_in_faces_;
};

// Copies the PDF in `in` to `out` with its font text maps mended (see above), `drawn` holding
// the characters drawn. A document whose layout it does not recognise is copied unchanged.
// False when reading or writing fails.
bool copy_pdf_with_exact_text(QIODevice& in, QIODevice& out, const QSet<char32_t>& drawn = {},
                              const DrawnInFaces& faces = {});

// The character a text map should give for `code_point`'s glyph where the font does not tell
// which characters share it: a space for a whitespace control; else the ideograph sharing a
// radical's glyph when that was drawn, or `code_point` itself when drawn; else the ideograph for a
// radical, or `code_point`.
char32_t drawn_character(char32_t code_point, const QSet<char32_t>& drawn = {});

}  // namespace qimu
