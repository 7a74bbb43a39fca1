/*
 * Draws numbered pictures into a temporary directory, imports them in one batch, then decorates
 * whatever rows the import reports. Folders and descriptive fields go through the repository's own
 * calls, while the source columns are written afterwards by SQL on the same repository's
 * connection. Every value is derived from the loop index, so equal counts give equal pictures and
 * field values.
 */
#pragma once

// Fills a data folder with a small library through the real import pipeline: photo-like JPEGs of
// varied colours and sizes, spread over three folders (a quarter left without one), and every
// field the details panel shows filled in. Needs no display: images are drawn on QImage only.

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/sqlite.h"
#include "library/import_service.h"
#include "library/library_repository.h"

namespace qimu::bench {

// Returns the importer's result unchanged. With a count of zero or less no picture is drawn and
// the importer gets an empty list; the three folders are still created.
inline ImportResult seed_library(const QString& root, int count) {
    QDir().mkpath(root);
    QTemporaryDir sources;
    QStringList files;
    for (int i = 0; i < count; ++i) {
        // Widths stay in 900 to 1599 and heights in 700 to 1299. For i = 19, 703 % 700 gives a
        // width of 903.
        const int width = 900 + (i * 37) % 700, height = 700 + (i * 53) % 600;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 29) % 360, 60, 235));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a turn round the hue circle from the background, so the shape stands out: i = 10
        // has hue 290 behind and 470 % 360 = 110 in front.
        painter.setBrush(QColor::fromHsv((i * 29 + 180) % 360, 160, 140));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(width * 0.2, height * 0.25, width * 0.6, height * 0.55), 40, 40);
        painter.setBrush(QColor(40, 30, 20));
        painter.drawEllipse(QRectF(width * 0.35, height * 0.1, width * 0.3, height * 0.25));
        // Painting has to finish before the image is saved.
        painter.end();
        const QString path = sources.filePath(QStringLiteral("bag_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        image.save(path, "JPG", 88);
        files << path;
    }
    LibraryRepository library(QDir(root).filePath(QStringLiteral("orvane.db")),
                              QDir(root).filePath(QStringLiteral("images")),
                              QDir(root).filePath(QStringLiteral("thumbs")));
    ImportService importer(library);
    // Must run while the temporary directory lives, since it is deleted with its files on return.
    const ImportResult result = importer.import_sources(files);
    const QStringList names = {QStringLiteral("托特包"), QStringLiteral("斜挎包"), QStringLiteral("钱包")};
    const QStringList materials = {QStringLiteral("牛皮"), QStringLiteral("羊皮"), QStringLiteral("鳄鱼纹")};
    const QStringList colors = {QStringLiteral("黑, 金"), QStringLiteral("驼"), QStringLiteral("酒红, 米")};
    const QStringList ratings = {QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    QList<qint64> folders;
    for (const QString& name : names) folders << library.create_folder(name);
    // Counts over the imported ids, not the drawn files, so a shorter result stays in bounds.
    for (int i = 0; i < result.imported_ids.size(); ++i) {
        const qint64 id = result.imported_ids[i];
        // Indexes 3, 7, 11 and so on get no folder. The same remainder picks year, client and
        // rating, so these are also the 2024, client D, rating C rows.
        if (i % 4 != 3) library.assign_assets_to_folder({id}, folders[i % 3]);
        library.update(id,
                       {{QStringLiteral("model_no"), QStringLiteral("QM-%1").arg(1000 + i)},
                        {QStringLiteral("name"), QStringLiteral("%1 %2号").arg(names[i % 3]).arg(i + 1)},
                        {QStringLiteral("description"), QStringLiteral("翻盖，内置拉链袋")},
                        {QStringLiteral("bag_type"), names[i % 3]},
                        {QStringLiteral("material_tags"), materials[i % 3]},
                        {QStringLiteral("color_tags"), colors[i % 3]},
                        {QStringLiteral("hardware"), i % 2 ? QStringLiteral("金色锁扣") : QStringLiteral("银色链条")},
                        {QStringLiteral("element"), i % 2 ? QStringLiteral("绗缝") : QStringLiteral("撞色包边")},
                        {QStringLiteral("series"), i % 2 ? QStringLiteral("城市") : QStringLiteral("旅行")},
                        {QStringLiteral("year"), QString::number(2021 + i % 4)},
                        {QStringLiteral("client"), QStringLiteral("客户 %1").arg(QChar(u'A' + i % 4))},
                        {QStringLiteral("tags"), QStringLiteral("通勤, 新品")},
                        {QStringLiteral("rating"), ratings[i % 4]}});
    }
    // Where each picture came from, as a capture would have recorded it (no command sets these).
    auto connection = library._connection();
    // One transaction covers all the updates, sparing a commit per row.
    connection.begin();
    SQLite::Statement source(connection.db(),
                             "UPDATE inspirations SET source_domain = ?, source_title = ?, source_page_url = ?, "
                             "source_image_url = ?, imported_at = ? WHERE id = ?");
    for (int i = 0; i < result.imported_ids.size(); ++i) {
        const QString page = QStringLiteral("https://shop.example.com/bags/%1").arg(1000 + i);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        source.reset();
        bind_value(source, 1, QStringLiteral("shop.example.com"));
        bind_value(source, 2, QStringLiteral("新品手袋 %1").arg(1000 + i));
        bind_value(source, 3, page);
        bind_value(source, 4, page + QStringLiteral("/main.jpg"));
        // One day apart: index 0 is 2024-05-01T10:00:00, index 31 falls on 1 June.
        bind_value(source, 5, QDateTime(QDate(2024, 5, 1), QTime(10, 0)).addDays(i).toString(Qt::ISODate));
        // The cast picks one bind overload where qint64 and int64_t are different types.
        source.bind(6, static_cast<int64_t>(result.imported_ids[i]));
        source.exec();
    }
    connection.commit();
    return result;
}

}  // namespace qimu::bench
