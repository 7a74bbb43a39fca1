/*
 * Fills a library database through one repository connection and puts matching files on disk.
 * generate first has make_pictures write the seed pictures, then inserts the folders, then the
 * assets with their folder memberships and thumbnail links. One random generator, seeded from the
 * asset count, drives all choices, so adding or moving a draw changes everything drawn after it.
 * Assets get the ids 1 to count, so the library must not hold those ids yet. The seed thumbnails
 * lie under root and must share a file system with the repository's thumbnail folder, because hard
 * links cannot cross from one to another.
 */
#pragma once

// A generated library of realistic shape for the benchmarks that open the real window on it:
// a few hundred folders, assets with every browsing field filled (bulk inserts in one
// transaction). Sixteen real pictures and thumbnails are made once and every asset's thumbnail is
// a hard link to one of them, so views decode real files without a hundred thousand encodes.

#include <unistd.h>

#include <cstdio>
#include <random>

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/sqlite.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"

namespace qimu::bench {

// generate names nine subfolders per group after the first nine entries, so this list must not
// become shorter than nine.
inline const QStringList BAG_TYPES = {"托特包", "斜挎包", "手提包", "双肩包", "钱包",
                                      "腋下包", "水桶包", "链条包", "马鞍包", "信封包"};
inline const QStringList MATERIALS = {"牛皮", "羊皮", "鳄鱼纹", "帆布", "尼龙", "漆皮", "麂皮", "PU", "蛇纹", "编织皮"};
inline const QStringList COLORS = {"黑",   "白", "棕", "驼", "红", "酒红", "蓝",
                                   "藏青", "绿", "灰", "米", "粉", "黄",   "紫"};
inline const QStringList TAGS = {"通勤", "度假",   "复古", "极简", "秋冬", "春夏", "爆款", "客户样", "展会", "大容量",
                                 "小众", "金属扣", "撞色", "绗缝", "流苏", "竹节", "老花", "压纹",   "手工", "新品"};
inline const QStringList SERIES = {"城市", "旅行", "晚宴", "轻奢", "经典"};
// Repeats act as weights: of nine entries three are B, so a third of the assets are rated B on
// average, and two in nine have no rating.
inline const QStringList RATINGS = {"", "", "S", "A", "A", "B", "B", "B", "C"};
// Each entry becomes a top-level folder with nine subfolders: 30 × 10 = 300 folders.
inline const QStringList GROUPS = {"2021 春夏", "2021 秋冬",   "2022 春夏", "2022 秋冬", "2023 春夏", "2023 秋冬",
                                   "2024 春夏", "2024 秋冬",   "客户 A",    "客户 B",    "客户 C",    "客户 D",
                                   "展会 广州", "展会 香港",   "展会 米兰", "竞品 参考", "工厂 东莞", "工厂 广州",
                                   "面料 库",   "五金 库",     "灵感 街拍", "灵感 杂志", "配色 方案", "经典 款",
                                   "样品 待改", "样品 已确认", "大货",      "电商 主图", "直播 款",   "定制"};

// The list must not be empty, since the remainder by zero is undefined.
inline QString pick(const QStringList& list, std::mt19937& rng) { return list[int(rng() % list.size())]; }

// Draws 0 to most items and drops repeats, so the result can be shorter than the number drawn.
// Zero draws give an empty string.
inline QString several(const QStringList& list, int most, std::mt19937& rng) {
    QStringList out;
    const int n = int(rng() % (most + 1));
    for (int i = 0; i < n; ++i) {
        const QString item = pick(list, rng);
        if (!out.contains(item)) out << item;
    }
    return out.join(QStringLiteral(", "));
}

// Ids in order of insertion: a group's folder, then its nine subfolders, then the next group, so
// groups sit at indexes 0, 10, 20 and so on.
struct Generated {
    QList<qint64> folder_ids;
};

// Sixteen real images and their thumbnails; every asset points at one of them.
inline QStringList make_pictures(const QString& root) {
    QStringList thumbs;
    const QString images = QDir(root).filePath(QStringLiteral("images"));
    const QString seeds = QDir(root).filePath(QStringLiteral("seed_thumbs"));
    QDir().mkpath(images);
    for (int i = 0; i < 16; ++i) {
        QImage image(900, 700, QImage::Format_RGB32);
        // Steps of 23 degrees keep the sixteen hues apart: the last is 15 × 23 = 345, still below
        // a full turn. The rectangle takes the opposite hue, for example 50 on a background of
        // 230.
        image.fill(QColor::fromHsv((i * 23) % 360, 60, 235));
        QPainter painter(&image);
        painter.setBrush(QColor::fromHsv((i * 23 + 180) % 360, 160, 140));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(180, 170, 540, 390), 40, 40);
        // Drawing must be finished before the image is saved; the painter would otherwise still be
        // active on it.
        painter.end();
        const QString path = QDir(images).filePath(QStringLiteral("seed_%1.jpg").arg(i));
        image.save(path, "JPG", 85);
        const QString thumb = QDir(seeds).filePath(QStringLiteral("%1.png").arg(i));
        create_thumbnail(path, thumb);
        // The position in this list equals the number in the seed picture's name, so one index
        // finds both the picture and its thumbnail.
        thumbs << thumb;
    }
    return thumbs;
}

inline Generated generate(LibraryRepository& repo, const QString& root, int count) {
    // The same count repeats the same draws on every run. Another count starts a different
    // sequence, so a small library is not the beginning of a larger one.
    std::mt19937 rng(20240512u + unsigned(count));
    const QStringList thumbs = make_pictures(root);
    const QString images = QDir(root).filePath(QStringLiteral("images"));
    Generated out;
    auto connection = repo._connection();
    connection.begin();
    SQLite::Database& db = connection.db();
    {
        // A few hundred folders: thirty groups of nine, some with a level below.
        SQLite::Statement q(db,
                            "INSERT INTO folders(name, parent_id, sort_order, is_system, is_expanded) "
                            "VALUES (?, ?, ?, 0, ?)");
        for (int g = 0; g < GROUPS.size(); ++g) {
            q.reset();
            bind_value(q, 1, GROUPS[g]);
            // Binding without a value sets NULL, which makes this a top-level folder. It cannot be
            // left out: reset keeps old bindings, so the parent id of the previous group's
            // subfolders would still be there.
            q.bind(2);
            q.bind(3, g);
            q.bind(4, 1);
            q.exec();
            // Read before the subfolders are inserted, because each insert on this connection
            // replaces the last row id.
            const qint64 parent = db.getLastInsertRowid();
            out.folder_ids << parent;
            for (int c = 0; c < 9; ++c) {
                q.reset();
                bind_value(q, 1, QStringLiteral("%1 · %2").arg(BAG_TYPES[c], GROUPS[g]));
                q.bind(2, static_cast<int64_t>(parent));
                q.bind(3, c);
                q.bind(4, 0);
                q.exec();
                out.folder_ids << db.getLastInsertRowid();
            }
        }
    }
    // The fixed 900 and 700 repeat the size that make_pictures draws, so change them together. The
    // literal 'file' takes no parameter, which is why imported_at is number 21 although it is the
    // 22nd column.
    SQLite::Statement asset(
        db,
        "INSERT INTO inspirations (id, image_path, name, model_no, bag_type, material_tags, color_tags, tags, series, "
        "year, rating, favorite, deleted, notes, created_at, updated_at, last_used_at, content_hash, file_hash, "
        "source_filename, imported_via, imported_at, original_width, original_height) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'file', ?, 900, 700)");
    // Two draws for one asset can hit the same folder; OR IGNORE skips a row that breaks a
    // uniqueness rule instead of failing.
    SQLite::Statement member(db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    const QString thumb_dir = repo.thumb_dir;
    QDir().mkpath(thumb_dir);
    const QDateTime base(QDate(2021, 1, 1), QTime(9, 0));
    for (int i = 1; i <= count; ++i) {
        const int picture = int(rng() % 16);
        const QString bag = pick(BAG_TYPES, rng);
        // Assets lie about 15 minutes apart. The random part stays below 600 seconds, so the next
        // asset is at least 301 seconds later and creation order follows the ids.
        const QString created = base.addSecs(qint64(i) * 900 + rng() % 600).toString(Qt::ISODate);
        asset.reset();
        asset.bind(1, i);
        bind_value(asset, 2, QDir(images).filePath(QStringLiteral("seed_%1.jpg").arg(picture)));
        bind_value(asset, 3, QStringLiteral("%1 %2 %3").arg(pick(SERIES, rng), pick(COLORS, rng), bag));
        // Each seventh asset has no model number: 7 gets an empty text, 8 gets QM-10008.
        bind_value(asset, 4, i % 7 ? QStringLiteral("QM-%1").arg(10000 + i) : QString());
        // About nine in ten assets carry the same bag type as their name; the rest leave it empty.
        bind_value(asset, 5, rng() % 10 ? bag : QString());
        bind_value(asset, 6, several(MATERIALS, 2, rng));
        bind_value(asset, 7, several(COLORS, 3, rng));
        bind_value(asset, 8, several(TAGS, 4, rng));
        bind_value(asset, 9, pick(SERIES, rng));
        bind_value(asset, 10, QString::number(2021 + int(rng() % 4)));
        bind_value(asset, 11, pick(RATINGS, rng));
        asset.bind(12, rng() % 12 == 0 ? 1 : 0);
        asset.bind(13, rng() % 50 == 0 ? 1 : 0);
        bind_value(asset, 14, rng() % 5 == 0 ? QStringLiteral("客户要求换五金，颜色待定") : QString());
        bind_value(asset, 15, created);
        bind_value(asset, 16, created);
        bind_value(asset, 17,
                   rng() % 3 == 0 ? base.addSecs(qint64(rng() % 100000000)).toString(Qt::ISODate) : QString());
        // Padding with zeros to 64 hex digits gives each asset its own value in the shape of a
        // SHA-256: 300 becomes 61 zeros and 12c.
        bind_value(asset, 18, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')));
        bind_value(asset, 19, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('f')));
        bind_value(asset, 20, QStringLiteral("IMG_%1.jpg").arg(i));
        bind_value(asset, 21, created);
        asset.exec();
        // Most assets sit in one folder, some in two, the rest in none.
        const int r = int(rng() % 100);
        // Of the 100 possible values, 12 give no folder, 80 give one and 8 give two.
        const int memberships = r < 12 ? 0 : r < 92 ? 1 : 2;
        for (int m = 0; m < memberships; ++m) {
            member.reset();
            member.bind(1, i);
            member.bind(2, static_cast<int64_t>(out.folder_ids[int(rng() % out.folder_ids.size())]));
            member.exec();
        }
        const QByteArray link_to = QFile::encodeName(QDir(thumb_dir).filePath(QStringLiteral("%1.png").arg(i)));
        // The link fails if the target name already exists. That is only printed, and the asset's
        // row stays in the database either way.
        if (::link(QFile::encodeName(thumbs[picture]).constData(), link_to.constData()) != 0) {
            std::perror("link");
        }
    }
    // Everything inserted above becomes visible to other connections only here.
    connection.commit();
    return out;
}

}  // namespace qimu::bench
