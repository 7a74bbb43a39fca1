#include "office/pptx_text_measure.h"

#include <algorithm>

#include <unicode/uchar.h>

#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>

namespace qimu {

bool pptx_wide_char(char32_t c) {
    const int w = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return w == U_EA_AMBIGUOUS || w == U_EA_FULLWIDTH || w == U_EA_WIDE;
}

namespace {
thread_local qint64 measurements = 0;
}  // namespace

qint64 pptx_char_measurements() { return measurements; }

double pptx_char_advance_em(char32_t c, bool bold, const QString& family) {
    ++measurements;
    static QMutex mutex;
    static QHash<QString, double> cache;
    const QString key = family + u'\x1f' + QString::number(static_cast<quint32>(c)) + (bold ? u'b' : u'r');
    const QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    double em = 0;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QString text = QString::fromUcs4(&c, 1);
        for (const QString& face : {family.isEmpty() ? PPTX_CN_FONT : family, QStringLiteral("sans-serif")}) {
            QFont font(face);
            font.setPixelSize(1000);
            font.setBold(bold);
            font.setHintingPreference(QFont::PreferNoHinting);
            font.setKerning(false);
            em = std::max(em, QFontMetricsF(font).horizontalAdvance(text) / 1000.0);
        }
    } else {
        // Without a font database: a full em for wide characters, the widest Latin average else.
        em = pptx_wide_char(c) ? 1.0 : 0.7;
    }
    cache.insert(key, em);
    return em;
}

double pptx_seam_em(char32_t previous, char32_t c) {
    ++measurements;
    if (!previous || QChar::isSpace(previous) || QChar::isSpace(c)) return 0;
    return pptx_wide_char(previous) != pptx_wide_char(c) ? 0.25 : 0;
}

double pptx_text_width_points(const QString& text, double size_points, bool bold, const QString& family) {
    double em = 0;
    char32_t previous = 0;
    for (char32_t c : text.toUcs4()) {
        em += pptx_char_advance_em(c, bold, family) + pptx_seam_em(previous, c);
        previous = c;
    }
    return em * size_points;
}

}  // namespace qimu
