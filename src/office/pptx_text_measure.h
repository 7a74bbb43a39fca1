#pragma once

#include <cstdint>

#include <QString>

#include "office/editable_pptx_export.h"

// How wide a row of deck text is set. A deck names one typeface for Latin and East Asian text
// alike; an office suite that lacks it files every character under a script and sets it in that
// script's face: Chinese in the CJK face, Latin letters, digits and the Latin-1 signs ("×", "·",
// "¥") in the system's sans face. Blanks, general punctuation ("“", "•", "…", "—") and symbols
// take the script of the text before them, and the suite puts a quarter em between Chinese and
// Latin text.
namespace qimu {

// East Asian Width A, F and W: a wide character.
bool pptx_wide_char(char32_t c);

// The script an office suite files a character under.
enum class PptxScript : std::uint8_t {
    Asian,  // Chinese, Japanese and Korean characters, their punctuation and full-width forms
    Latin,  // Latin, Greek and Cyrillic letters, digits, ASCII and Latin-1 signs, other scripts
    Weak,   // blanks, general punctuation and symbols: the script of their neighbours
};
PptxScript pptx_script(char32_t c);

// What comes before a row in its paragraph, which decides the script of the weak characters it
// starts with.
enum class PptxRowStart : std::uint8_t {
    Paragraph,   // nothing: they take the script of the text after them
    AfterAsian,  // an earlier row whose last character of a script is Asian
    AfterLatin,  // ... is Latin
    Unknown,     // an earlier row the measure does not see: they count as wide as either face
};

// One row of deck text as it is set, measured as its characters are added: each character in
// the face its script picks, with the quarter em an office suite sets where Chinese and Latin
// text meet. Where a weak character's script is not yet known (at a paragraph's start) it counts
// in the wider face. A thread measures each character's faces once.
class PptxRowMeter {
public:
    explicit PptxRowMeter(bool bold = false, const QString& family = PPTX_CN_FONT);
    void restart(PptxRowStart start = PptxRowStart::Paragraph);
    // The ems `c` would add to the row if it were set next, the space put before it included.
    double next(char32_t c) const;
    // Sets `c` next; gives the ems it adds.
    double add(char32_t c);
    double em() const { return em_; }

private:
    bool bold_;
    int family_;  // the thread's number for the named face
    PptxRowStart start_ = PptxRowStart::Paragraph;
    PptxScript script_ = PptxScript::Weak;  // of the row's last Asian or Latin character, if any
    bool begun_ = false;
    double em_ = 0;
};

// A row's width at `size_points`, measured from the start of a paragraph.
double pptx_text_width_points(const QString& text, double size_points, bool bold = false,
                              const QString& family = PPTX_CN_FONT);
// How many characters this thread has set on meters: what setting text costs, whatever the
// machine's speed, so that a wrapper's cost can be held to the length of its text.
qint64 pptx_char_measurements();

}  // namespace qimu
