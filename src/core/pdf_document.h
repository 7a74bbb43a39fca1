#pragma once

#include <memory>

#include <QIODevice>
#include <QPdfWriter>
#include <QTemporaryFile>

// Every PDF the program writes is painted through PdfDocument.
//
// Qt's PDF writer builds each embedded font's text map (the characters a reader copies, searches
// and extracts) backwards from the font: for each glyph drawn it keeps the lowest code point that
// the font maps to that glyph. The CJK faces the program uses draw an ideograph and its Kangxi or
// supplement radical with one glyph (工 and ⼯, 色 and ⾊, 长 and ⻓), and a space and a tab with
// another, so the page shows 工厂 while its text reads ⼯⼚. The document is therefore painted into
// a scratch file and copied to its destination with those maps mended: the pages are the same
// bytes, only the text the reader gets back changes to the characters that were drawn.

namespace qimu {

class PdfDocument {
public:
    PdfDocument();
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // False when no scratch file could be made; the writer then paints nowhere and write_to fails.
    bool is_open() const;
    QPdfWriter& writer() { return *writer_; }

    // Once the painter has ended: copies the finished document to `out`. False when the
    // document is empty or cannot be read back, or `out` refuses the bytes.
    bool write_to(QIODevice& out);

private:
    bool hold_scratch();

    QTemporaryFile scratch_;
    bool held_ = false;  // the scratch file is locked, as its own lock
    std::unique_ptr<QPdfWriter> writer_;
};

// Copies the PDF in `in` to `out` with its font text maps mended (see above). A document whose
// layout it does not recognise is copied unchanged. False when reading or writing fails.
bool copy_pdf_with_exact_text(QIODevice& in, QIODevice& out);

// The character a text map should give for a glyph that the font also draws for `code_point`:
// the unified ideograph for a radical, a space for a whitespace control, else `code_point`.
char32_t drawn_character(char32_t code_point);

}  // namespace qimu
