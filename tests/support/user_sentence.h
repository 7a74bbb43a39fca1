#pragma once

#include <algorithm>

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace qimu::test {

// How `sentence` shows `path`: the path whole, or, for a long one, its beginning and its end
// around the "…" that messages put in the middle of long paths. Empty when the sentence shows
// neither. Tests ask this rather than compare the path: whether a message shortens it depends on
// how long the machine's temporary folder is.
inline QString path_as_shown(const QString& sentence, const QString& path) {
    for (const QString& whole : {QDir::toNativeSeparators(path), path}) {
        if (whole.isEmpty()) continue;
        if (sentence.contains(whole)) return whole;
        for (qsizetype cut = sentence.indexOf(u'…'); cut >= 0; cut = sentence.indexOf(u'…', cut + 1)) {
            qsizetype head = std::min(cut, whole.size() - 1);
            while (head > 0 && sentence.mid(cut - head, head) != whole.left(head)) --head;
            qsizetype tail = std::min(sentence.size() - cut - 1, whole.size() - 1);
            while (tail > 0 && sentence.mid(cut + 1, tail) != whole.right(tail)) --tail;
            if (head > 0 && tail > 0 && head + tail < whole.size()) return sentence.mid(cut - head, head + 1 + tail);
        }
    }
    return {};
}
// Whether `sentence` names the file or folder at `path`: whole, or shortened with its name whole.
inline bool names_path(const QString& sentence, const QString& path) {
    const QString shown = path_as_shown(sentence, path);
    return !shown.isEmpty() && shown.endsWith(QDir::toNativeSeparators(path).section(QDir::separator(), -1));
}

// The English of a system text left in a sentence meant for the user ("Read-only file system",
// "VipsJpeg: Premature end of input file", "unable to open database file"): two Latin words in a
// row once the paths the sentence names are taken out. Empty when there is none.
inline QString system_words_in(QString sentence, const QStringList& paths = {}) {
    for (const QString& path : paths) {
        for (QString shown = path_as_shown(sentence, path); !shown.isEmpty(); shown = path_as_shown(sentence, path))
            sentence.remove(shown);
    }
    static const QRegularExpression words(QStringLiteral("[A-Za-z]{2,}[\\s:,'-]+[A-Za-z]{2,}"));
    return words.match(sentence).captured(0);
}

// Whether a sentence names a hidden file of ours (".name.tmp", ".qimu-…") rather than the user's.
inline bool names_hidden_file(const QString& sentence) {
    static const QRegularExpression hidden(QStringLiteral("[/\\\\]\\.[^/\\\\\\s（）]+"));
    return hidden.match(sentence).hasMatch() || sentence.contains(QStringLiteral(".tmp"));
}

}  // namespace qimu::test
