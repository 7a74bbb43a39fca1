#pragma once

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace qimu::test {

// The English of a system text left in a sentence meant for the user ("Read-only file system",
// "VipsJpeg: Premature end of input file", "unable to open database file"): two Latin words in a
// row once the paths the sentence names are taken out. Empty when there is none.
inline QString system_words_in(QString sentence, const QStringList& paths = {}) {
    for (const QString& path : paths) {
        sentence.remove(QDir::toNativeSeparators(path));
        sentence.remove(path);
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
