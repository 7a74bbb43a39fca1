#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qimu {

// One row as Python's csv module writes it with the default dialect: comma separated, fields
// quoted only when they hold a comma, a quote, CR or LF (quotes doubled), CRLF at the end. A row of
// one empty field is written as "" so that it is not an empty line.
QString csv_row(const QStringList& fields);

// Rows into UTF-8 text with a byte-order mark, as spreadsheet programs expect.
QByteArray csv_document(const QList<QStringList>& rows);

// Writes csv_document(rows) atomically.
void write_csv_file(const QString& path, const QList<QStringList>& rows);

}  // namespace qimu
