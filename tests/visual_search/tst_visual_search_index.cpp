/*
 * Runs a visual search index against real pictures and a real SQLite file, both made afresh for
 * each test. A test changes the pictures or their records, hands the records to an indexing run,
 * and then checks the returned summary, the rows read over a separate connection and the search
 * results. Runs are cancelled, paused, refused or switched to read-only from inside the progress
 * callback, so the interruption falls at a known record. Ranking is checked by asking for the same
 * search twice, once through the normal path and once through the scan, and comparing the two
 * lists field by field.
 */
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "core/json.h"
#include "core/sqlite.h"
#include "test_support.h"
#include "visual_search/index_task.h"
#include "visual_search/visual_search_index.h"
#include "visual_test_images.h"

using namespace qimu;

namespace {

// Both messages are compared in full, so a change of wording in the index has to be repeated here.
const QString READ_ONLY = QStringLiteral("当前为只读模式，不能修改视觉搜索索引。");
const QString RUNNING = QStringLiteral("已有索引任务正在运行");

// A small library on disk: pictures and the records the window would hand over.
struct Library {
    QString folder;
    // Newest entry first, because add() prepends. The tests edit these maps in place, and the
    // index learns of an edit only when the list is passed to the next run.
    QList<QVariantMap> records;

    // Writes the picture and its record together and returns the picture's path. The seed sets the
    // content and also the width: seed 7 gives 160 + 2 * 16 = 192. Without a date, the id becomes
    // the seconds, so id 7 is dated 2026-01-01 00:00:07 and ids below 60 sort by date in id order.
    QString add(qint64 id, quint32 seed, const QString& created_at = {}, const char* format = "PNG") {
        const QString path =
            QDir(folder).filePath(QStringLiteral("asset%1.%2").arg(id).arg(QString::fromLatin1(format).toLower()));
        // The folder does not exist until the first picture is added, and saving does not create
        // it.
        QDir().mkpath(folder);
        test::photo_like(160 + int(seed % 5) * 16, 120, seed).save(path, format);
        QVariantMap record{
            {"id", id},
            {"image_path", path},
            {"deleted", 0},
            {"created_at", created_at.isEmpty()
                               ? QStringLiteral("2026-01-01 00:00:%1").arg(id % 60, 2, 10, QLatin1Char('0'))
                               : created_at}};
        records.prepend(record);
        return path;
    }
    // The reference points into the list, so use it at once: a later add() or remove() may move
    // the maps. An unknown id aborts the whole test program, since it can only be a mistake in a
    // test.
    QVariantMap& record(qint64 id) {
        for (QVariantMap& r : records) {
            if (r.value("id").toLongLong() == id) return r;
        }
        qFatal("no record %lld", id);
    }
    // Drops the record alone. The picture stays on disk, which keeps "no longer in the library"
    // apart from "file missing".
    void remove(qint64 id) {
        records.removeIf([id](const QVariantMap& r) { return r.value("id").toLongLong() == id; });
    }
    // Returns a copy keyed by id, so later edits to the records do not reach a map taken earlier.
    // Some tests rely on that to pass an outdated record to a search.
    QHash<qint64, QVariantMap> by_id() const {
        QHash<qint64, QVariantMap> map;
        for (const QVariantMap& r : records) map.insert(r.value("id").toLongLong(), r);
        return map;
    }
};

struct Row {
    QString status;
    // Stays -1 when no row was found, which neither stored value, 0 or 1, can be mistaken for.
    int deleted = -1;
    QString error;
    QString hash;
};

// Reads through its own read-only connection, so it sees what was committed and not what an index
// object holds in memory.
Row row_of(const QString& db_path, qint64 id) {
    SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(
        db, "SELECT status, deleted, error_message, perceptual_hash FROM visual_features WHERE asset_id = ?");
    // SQLiteCpp overloads bind by integer type, and qint64 (long long) is a different type from
    // std::int64_t where that is long. The cast keeps the call unambiguous.
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) return {};
    return {column_text(q.getColumn(0)), q.getColumn(1).getInt(), column_text(q.getColumn(2)),
            column_text(q.getColumn(3))};
}

// Edits the database behind the index's back, as another program would. The open flags do not
// include creation, so a wrong path throws instead of leaving an empty database.
void exec(const QString& db_path, const char* sql) {
    SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE);
    db.exec(sql);
}

// Turns a thrown error into its text so that it can be compared. An empty result means the action
// finished without throwing.
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Keeps the order of the results, so comparing two of these lists compares the ranking as well as
// the content.
QList<qint64> ids_of(const std::vector<SearchResult>& results) {
    QList<qint64> ids;
    for (const SearchResult& r : results) ids << r.asset_id;
    return ids;
}

// Every field of two result lists, exactly.
void compare_results(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
    // A failed QCOMPARE returns from this helper, so the loop below runs only when both lists have
    // the same length and b[i] is in range.
    QCOMPARE(ids_of(a), ids_of(b));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const FeatureComparison& x = a[i].comparison;
        const FeatureComparison& y = b[i].comparison;
        QCOMPARE(x.total_similarity, y.total_similarity);
        QCOMPARE(x.contour_score, y.contour_score);
        QCOMPARE(x.color_score, y.color_score);
        QCOMPARE(x.texture_score, y.texture_score);
        QCOMPARE(x.hash_score, y.hash_score);
        QCOMPARE(x.crop_score, y.crop_score);
        QCOMPARE(x.duplicate_probability, y.duplicate_probability);
        QCOMPARE(x.duplicate_type, y.duplicate_type);
        QCOMPARE(x.reasons, y.reasons);
        QCOMPARE(a[i].width, b[i].width);
        QCOMPARE(a[i].height, b[i].height);
        QCOMPARE(a[i].file_size, b[i].file_size);
        QCOMPARE(a[i].sharpness, b[i].sharpness);
        QCOMPARE(a[i].record, b[i].record);
    }
}

}  // namespace

// Qt Test calls init() before and cleanup() after every test function, and again for every data
// row, so the tests share nothing and can run in any order. A slot named after a test with _data
// added supplies its rows.
class TestVisualSearchIndex : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataRoot> root_;
    Library library_;
    // Only a path: the file appears when a writable index is first opened on it.
    QString db_;

    // Each call builds a new index on the same file, so a second call stands for a restart or
    // another program. Opening read-only throws if the database is absent or unusable, so callers
    // that expect this wrap the call in error_of().
    std::unique_ptr<VisualSearchIndex> open(bool writable = true) {
        return std::make_unique<VisualSearchIndex>(db_, QString(), writable);
    }

    // The in-memory ranking against the row-by-row scan, over modes, trash and sorts.
    void check_ranking_equals_scan(const VisualSearchIndex& index, const QString& query_path) {
        // The query's features are extracted once and given to both searches, so a difference can
        // only come from the ranking. Five modes, two trash settings and four sorts make 40
        // comparisons per call.
        const ImageFeatures query = extract_features(query_path);
        const auto records = library_.by_id();
        for (const char* mode : {"combined", "contour", "color", "texture", "duplicate"}) {
            for (bool exclude_trash : {true, false}) {
                for (const char* sort : {"similarity", "date", "sharpness", "size"}) {
                    SearchOptions options;
                    options.mode = QString::fromLatin1(mode);
                    // With a zero threshold and no limit, weak matches stay in the lists and are
                    // compared too.
                    options.threshold = 0.0;
                    options.limit.reset();
                    options.exclude_trash = exclude_trash;
                    options.sort_by = QString::fromLatin1(sort);
                    compare_results(index.search_features(query, records, options),
                                    index.search_features_scan(query, records, options));
                }
            }
        }
    }

    // Shared rows for tests that must behave the same with and without helper threads. It stands
    // outside the private slots, so Qt Test does not take it for a test.
    static void threads_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("on the run's thread") << 1;
        QTest::newRow("on four helpers") << 4;
    }

private slots:
    // The root comes first because both paths below are made from it.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        library_ = Library{root_->file("images"), {}};
        db_ = root_->file("visual_search_index.db");
    }
    void cleanup() { root_.reset(); }

    void unchanged_library_is_skipped_and_not_written() {
        for (int id = 1; id <= 4; ++id) library_.add(id, quint32(id));
        auto index = open();
        IndexRunSummary s = index->index_records(library_.records);
        QCOMPARE(s.total, 4);
        QCOMPARE(s.indexed, 4);
        QCOMPARE(index->feature_count(), 4);
        // Marks every row, so that a later write which sets the time would show even if the
        // summary claimed a skip.
        exec(db_, "UPDATE visual_features SET indexed_at = 'sentinel'");
        s = index->index_records(library_.records);
        QCOMPARE(s.skipped, 4);
        QCOMPARE(s.indexed, 0);
        SQLite::Database db(db_.toStdString());
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM visual_features WHERE indexed_at <> 'sentinel'").getInt(), 0);
        // A changed file is indexed again.
        test::set_age(library_.record(2)["image_path"].toString(), 3600);
        s = index->index_records(library_.records);
        // Only the changed picture counts as indexed; the other three are still skipped, so one
        // change does not spread to the rest.
        QCOMPARE(s.indexed, 1);
        QCOMPARE(s.skipped, 3);
    }

    void trash_and_back() {
        library_.add(1, 1);
        library_.add(2, 2);
        auto index = open();
        index->index_records(library_.records);
        const QString hash = row_of(db_, 1).hash;

        library_.record(1)["deleted"] = 1;
        IndexRunSummary s = index->index_records(library_.records);
        // Moving a record to the trash counts as a skip: the row's flag is updated but the picture
        // is not extracted again.
        QCOMPARE(s.skipped, 2);
        Row row = row_of(db_, 1);
        QCOMPARE(row.status, QStringLiteral("ready"));
        QCOMPARE(row.deleted, 1);
        QCOMPARE(row.hash, hash);
        // The trashed row keeps its hash and its ready status, yet is not counted, so the count
        // falls from 2 to 1.
        QCOMPARE(index->feature_count(), 1);

        library_.record(1)["deleted"] = 0;
        s = index->index_records(library_.records, true);
        QCOMPARE(s.skipped, 2);  // a repair run leaves a ready row alone, trash flag and all
        QCOMPARE(row_of(db_, 1).deleted, 1);
        s = index->index_records(library_.records);
        // A normal run brings the row back and counts it as indexed, while picture 2 is skipped.
        QCOMPARE(s.indexed, 1);
        QCOMPARE(row_of(db_, 1).deleted, 0);

        // Trashed before it was ever indexed: a ready row without features.
        library_.add(3, 3);
        // The flag is given as text here and as a number above; both must be read as trashed.
        library_.record(3)["deleted"] = "1";
        s = index->index_records(library_.records);
        QCOMPARE(s.skipped, 3);
        row = row_of(db_, 3);
        QCOMPARE(row.status, QStringLiteral("ready"));
        QCOMPARE(row.deleted, 1);
        QVERIFY(row.hash.isEmpty());
    }

    void missing_and_corrupt_files_data() { threads_data(); }
    void missing_and_corrupt_files() {
        QFETCH(int, threads);
        const QString gone = library_.add(1, 1);
        library_.add(2, 2);
        const QString junk = test::write_file(QDir(library_.folder).filePath("junk.jpg"), "not a jpeg at all");
        // Entered by hand because add() would write a readable picture.
        library_.records.prepend(QVariantMap{{"id", 3}, {"image_path", junk}, {"deleted", 0}});
        auto index = open();
        index->set_extraction_threads(threads);
        // This first run must come before the file is deleted: it stores the features that picture
        // 1 is later expected to keep.
        index->index_records(library_.records);
        QFile::remove(gone);
        // The second pass shows that a failure is tried and counted again rather than skipped as
        // done. Each pass has two failures, one missing and one unreadable, and one skip for
        // picture 2.
        for (int run = 0; run < 2; ++run) {
            const IndexRunSummary s = index->index_records(library_.records);
            QCOMPARE(s.failed, 2);
            QCOMPARE(s.skipped, 1);
        }
        Row row = row_of(db_, 1);
        QCOMPARE(row.status, QStringLiteral("missing"));
        QCOMPARE(row.deleted, 0);
        QVERIFY(row.error.contains(gone));
        QVERIFY(!row.hash.isEmpty());  // features kept from before
        row = row_of(db_, 3);
        QCOMPARE(row.status, QStringLiteral("failed"));
        QVERIFY2(row.error.startsWith(QStringLiteral("无法读取图片 junk.jpg：")), qPrintable(row.error));
        // Only picture 2 counts: the missing row still has its features but is no longer ready.
        QCOMPARE(index->feature_count(), 1);
    }

    void long_error_is_cut() {
        QString path = root_->path();
        // Four folders of 201 characters each, slash included, take the path past 800 characters,
        // so a message that contains it must be cut. The non-ASCII letter shows that the limit of
        // 500 counts characters and not UTF-8 bytes.
        for (int i = 0; i < 4; ++i) path += QLatin1Char('/') + QString(200, QChar(u'图'));
        library_.records << QVariantMap{{"id", 9}, {"image_path", path + "/a.png"}, {"deleted", 0}};
        auto index = open();
        index->index_records(library_.records);
        const Row row = row_of(db_, 9);
        QCOMPARE(row.status, QStringLiteral("missing"));
        QCOMPARE(row.error.size(), 500);
    }

    void other_algorithm_tag_is_indexed_again() {
        library_.add(1, 1);
        library_.add(2, 2);
        auto index = open();
        index->index_records(library_.records);
        // The file itself is unchanged, so the tag alone must make row 2 out of date. The current
        // tag is the one checked in config_file().
        exec(db_, "UPDATE visual_features SET algorithm_version = 'qimu-basic-visual-v1' WHERE asset_id = 2");
        const IndexRunSummary s = index->index_records(library_.records);
        QCOMPARE(s.indexed, 1);
        QCOMPARE(s.skipped, 1);
    }

    void absent_ids_are_removed() {
        const QString path = library_.add(1, 1);
        library_.add(2, 2);
        auto index = open();
        index->index_records(library_.records);
        // The picture is still on disk, so the status has to come from the absent record and not
        // from a missing file.
        library_.remove(1);
        index->index_records(library_.records);
        const Row row = row_of(db_, 1);
        QCOMPARE(row.status, QStringLiteral("removed"));
        QCOMPARE(row.deleted, 1);
        // Even with its record handed back and the trash included, a removed row is never found.
        QHash<qint64, QVariantMap> records = library_.by_id();
        records.insert(1, QVariantMap{{"id", 1}, {"image_path", path}});
        SearchOptions options;
        options.threshold = 0.0;
        options.exclude_trash = false;
        QVERIFY(!ids_of(index->search(path, records, options)).contains(1));
    }

    void cancel_cases_data() { threads_data(); }
    void cancel_cases() {
        QFETCH(int, threads);
        for (int id = 1; id <= 5; ++id) library_.add(id, quint32(id));
        auto index = open();
        index->set_extraction_threads(threads);
        // Before a run: no effect on the next one.
        index->cancel();
        IndexRunSummary s = index->index_records(library_.records);
        QVERIFY(!s.cancelled);
        QCOMPARE(s.indexed, 5);

        // After n records: counts add up to n, nothing marked removed.
        library_.remove(5);
        // The library now holds 1 to 4 and 6 to 8, seven records, while row 5 is in the database
        // without a record.
        for (int id = 6; id <= 8; ++id) library_.add(id, quint32(id));
        s = index->index_records(library_.records, false, [&](int current, int, const QString&) {
            if (current == 3) index->cancel();
        });
        QVERIFY(s.cancelled);
        QCOMPARE(s.total, 7);
        // The total still names all seven, but only the three reported records are counted, even
        // if helpers have worked ahead.
        QCOMPARE(s.indexed + s.skipped + s.failed, 3);
        // A run that stopped early must not mark absent ids as removed; that is left to a run that
        // completes.
        QCOMPARE(row_of(db_, 5).status, QStringLiteral("ready"));

        // While paused: the run ends with an error; the next starts normally.
        std::thread canceller;
        const QString message = error_of([&] {
            index->index_records(library_.records, false, [&](int current, int, const QString&) {
                if (current == 2) {
                    index->pause();
                    // The callback runs inside the paused run, so the cancel comes from another
                    // thread, as it would from a window's button.
                    canceller = std::thread([&] { index->cancel(); });
                }
            });
        });
        // A std::thread must be joined before it is destroyed, or the program terminates. Joining
        // here also keeps the cancel call from overlapping the next run.
        canceller.join();
        // Cancelling during a pause throws, unlike the cancel above, which returned a summary with
        // the cancelled flag set.
        QCOMPARE(message, QStringLiteral("索引已取消"));
        s = index->index_records(library_.records);
        QVERIFY(!s.cancelled);
        // How many are new depends on what the interrupted runs had already stored, so only the
        // sum is fixed.
        QCOMPARE(s.indexed + s.skipped, 7);
        QCOMPARE(row_of(db_, 5).status, QStringLiteral("removed"));
    }

    void second_run_is_refused() {
        for (int id = 1; id <= 3; ++id) library_.add(id, quint32(id));
        auto index = open();
        index->index_records(library_.records);
        QStringList refusals;
        const IndexRunSummary s = index->index_records(library_.records, false, [&](int current, int, const QString&) {
            if (current != 2) return;
            // The attempts come from a second thread and are joined inside the callback, so the
            // first run is certainly still active during all three. They must be refused at once:
            // if one waited for the run to end, the join would never return.
            std::thread other([&] {
                refusals << error_of([&] { index->index_records(library_.records); });
                refusals << error_of([&] { index->rebuild_and_index(library_.records); });
                refusals << error_of([&] { index->rebuild(); });
            });
            other.join();
        });
        QCOMPARE(refusals, (QStringList{RUNNING, RUNNING, RUNNING}));
        // The first run goes on undisturbed, and the two refused rebuilds have emptied nothing.
        QCOMPARE(s.skipped, 3);
        QCOMPARE(index->feature_count(), 3);
    }

    void rebuild_empties_and_records_the_time() {
        for (int id = 1; id <= 2; ++id) library_.add(id, quint32(id));
        auto index = open();
        index->index_records(library_.records);
        index->rebuild();
        QCOMPARE(index->feature_count(), 0);
        SQLite::Database db(db_.toStdString());
        const QString value = QString::fromStdString(
            db.execAndGet("SELECT value_json FROM index_metadata WHERE key = 'last_rebuild'").getString());
        // The value is stored as JSON, so the quotes belong to it. The time is in whole seconds
        // with a UTC offset, such as "2026-01-01T00:00:07+00:00".
        QVERIFY2(QRegularExpression(R"(^"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00"$)").match(value).hasMatch(),
                 qPrintable(value));
        QCOMPARE(index->rebuild_and_index(library_.records).indexed, 2);
    }

    void read_only_refusals_data() {
        // Holds either a keyword, absent or corrupt, which the test acts on itself, or an SQL
        // statement that it runs as it stands.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::newRow("absent") << "absent"
                                << "只读模式下不存在视觉搜索索引。";
        QTest::newRow("newer version") << "PRAGMA user_version = 2"
                                       << "以图搜图索引版本高于当前程序。";
        QTest::newRow("missing table") << "DROP TABLE index_metadata"
                                       << "视觉搜索索引结构不完整。";
        QTest::newRow("damaged pages") << "corrupt"
                                       << "视觉搜索索引完整性检查失败。";
    }
    void read_only_refusals() {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        if (damage != QStringLiteral("absent")) {
            for (int id = 1; id <= 3; ++id) library_.add(id, quint32(id));
            // The temporary index is destroyed at the end of this statement, so its connection is
            // closed before the file is damaged.
            open()->index_records(library_.records);
            if (damage == QStringLiteral("corrupt")) {
                // Fill the index's rows with junk while the page headers stay: the file opens, the check fails.
                exec(db_, "PRAGMA journal_mode = DELETE");
                SQLite::Database db(db_.toStdString(), SQLite::OPEN_READONLY);
                const int page = db.execAndGet("PRAGMA page_size").getInt();
                const int root =
                    db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'idx_visual_sha'").getInt();
                QFile file(db_);
                QVERIFY(file.open(QIODevice::ReadWrite));
                // Root pages are numbered from 1. With 4096-byte pages and root page 5, writing
                // starts at 4 * 4096 + 2048 = 18432 and fills the page's second half. SQLite
                // stores cells from the end of a page, so the entries are hit and the header is
                // not.
                file.seek(qint64(root - 1) * page + page / 2);
                file.write(QByteArray(page / 2, '\x7f'));
            } else {
                exec(db_, damage.toUtf8().constData());
            }
        }
        QCOMPARE(error_of([&] { open(false); }), message);
        // The refused opening must not leave a database or a configuration file behind.
        if (damage == QStringLiteral("absent")) QVERIFY(QDir(root_->path()).entryList({"visual*"}).isEmpty());
        if (damage == QStringLiteral("PRAGMA user_version = 2")) {
            // The writable message differs: it adds that the index can be deleted and rebuilt.
            QCOMPARE(error_of([&] { open(true); }), QStringLiteral("以图搜图索引版本高于当前程序；可删除索引后重建"));
        }
    }

    void read_only_index_refuses_writes() {
        library_.add(1, 1);
        open()->index_records(library_.records);
        // Removed so that its presence later shows who wrote it: neither opening read-only nor a
        // refused call may bring it back, but switching to writable must.
        QFile::remove(root_->file("visual-search-config.json"));
        auto index = open(false);
        QVERIFY(!index->writable());
        QCOMPARE(error_of([&] { index->index_records(library_.records); }), READ_ONLY);
        QCOMPARE(error_of([&] { index->rebuild(); }), READ_ONLY);
        QCOMPARE(index->feature_count(), 1);
        QVERIFY(!QFile::exists(root_->file("visual-search-config.json")));
        // Switching on fails for a newer schema and falls back to read-only.
        exec(db_, "PRAGMA user_version = 2");
        QVERIFY(!error_of([&] { index->set_writable(true); }).isEmpty());
        QVERIFY(!index->writable());
        exec(db_, "PRAGMA user_version = 1");
        index->set_writable(true);
        QVERIFY(index->writable());
        QVERIFY(QFile::exists(root_->file("visual-search-config.json")));
    }

    // Switched to read-only during a run: the write under way is not committed.
    void read_only_during_a_run() {
        for (int id = 1; id <= 3; ++id) library_.add(id, quint32(id));
        auto index = open();
        const QString message = error_of([&] {
            index->index_records(library_.records, false, [&](int current, int, const QString&) {
                if (current == 2) index->set_writable(false);
            });
        });
        QCOMPARE(message, READ_ONLY);
        // Progress for a record is reported before its write is committed. Record 1 is therefore
        // stored, and record 2, whose callback took the permission away, is not.
        QCOMPARE(index->feature_count(), 1);
    }

    void config_file() {
        // Opening alone writes the file; no run is needed.
        auto index = open();
        QString text = QString::fromUtf8(test::read_file(root_->file("visual-search-config.json")));
        const QRegularExpression time(R"("updated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00")");
        QVERIFY(time.match(text).hasMatch());
        // The time is the only part that varies, so once it is replaced the rest can be compared
        // as text, including key order, indentation and the final newline.
        text.replace(time, QStringLiteral("\"updated_at\": \"T\""));
        QCOMPARE(text, QStringLiteral("{\n"
                                      "  \"algorithm_version\": \"qimu-basic-visual-v1-shrink\",\n"
                                      "  \"model_version\": \"none\",\n"
                                      "  \"engine\": \"libvips CPU-only\",\n"
                                      "  \"index_database\": \"visual_search_index.db\",\n"
                                      "  \"index_rebuildable\": true,\n"
                                      "  \"image_upload\": false,\n"
                                      "  \"updated_at\": \"T\"\n"
                                      "}\n"));
        // Hidden files are listed too, so a leftover temporary file with a leading dot would be
        // found.
        QCOMPARE(QDir(root_->path()).entryList(QDir::Hidden | QDir::Files).filter(".tmp"), QStringList());
        SQLite::Database db(db_.toStdString());
        QCOMPARE(db.execAndGet("PRAGMA journal_mode").getString(), std::string("wal"));
        QCOMPARE(sqlite_user_version(db), 1);
        QCOMPARE(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_visual_status', "
                               "'idx_visual_sha')")
                     .getInt(),
                 2);
    }

    void search_options() {
        const QString twin_source = library_.add(1, 1);
        library_.add(2, 2, QStringLiteral("2026-03-01 10:00:00"));
        library_.add(3, 3, QStringLiteral("2026-02-01 10:00:00"));
        const QString twin = library_.folder + "/twin.png";
        // A byte-for-byte copy under another name and id, which gives the search two exact matches
        // with different dates.
        QFile::copy(twin_source, twin);
        library_.records.prepend(
            QVariantMap{{"id", 4}, {"image_path", twin}, {"deleted", 0}, {"created_at", "2025-12-01 10:00:00"}});
        auto index = open();
        index->index_records(library_.records);
        const auto records = library_.by_id();

        SearchOptions exact;
        exact.threshold = 1.0;
        std::vector<SearchResult> found = index->search(twin_source, records, exact);
        QCOMPARE(ids_of(found), (QList<qint64>{1, 4}));
        QCOMPARE(found[0].comparison.duplicate_type, QStringLiteral("完全重复"));
        QCOMPARE(found[0].record, records.value(1));

        SearchOptions all;
        all.threshold = 0.0;
        all.limit.reset();
        QCOMPARE(index->search(twin_source, records, all).size(), std::size_t(4));
        // Zero and negative limits return nothing, while an unset limit returns everything.
        all.limit = 0;
        QVERIFY(index->search(twin_source, records, all).empty());
        all.limit = -3;
        QVERIFY(index->search(twin_source, records, all).empty());
        all.limit = 2;
        QCOMPARE(index->search(twin_source, records, all).size(), std::size_t(2));
        all.limit.reset();

        all.scope_asset_ids = QSet<qint64>{2, 4};
        QCOMPARE(ids_of(index->search(twin_source, records, all)), (QList<qint64>{4, 2}));
        // An empty scope allows no id at all; only an unset scope means the whole library.
        all.scope_asset_ids = QSet<qint64>{};
        QVERIFY(index->search(twin_source, records, all).empty());
        all.scope_asset_ids.reset();

        // Sorted by date, newest first; by size and sharpness, largest first.
        all.sort_by = QStringLiteral("date");
        // Picture 1 has the default date of 2026-01-01, which puts it after 2 (March) and 3
        // (February) and before the copy from December 2025.
        QCOMPARE(ids_of(index->search(twin_source, records, all)), (QList<qint64>{2, 3, 1, 4}));
        for (const char* key : {"size", "sharpness"}) {
            all.sort_by = QString::fromLatin1(key);
            const auto sorted = index->search(twin_source, records, all);
            for (std::size_t i = 1; i < sorted.size(); ++i) {
                if (all.sort_by == QLatin1String("size")) {
                    // Equal neighbours are allowed because the twins have the same size and
                    // sharpness.
                    QVERIFY(sorted[i - 1].file_size >= sorted[i].file_size);
                } else {
                    QVERIFY(sorted[i - 1].sharpness >= sorted[i].sharpness);
                }
            }
        }
        all.sort_by = QStringLiteral("similarity");
        const auto by_score = index->search(twin_source, records, all);
        QCOMPARE(by_score.front().comparison.total_similarity, 1.0);
        for (std::size_t i = 1; i < by_score.size(); ++i) {
            QVERIFY(by_score[i - 1].comparison.total_similarity >= by_score[i].comparison.total_similarity);
        }

        // Trash: left out by default, found when asked for.
        library_.record(4)["deleted"] = 1;
        // The run copies the flag into the index row. The map taken earlier still shows 4 as not
        // deleted, which the checks below use.
        index->index_records(library_.records);
        QCOMPARE(ids_of(index->search(twin_source, library_.by_id(), exact)), (QList<qint64>{1}));
        exact.exclude_trash = false;
        QCOMPARE(ids_of(index->search(twin_source, library_.by_id(), exact)), (QList<qint64>{1, 4}));
        // A record handed over in the trash is left out even where the row is not.
        QHash<qint64, QVariantMap> trashed = records;
        trashed[1]["deleted"] = 1;
        exact.exclude_trash = true;
        // Each twin is left out for a different reason: 1 by the record passed in, and 4 by its
        // index row, although its record here says it is not deleted.
        QVERIFY(index->search(twin_source, trashed, exact).empty());
        // No record for the id: not a result.
        trashed.remove(1);
        exact.exclude_trash = false;
        QCOMPARE(ids_of(index->search(twin_source, trashed, exact)), (QList<qint64>{4}));
    }

    void unreadable_query_and_bad_vector() {
        library_.add(1, 1);
        auto index = open();
        index->index_records(library_.records);
        const QString junk = test::write_file(root_->file("q.png"), "junk");
        QVERIFY(error_of([&] { index->search(junk, library_.by_id()); }).startsWith("无法读取图片 q.png："));
        // Six bytes cannot be a valid feature vector.
        exec(db_, "UPDATE visual_features SET color_feature = x'010203040506'");
        // A new index has to read the damaged row from the file. Opening it must still succeed;
        // the error is expected from the search.
        auto fresh = open();
        QCOMPARE(error_of([&] { fresh->search(library_.record(1)["image_path"].toString(), library_.by_id()); }),
                 QStringLiteral("索引特征长度无效"));
    }

    void ranking_in_memory_equals_scan_data() { threads_data(); }
    void ranking_in_memory_equals_scan() {
        QFETCH(int, threads);
        // The seeds repeat on purpose or not, but the effect matters: ids 1 and 8 both get 15, and
        // ids 5 and 12 both get 19, so the ranking contains exact ties and the query has a twin.
        for (int id = 1; id <= 12; ++id) library_.add(id, quint32(id % 4 + 1) * 7 + quint32(id));
        const QString query = library_.record(5)["image_path"].toString();
        auto index = open();
        index->set_extraction_threads(threads);
        index->warm_up();  // loaded empty: everything after comes from the index's own writes
        index->index_records(library_.records);
        check_ranking_equals_scan(*index, query);

        // One run now meets two trashed records, an absent one, a new one, a deleted file and a
        // broken file, and the features in memory must follow them all.
        library_.record(2)["deleted"] = 1;
        library_.record(3)["deleted"] = 1;
        library_.remove(4);
        library_.add(20, 99);
        QFile::remove(library_.record(6)["image_path"].toString());
        test::write_file(library_.record(7)["image_path"].toString(), "now broken");
        index->index_records(library_.records);
        check_ranking_equals_scan(*index, query);

        library_.record(2)["deleted"] = 0;
        // A repair run leaves the trashed row as it is, so the record and the row disagree about
        // picture 2 here. Both searches must treat that alike, before and after the normal run
        // below settles it.
        index->index_records(library_.records, true);
        check_ranking_equals_scan(*index, query);
        index->index_records(library_.records);
        check_ranking_equals_scan(*index, query);

        // Rows written by another program with odd shapes are scored the slow way, identically.
        exec(db_, "UPDATE visual_features SET crop_hashes_json = '[\"ab\"]' WHERE asset_id = 8");
        exec(db_, "UPDATE visual_features SET texture_feature = NULL WHERE asset_id = 9");
        exec(db_, "UPDATE visual_features SET perceptual_hash = upper(perceptual_hash) WHERE asset_id = 10");
        // A new index, so that the edited rows are loaded from the file.
        auto other = open();
        check_ranking_equals_scan(*other, query);

        index->rebuild_and_index(library_.records);
        check_ranking_equals_scan(*index, query);
        SQLite::Database db(db_.toStdString());
        // Every ready row must be in memory, including trashed picture 3, whose row is ready
        // without features.
        QCOMPARE(index->feature_cache().row_count(),
                 std::size_t(db.execAndGet("SELECT COUNT(*) FROM visual_features WHERE status = 'ready'").getInt()));
    }

    void task_signals_arrive_on_the_gui_thread() {
        for (int id = 1; id <= 3; ++id) library_.add(id, quint32(id));
        auto index = std::shared_ptr<VisualSearchIndex>(open());
        auto* task = new IndexTask(index, library_.records);
        // Taken before the start because the pool may delete the task once it has run. Sharing
        // ownership keeps the signals object alive for the test.
        std::shared_ptr<IndexSignals> signals_object = task->shared_signals();
        QList<int> progress;
        QList<QThread*> threads;
        IndexRunSummary summary;
        bool done = false;
        // Passing this as the context makes Qt queue the call to the test's thread, although the
        // signal is emitted on a pool thread.
        connect(signals_object.get(), &IndexSignals::progress, this, [&](int current, int total, const QString& name) {
            progress << current;
            QCOMPARE(total, 3);
            QVERIFY(name.startsWith("asset"));
            threads << QThread::currentThread();
        });
        connect(signals_object.get(), &IndexSignals::finished, this, [&](const IndexRunSummary& s) {
            summary = s;
            done = true;
            threads << QThread::currentThread();
        });
        QThreadPool::globalInstance()->start(task);
        // The waiting macro runs the event loop, without which the queued calls would not arrive.
        // They come in the order they were emitted, so all progress is in once done is set.
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        QCOMPARE(progress, (QList<int>{1, 2, 3}));
        QCOMPARE(summary.indexed, 3);
        for (QThread* t : threads) QCOMPARE(t, QThread::currentThread());

        // A rebuild refused while another run holds the lock deletes nothing.
        QString failure;
        auto* blocked = new IndexTask(index, library_.records, true);
        connect(blocked->index_signals(), &IndexSignals::failed, this, [&](const QString& m) { failure = m; });
        index->index_records(library_.records, false, [&](int current, int, const QString&) {
            // Called directly on a plain thread and joined, so the attempt falls inside the outer
            // run, while its lock is held.
            if (current == 1) std::thread([&] { blocked->run(); }).join();
        });
        // This task never went to the pool, so the test deletes it. The failure message is already
        // queued for the test object and is delivered by the wait below.
        delete blocked;
        QTRY_COMPARE_WITH_TIMEOUT(failure, RUNNING, 10000);
        QCOMPARE(index->feature_count(), 3);
    }
};

// A core application without a GUI is enough for the event loop that queued signals need. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVisualSearchIndex)
#include "tst_visual_search_index.moc"
