/*
 * Builds the whole CSV document in memory, row by row, then hands it to the atomic writer in one
 * piece.
 */
#include "core/csv.h"

#include "core/atomic_file.h"

namespace qimu {

QString csv_row(const QStringList& fields) {
    if (fields.size() == 1 && fields.front().isEmpty()) return QStringLiteral("\"\"\r\n");
    QStringList out;
    out.reserve(fields.size());
    for (const QString& field : fields) {
        if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) || field.contains(QLatin1Char('\r')) ||
            field.contains(QLatin1Char('\n'))) {
            QString quoted = field;
            // Doubled before the outer quotes go on, which must stay single: a"b becomes "a""b".
            quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
            out << QLatin1Char('"') + quoted + QLatin1Char('"');
        } else {
            out << field;
        }
    }
    return out.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

QByteArray csv_document(const QList<QStringList>& rows) {
    // The mark comes once, ahead of the rows, so an empty list still gives three bytes.
    QByteArray bytes("\xEF\xBB\xBF");
    for (const QStringList& row : rows) bytes += csv_row(row).toUtf8();
    return bytes;
}

void write_csv_file(const QString& path, const QList<QStringList>& rows) {
    write_file_atomic(path, csv_document(rows));
}

}  // namespace qimu
