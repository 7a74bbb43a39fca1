#include "office/pptx_text_measure.h"

#include <algorithm>

#include <unicode/uchar.h>

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QMutex>

namespace qimu {

bool pptx_wide_char(char32_t c) {
    const int w = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return w == U_EA_AMBIGUOUS || w == U_EA_FULLWIDTH || w == U_EA_WIDE;
}

PptxScript pptx_script(char32_t c) {
    // Blanks go with their neighbours; so do the marks that combine with the letter before them.
    if (c == U' ' || c == 0x00A0 || c < 0x20 || (c >= 0x0300 && c <= 0x036F)) return PptxScript::Weak;
    // Latin through the spacing modifiers (ASCII and Latin-1 signs such as × · ¥ ° included),
    // Greek, Cyrillic and the alphabets after them; Latin and Greek extended; Glagolitic and
    // Coptic.
    if (c < 0x1100 || (c >= 0x1200 && c <= 0x1DFF) || (c >= 0x1E00 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0x2CFF))
        return PptxScript::Latin;
    // Hangul jamo; CJK radicals, ideographic description, symbols and punctuation, kana, bopomofo,
    // enclosed CJK, compatibility, the unified ideographs, Yi and Hangul syllables; compatibility
    // ideographs and forms; the full-width and half-width forms; the supplementary ideographs.
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7AF) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) ||
        (c >= 0x20000 && c <= 0x3FFFF))
        return PptxScript::Asian;
    // General punctuation, currency, letterlike, number forms, arrows, mathematical and technical
    // signs, enclosed alphanumerics, shapes, symbols, dingbats, emoji.
    return PptxScript::Weak;
}

namespace {

thread_local qint64 measurements = 0;

// One character's advance in the faces an office suite may set it in, in ems.
struct FaceAdvances {
    double asian = 0;  // in the CJK face, or the sans face where that is wider
    double latin = 0;  // in the face Latin text is set in
};

FaceAdvances measure_faces(char32_t c, bool bold, const QString& family) {
    static QMutex mutex;
    static QHash<QString, FaceAdvances> cache;
    static QHash<QString, bool> installed;
    const QString key = family + u'\x1f' + QString::number(static_cast<quint32>(c)) + (bold ? u'b' : u'r');
    const QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    FaceAdvances advances;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QString text = QString::fromUcs4(&c, 1);
        const auto advance = [&](const QString& face) {
            QFont font(face);
            font.setPixelSize(1000);
            font.setBold(bold);
            font.setHintingPreference(QFont::PreferNoHinting);
            font.setKerning(false);
            return QFontMetricsF(font).horizontalAdvance(text) / 1000.0;
        };
        // The named face as this program resolves it (the CJK face where it is missing), and the
        // sans face an office suite puts in its place for Latin text, which is the named face
        // itself only where that is installed.
        auto known = installed.constFind(family);
        if (known == installed.constEnd()) known = installed.insert(family, QFontDatabase::hasFamily(family));
        const double named = advance(family);
        const double sans = advance(QStringLiteral("sans-serif"));
        advances = {std::max(named, sans), *known ? named : sans};
    } else {
        // Without a font database: a full em for wide characters, the widest Latin average else.
        advances = {pptx_wide_char(c) ? 1.0 : 0.7, 0.7};
    }
    cache.insert(key, advances);
    return advances;
}

// The named faces a thread has measured, by number, and their characters' advances: a long
// paragraph asks for every one of its characters.
thread_local QHash<QString, int> family_numbers;
thread_local QList<QString> families;
thread_local QHash<quint64, FaceAdvances> advances_seen;

const FaceAdvances& faces_of(char32_t c, bool bold, int family) {
    const quint64 key = (quint64(family) << 22) | (quint64(c) << 1) | quint64(bold);
    auto it = advances_seen.constFind(key);
    if (it == advances_seen.cend()) it = advances_seen.insert(key, measure_faces(c, bold, families.at(family)));
    return *it;
}

// Where Chinese and Latin text meet, office suites set a quarter em apart.
constexpr double SCRIPT_SEAM_EM = 0.25;

}  // namespace

qint64 pptx_char_measurements() { return measurements; }

PptxRowMeter::PptxRowMeter(bool bold, const QString& family) : bold_(bold) {
    const QString named = family.isEmpty() ? PPTX_CN_FONT : family;
    auto it = family_numbers.constFind(named);
    if (it == family_numbers.cend()) {
        it = family_numbers.insert(named, static_cast<int>(families.size()));
        families << named;
    }
    family_ = *it;
}

void PptxRowMeter::restart(PptxRowStart start) {
    start_ = start;
    script_ = start == PptxRowStart::AfterAsian   ? PptxScript::Asian
              : start == PptxRowStart::AfterLatin ? PptxScript::Latin
                                                  : PptxScript::Weak;
    begun_ = false;
    em_ = 0;
}

double PptxRowMeter::next(char32_t c) const {
    ++measurements;
    const FaceAdvances& advances = faces_of(c, bold_, family_);
    const PptxScript script = pptx_script(c);
    // A weak character takes the script before it; where none is known yet, the wider face.
    if (script == PptxScript::Weak) return script_ == PptxScript::Latin ? advances.latin : advances.asian;
    double em = script == PptxScript::Latin ? advances.latin : advances.asian;
    if (begun_) {
        // The space between the scripts falls before the first character of the other one. At a
        // paragraph's start, weak characters before Chinese text are parted from it as Latin text
        // is; after a row the meter does not see, either script may have come before.
        const bool seam = script_ != PptxScript::Weak         ? script_ != script
                          : start_ == PptxRowStart::Paragraph ? script == PptxScript::Asian
                                                              : true;
        if (seam) em += SCRIPT_SEAM_EM;
    }
    return em;
}

double PptxRowMeter::add(char32_t c) {
    const double em = next(c);
    if (const PptxScript script = pptx_script(c); script != PptxScript::Weak) script_ = script;
    begun_ = true;
    em_ += em;
    return em;
}

double pptx_text_width_points(const QString& text, double size_points, bool bold, const QString& family) {
    PptxRowMeter meter(bold, family);
    for (char32_t c : text.toUcs4()) meter.add(c);
    return meter.em() * size_points;
}

}  // namespace qimu
