#pragma once

// Archives reshaped after the program's writer made them, the way a damaged or forged file comes
// from outside: each keeps every member readable, so only the shape of the records differs.

#include <QByteArray>
#include <QString>
#include <QTest>

#include "test_support.h"

namespace qimu::test {

inline quint64 zip_field(const QByteArray& bytes, qsizetype at, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i) value |= quint64(uchar(bytes[at + i])) << (8 * i);
    return value;
}

inline void set_zip_field(QByteArray& bytes, qsizetype at, quint64 value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = char(value >> (8 * i));
}

inline QByteArray zip_fields(std::initializer_list<std::pair<quint64, int>> fields) {
    QByteArray out;
    for (const auto& [value, size] : fields) {
        const qsizetype at = out.size();
        out.resize(at + size);
        set_zip_field(out, at, value, size);
    }
    return out;
}

// The offset of the classic end record of a program-written archive (it ends the file).
inline qsizetype classic_end_record(const QByteArray& bytes) {
    const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    return end >= 0 && end + 22 == bytes.size() ? end : -1;
}

// One byte between the directory and the end records that follow it: the directory no longer
// ends where its record begins. With Zip64 records the byte goes before the Zip64 record, and
// its locator follows it there.
inline void with_gap_before_end_record(const QString& path) {
    QByteArray bytes = read_file(path);
    const qsizetype end = classic_end_record(bytes);
    QVERIFY(end > 0);
    if (end >= 20 && bytes.mid(end - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        const qsizetype zip64 = qsizetype(zip_field(bytes, end - 12, 8));
        QCOMPARE(bytes.mid(zip64, 4), QByteArray("PK\x06\x06", 4));
        set_zip_field(bytes, end - 12, quint64(zip64 + 1), 8);
        bytes.insert(zip64, '\0');
    } else {
        bytes.insert(end, '\0');
    }
    write_file(path, bytes);
}

// The archive's comment holds a second set of end records (classic, or Zip64 record, locator and
// classic record) for the same directory: that directory ends before those records begin.
inline void with_end_record_in_comment(const QString& path, bool zip64) {
    QByteArray bytes = read_file(path);
    const qsizetype end = classic_end_record(bytes);
    QVERIFY(end > 0);
    const quint64 entries = zip_field(bytes, end + 10, 2), size = zip_field(bytes, end + 12, 4),
                  offset = zip_field(bytes, end + 16, 4);
    QByteArray comment;
    if (zip64) {
        comment += QByteArray("PK\x06\x06", 4) + zip_fields({{44, 8}, {45, 2}, {45, 2}, {0, 4}, {0, 4}}) +
                   zip_fields({{entries, 8}, {entries, 8}, {size, 8}, {offset, 8}});
        comment += QByteArray("PK\x06\x07", 4) + zip_fields({{0, 4}, {quint64(end + 22), 8}, {1, 4}});
        comment += QByteArray("PK\x05\x06", 4) +
                   zip_fields({{0, 2}, {0, 2}, {0xffff, 2}, {0xffff, 2}, {0xffffffff, 4}, {0xffffffff, 4}, {0, 2}});
    } else {
        comment += QByteArray("PK\x05\x06", 4) +
                   zip_fields({{0, 2}, {0, 2}, {entries, 2}, {entries, 2}, {size, 4}, {offset, 4}, {0, 2}});
    }
    set_zip_field(bytes, end + 20, quint64(comment.size()), 2);
    write_file(path, bytes + comment);
}

// Every member's local header of a program-written archive (classic records, no Zip64) given a
// 64 KiB extra field of empty tagged fields, which the central directory does not show. The ZIP
// library keeps each such field apart when it reads the local headers.
inline void with_local_extra_fields(const QString& path) {
    const QByteArray bytes = read_file(path);
    const qsizetype end = classic_end_record(bytes);
    QVERIFY(end > 0);
    const qsizetype directory_at = qsizetype(zip_field(bytes, end + 16, 4));
    QByteArray directory = bytes.mid(directory_at, end - directory_at);
    const qint64 entries = qint64(zip_field(bytes, end + 10, 2));
    QByteArray out;
    qsizetype at = 0;
    for (qint64 i = 0; i < entries; ++i) {
        const qsizetype local = qsizetype(zip_field(directory, at + 42, 4));
        const qsizetype name = qsizetype(zip_field(bytes, local + 26, 2)),
                        extra = qsizetype(zip_field(bytes, local + 28, 2));
        QVERIFY(extra == 0);
        QByteArray header = bytes.mid(local, 30 + name);
        QByteArray fields;
        for (int f = 0; f < 16383; ++f) fields += QByteArray("\x99\x99\0\0", 4);
        set_zip_field(header, 28, quint64(fields.size()), 2);
        set_zip_field(directory, at + 42, quint64(out.size()), 4);
        out += header + fields + bytes.mid(local + 30 + name, qsizetype(zip_field(directory, at + 20, 4)));
        at += 46 + qsizetype(zip_field(directory, at + 28, 2) + zip_field(directory, at + 30, 2) +
                             zip_field(directory, at + 32, 2));
    }
    QByteArray record = bytes.mid(end);
    set_zip_field(record, 16, quint64(out.size()), 4);
    write_file(path, out + directory + record);
}

}  // namespace qimu::test
