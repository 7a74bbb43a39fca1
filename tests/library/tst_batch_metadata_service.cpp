/*
 * Checks the batch service directly against a BatchLibrary database, without any widgets. The path
 * through it is preview, which validates a request and returns a token, then apply, which takes
 * the preview with that token and writes values, folders and history in one transaction, then undo
 * of the latest batch. Most refusals are compared by their exact message, since the user reads
 * that text. Tests change rows with plain SQL between the steps to imitate edits made elsewhere.
 * Tables of rows feed the test functions whose names match their _data partner.
 */
#include <QTest>

#include <type_traits>

#include "batch_fixture.h"
#include "core/json.h"
#include "library/batch_metadata_service.h"

using namespace qimu;
using qimu::test::BatchLibrary;

// With no inheritance between the two, a catch of BatchOperationError lets a read-only refusal
// pass through to its own handler.
static_assert(!std::is_base_of_v<BatchOperationError, BatchOperationReadOnlyError>,
              "the dialog must not show a read-only refusal as an ordinary batch failure");
// A cancel does derive from the batch error, so a catch of the base takes it too; code that treats
// cancels apart has to catch BatchCancelled first.
static_assert(std::is_base_of_v<BatchOperationError, BatchCancelled>);

namespace {

// Runs f and returns the message of an E or of a type derived from it. Any other exception
// escapes, so the choice of E also checks the error's type.
template <class E, class F>
QString message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    // A marker that matches no expected message, so a call that wrongly succeeds fails the
    // comparison.
    return QStringLiteral("<no error>");
}

// The smallest valid request, a single text field; tests add a folder or an unknown field to the
// result.
QVariantMap bag(const QString& value) { return {{QStringLiteral("bag_type"), value}}; }

}  // namespace

class TestBatchMetadataService : public QObject {
    Q_OBJECT

private slots:
    // Hooks here capture locals by reference, and the static hook would keep them past the end of
    // the test.
    void cleanup() { BatchMetadataService::set_step_hook({}); }

    // Compares against a fixed token instead of a second computation, so a change to key order,
    // spacing or the way Chinese text is written in the JSON shows up here. The invalid QVariant
    // stands for "no folder" and must be written as null.
    void token_matches_the_uuid5_of_the_canonical_request() {
        QVariantMap changes{{QStringLiteral("bag_type"), QStringLiteral("托特")},
                            {QStringLiteral("folder_id"), QVariant()}};
        // uuid5(NAMESPACE_URL, '{"asset_ids":[1,2],"changes":{"bag_type":"托特","folder_id":null}}')
        QCOMPARE(BatchMetadataService::compute_token({1, 2}, changes),
                 QStringLiteral("8d0302a0f6f45ebea728f56331bf5f95"));
    }

    void token_stable_under_reordering_and_repeats_data() {
        // Holds positions in the ids list, not ids, because the assets are created only later in
        // the test body.
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<bool>("same");
        const QVariantMap base{{QStringLiteral("bag_type"), QStringLiteral("托特")}};
        QTest::newRow("reordered") << QList<int>{2, 0, 1} << base << true;
        // Positions 0, 1, 1, 2, 0 name the same three assets as the reference, so the token must
        // not differ.
        QTest::newRow("repeated") << QList<int>{0, 1, 1, 2, 0} << base << true;
        // Values are trimmed before hashing, so blanks around the text don't make it another
        // request.
        QTest::newRow("untrimmed value") << QList<int>{0, 1, 2}
                                         << QVariantMap{{QStringLiteral("bag_type"), QStringLiteral("  托特 ")}}
                                         << true;
        // The last two rows guard the other direction: a different value or a smaller selection
        // must give a different token.
        QTest::newRow("other value") << QList<int>{0, 1, 2} << bag(QStringLiteral("手提")) << false;
        QTest::newRow("subset") << QList<int>{0, 1} << base << false;
    }
    void token_stable_under_reordering_and_repeats() {
        QFETCH(QList<int>, order);
        QFETCH(QVariantMap, changes);
        QFETCH(bool, same);
        BatchLibrary lib;
        const QList<qint64> ids{lib.add_asset("a"), lib.add_asset("b"), lib.add_asset("c")};
        BatchMetadataService service(lib.db_path);
        const BatchPreview reference = service.preview(ids, bag(QStringLiteral("托特")));
        QList<qint64> picked;
        // Turns positions into real ids, so {2, 0, 1} becomes the ids of c, a and b.
        for (int i : order) picked.append(ids[i]);
        const BatchPreview other = service.preview(picked, changes);
        QCOMPARE(other.preview_token == reference.preview_token, same);
        QCOMPARE(reference.preview_token.size(), 32);
        // An equal token has to mean an equal preview: same id list, same samples and three assets
        // even when five ids were passed.
        if (same) {
            QCOMPARE(other.asset_ids, reference.asset_ids);
            QCOMPARE(other.samples, reference.samples);
            QCOMPARE(other.affected_count, 3);
        }
    }

    void preview_samples() {
        BatchLibrary lib;
        const qint64 folder = lib.add_folder("春季");
        const qint64 a = lib.add_asset("", "旧");
        const qint64 b = lib.add_asset("钱包");
        lib.put_in_folder(a, folder);
        lib.exec(QStringLiteral("UPDATE inspirations SET model_no = 'M-1' WHERE id = %1").arg(a));
        BatchMetadataService service(lib.db_path);
        // The limit of 1 leaves a single sample. It is a although b is passed first, so samples
        // don't follow the order of the arguments.
        const auto p = service.preview(
            {b, a}, {{QStringLiteral("bag_type"), QString()}, {QStringLiteral("folder_id"), QString()}}, 1);
        QCOMPARE(p.samples.size(), 1);
        const BatchSample& s = p.samples.first();
        // The asset was added with an empty name, so the sample falls back to the model number set
        // above.
        QCOMPARE(s.name, QStringLiteral("M-1"));
        // Only the text field appears in before and after; the folder change is reported through
        // the two folder id lists.
        QCOMPARE(s.before, (QList<std::pair<QString, QString>>{{"bag_type", "旧"}}));
        QCOMPARE(s.after, (QList<std::pair<QString, QString>>{{"bag_type", ""}}));
        QCOMPARE(s.folder_ids_before, QList<qint64>{folder});
        QCOMPARE(s.folder_ids_after, QList<qint64>{});
        // An empty string as folder_id is normalised to null, the form that means leaving all
        // folders.
        QVERIFY(p.changes.value("folder_id").isNull());
    }

    void preview_refusals_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::newRow("no ids") << "no ids"
                                << "没有选择素材";
        QTest::newRow("unknown field") << "unknown field"
                                       << "不允许批量修改字段：notes";
        QTest::newRow("empty changes") << "empty changes"
                                       << "请至少选择一个要修改的字段";
        QTest::newRow("missing asset") << "missing asset"
                                       << "部分素材已不存在，请刷新后重试";
        QTest::newRow("trashed asset") << "trashed asset"
                                       << "回收站素材不能批量修改";
        QTest::newRow("system folder") << "system folder"
                                       << "目标文件夹不存在或不可用";
        QTest::newRow("missing folder") << "missing folder"
                                        << "目标文件夹不存在或不可用";
    }
    // Starts from one live asset and a valid change, then spoils one thing for each row, so the
    // message can only come from the check under test.
    void preview_refusals() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a");
        BatchMetadataService service(lib.db_path);
        QList<qint64> ids{a};
        QVariantMap changes = bag("x");
        if (case_name == "no ids") ids.clear();
        // The valid bag_type stays in the request: one field that isn't allowed refuses the whole
        // batch.
        if (case_name == "unknown field") changes.insert("notes", "n");
        if (case_name == "empty changes") changes.clear();
        // The library holds a single asset, so an id this far above it can't exist.
        if (case_name == "missing asset") ids.append(a + 100);
        if (case_name == "trashed asset") lib.exec(QStringLiteral("UPDATE inspirations SET deleted = 1"));
        // The system folder does exist, yet it is refused with the same message as a missing one.
        if (case_name == "system folder") changes.insert("folder_id", lib.system_folder());
        if (case_name == "missing folder") changes.insert("folder_id", 999);
        QCOMPARE(message_of<BatchOperationError>([&] { service.preview(ids, changes); }), message);
    }

    void apply_writes_values_items_and_history() {
        BatchLibrary lib;
        const qint64 f1 = lib.add_folder("一");
        const qint64 f2 = lib.add_folder("二");
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b");
        lib.put_in_folder(a, f1);
        BatchMetadataService service(lib.db_path);
        // Mixes a value that needs trimming, a field that was empty and a folder move, so one
        // apply covers text columns, membership and history.
        const auto p = service.preview({a, b}, {{"bag_type", " 托特 "}, {"year", "2024"}, {"folder_id", f2}});
        const BatchResult r = service.apply(p, p.preview_token);
        QCOMPARE(r.affected_count, 2);
        QCOMPARE(r.operation_id.size(), 32);
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("托特"));
        QCOMPARE(lib.field(b, "year"), QStringLiteral("2024"));
        // New assets start with this fixed old time, so any other value shows that the apply
        // touched the row.
        QVERIFY(lib.field(a, "updated_at") != QStringLiteral("2000-01-01 00:00:00"));
        // The target folder replaces the earlier membership: a was in f1 and is now in f2 only.
        QCOMPARE(lib.folders_of(a), QList<qint64>{f2});
        QCOMPARE(lib.folders_of(b), QList<qint64>{f2});

        const auto history = service.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0]["status"].toString(), QStringLiteral("committed"));
        // Keys are stored in alphabetical order and the folder id as a number. The trimmed value
        // is recorded, not the one typed.
        QCOMPARE(history[0]["field_changes_json"].toString(),
                 QStringLiteral(R"({"bag_type":"托特","folder_id":%1,"year":"2024"})").arg(f2));
        // Commit times are stored in UTC with an explicit offset.
        QVERIFY(history[0]["committed_at"].toString().endsWith("+00:00"));
        auto d = lib.db();
        // The statement uses the connection in d, which is declared first and so is destroyed
        // after it.
        SQLite::Statement q(*d,
                            "SELECT old_values_json, new_values_json, folder_ids_before_json, folder_ids_after_json, "
                            "sort_order FROM batch_operation_items ORDER BY sort_order");
        QVERIFY(q.executeStep());
        // Old and new values leave folder_id out, because folders have columns of their own. The
        // year that was never set is recorded as an empty string, which undo can write back.
        QCOMPARE(column_text(q.getColumn(0)), QStringLiteral(R"({"bag_type":"旧","year":""})"));
        QCOMPARE(column_text(q.getColumn(1)), QStringLiteral(R"({"bag_type":"托特","year":"2024"})"));
        // Folder ids are kept as a JSON array of the whole membership before and after, not as a
        // single id.
        QCOMPARE(column_text(q.getColumn(2)), QStringLiteral("[%1]").arg(f1));
        QCOMPARE(column_text(q.getColumn(3)), QStringLiteral("[%1]").arg(f2));
        QVERIFY(q.executeStep());
        // The second row, for b, carries 1, so the order within the batch is stored and doesn't
        // depend on row order in the table.
        QCOMPARE(q.getColumn(4).getInt(), 1);
    }

    // Moving between folders changes no column of the asset itself, so its update time must stay.
    // The item row is still written, with empty objects in place of text values.
    void folder_only_batch_keeps_updated_at() {
        BatchLibrary lib;
        const qint64 f = lib.add_folder("一");
        const qint64 a = lib.add_asset("a");
        lib.put_in_folder(a, f);
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a}, {{"folder_id", QVariant()}});
        service.apply(p, p.preview_token);
        QCOMPARE(lib.folders_of(a), QList<qint64>{});
        QCOMPARE(lib.field(a, "updated_at"), QStringLiteral("2000-01-01 00:00:00"));
        auto d = lib.db();
        SQLite::Statement q(*d, "SELECT old_values_json, new_values_json FROM batch_operation_items");
        QVERIFY(q.executeStep());
        QCOMPARE(column_text(q.getColumn(0)), QStringLiteral("{}"));
        QCOMPARE(column_text(q.getColumn(1)), QStringLiteral("{}"));
    }

    // The first string names the row in test output; case_name is what the test body compares, and
    // the two differ in wording here.
    void apply_refused_after_drift_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::newRow("token of other values") << "stale token"
                                               << "批处理预览已失效，请重新预览并确认";
        QTest::newRow("edited preview") << "edited preview"
                                        << "批处理预览已失效，请重新预览并确认";
        QTest::newRow("asset trashed") << "trashed"
                                       << "预览后素材进入回收站，请重新预览";
        QTest::newRow("asset deleted") << "deleted"
                                       << "预览后素材发生变化，请重新预览";
        QTest::newRow("folder deleted") << "folder deleted"
                                        << "预览后目标文件夹已不可用";
    }
    // Previews first, changes something, then applies. The apply has to check assets and folder
    // again by itself, since the preview describes an earlier state of the library.
    void apply_refused_after_drift() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        BatchLibrary lib;
        const qint64 f = lib.add_folder("一");
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        BatchMetadataService service(lib.db_path);
        BatchPreview p = service.preview({a, b}, {{"bag_type", "新"}, {"folder_id", f}});
        QString token = p.preview_token;
        if (case_name == "stale token") {
            // This token is genuine but belongs to a request with another value, so it must not
            // open the way for p.
            token = service.preview({a, b}, {{"bag_type", "另"}, {"folder_id", f}}).preview_token;
        }
        if (case_name == "edited preview") {
            // Here token and p.preview_token are still equal. Only computing the token again from
            // the changes can reveal the edit.
            p.changes["bag_type"] = "另";
        }
        // Only b is spoiled, and a is the one checked below: a single bad asset must keep the
        // valid one from being written as well.
        if (case_name == "trashed")
            lib.exec(QStringLiteral("UPDATE inspirations SET deleted = 1 WHERE id = %1").arg(b));
        if (case_name == "deleted") lib.exec(QStringLiteral("DELETE FROM inspirations WHERE id = %1").arg(b));
        if (case_name == "folder deleted") lib.exec(QStringLiteral("DELETE FROM folders WHERE id = %1").arg(f));
        QCOMPARE(message_of<BatchOperationError>([&] { service.apply(p, token); }), message);
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("旧"));
        QCOMPARE(lib.folders_of(a), QList<qint64>{});
        // Refusals leave no history either, otherwise undo would find a batch that never took
        // effect.
        QCOMPARE(lib.count("batch_operations"), 0);
        QCOMPARE(lib.count("batch_operation_items"), 0);
    }

    // A cancel_at of -1 means the flag is already set when apply is called. The other rows are
    // step positions among three assets, where position 1 comes once the first one has been
    // handled.
    void cancel_rolls_back_data() {
        QTest::addColumn<int>("cancel_at");
        QTest::addColumn<QString>("message");
        // The message differs because no transaction has been started yet, so there is nothing to
        // roll back.
        QTest::newRow("before start") << -1 << "批处理已取消，未修改任何数据";
        QTest::newRow("after the first asset") << 1 << "批处理已取消，事务已回滚";
        QTest::newRow("before the last asset") << 2 << "批处理已取消，事务已回滚";
    }
    void cancel_rolls_back() {
        QFETCH(int, cancel_at);
        QFETCH(QString, message);
        BatchLibrary lib;
        const qint64 f = lib.add_folder("一");
        const QList<qint64> ids{lib.add_asset("a", "旧"), lib.add_asset("b", "旧"), lib.add_asset("c", "旧")};
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview(ids, {{"bag_type", "新"}, {"folder_id", f}});
        // True from the start only for the -1 row. The service gets a pointer to this flag, so it
        // must outlive the apply.
        std::atomic_bool cancel(cancel_at < 0);
        // Raising the flag from inside the apply makes the moment of the cancel exact, without
        // threads or timing.
        BatchMetadataService::set_step_hook([&](int position) {
            if (position == cancel_at) cancel = true;
        });
        // Catching BatchCancelled rather than its base shows that a cancel is reported as such and
        // not as an ordinary failure.
        QCOMPARE(message_of<BatchCancelled>([&] { service.apply(p, p.preview_token, &cancel); }), message);
        for (qint64 id : ids) {
            QCOMPARE(lib.field(id, "bag_type"), QStringLiteral("旧"));
            QCOMPARE(lib.field(id, "updated_at"), QStringLiteral("2000-01-01 00:00:00"));
        }
        // No asset was in a folder before, so a single row here would be a membership left behind
        // by the cancelled batch.
        QCOMPARE(lib.count("asset_folders"), 0);
        QCOMPARE(lib.count("batch_operations"), 0);
        QCOMPARE(lib.count("batch_operation_items"), 0);
    }

    void read_only_refuses_writes_but_reads() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        // A writable service commits one batch first, so the refused undo below has something to
        // undo and is turned down for the mode alone.
        BatchMetadataService writer(lib.db_path);
        const auto first = writer.preview({a}, bag("新"));
        writer.apply(first, first.preview_token);

        BatchMetadataService service(lib.db_path, false);
        // Preview and history only read, so they must work with writing switched off.
        const auto p = service.preview({a}, bag("再"));
        QCOMPARE(service.history().size(), 1);
        QCOMPARE(message_of<BatchOperationReadOnlyError>([&] { service.apply(p, p.preview_token); }),
                 QStringLiteral("当前为只读模式，不能执行批处理"));
        QCOMPARE(message_of<BatchOperationReadOnlyError>([&] { service.undo_latest(); }),
                 QStringLiteral("当前为只读模式，不能撤销批处理"));
        // The window switches the flag with the library's.
        service.set_writable(true);
        // The preview was made in read-only mode and is applied as it is: the token depends on the
        // request, not on the mode.
        service.apply(p, p.preview_token);
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("再"));
    }

    void missing_history_tables() {
        BatchLibrary lib;
        // Dropping one history table is enough. The constructor itself refuses, so no service
        // exists that could write batches without recording them.
        lib.exec("DROP TABLE batch_operation_items");
        QCOMPARE(message_of<BatchOperationError>([&] { BatchMetadataService service(lib.db_path); }),
                 QStringLiteral("主资料库缺少安全批处理历史表，请先完成兼容迁移"));
    }

    // Two batches take the value from 一 to 二 to 三, and each undo steps back by one of them. Undone
    // batches are skipped when the latest is looked up, so the third call finds none.
    void undo_chain() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "一");
        BatchMetadataService service(lib.db_path);
        QStringList ops;
        for (const char* value : {"二", "三"}) {
            const auto p = service.preview({a}, bag(value));
            ops.append(service.apply(p, p.preview_token).operation_id);
        }
        // Same second for both commits: the id breaks the tie, so force a clear order instead.
        lib.exec(
            QStringLiteral("UPDATE batch_operations SET committed_at = '2025-01-01T00:00:01+00:00' WHERE id = '%1'")
                .arg(ops[0]));
        lib.exec(
            QStringLiteral("UPDATE batch_operations SET committed_at = '2025-01-01T00:00:02+00:00' WHERE id = '%1'")
                .arg(ops[1]));
        // The later commit time decides: ops[1] is undone first, which brings back the value
        // written by ops[0].
        QCOMPARE(service.undo_latest().operation_id, ops[1]);
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("二"));
        const BatchResult second = service.undo_latest();
        QCOMPARE(second.operation_id, ops[0]);
        QCOMPARE(second.affected_count, 1);
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("一"));
        QCOMPARE(message_of<BatchOperationError>([&] { service.undo_latest(); }), QStringLiteral("没有可撤销的批处理"));
        // Undo keeps the operation rows and marks them with a status and a time, so the history
        // still lists both batches.
        for (const QVariantMap& row : service.history()) {
            QCOMPARE(row["status"].toString(), QStringLiteral("undone"));
            QVERIFY(!row["undone_at"].toString().isEmpty());
        }
    }

    // The confirmation carries the id of the batch the user was shown. If another one has become
    // the latest since, undo must refuse rather than revert something nobody agreed to.
    void undo_refuses_a_stale_confirmation() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "一");
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a}, bag("二"));
        service.apply(p, p.preview_token);
        QCOMPARE(message_of<BatchOperationError>([&] { service.undo_latest(QStringLiteral("0123"), {}); }),
                 QStringLiteral("最近一次批处理已变化，请重新确认撤销"));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("二"));
    }

    // Undo puts back only what still looks the way the batch left it; later edits stay unless
    // the user confirmed those assets too.
    void undo_drift_rule_data() {
        QTest::addColumn<bool>("batch_moves_folders");
        QTest::addColumn<QString>("later_edit");
        // Whether the id of a is passed to undo as confirmed. Asset b is never edited later, so it
        // serves as the control.
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QStringList>("drift_fields");
        QTest::addColumn<bool>("drift_folders");
        QTest::addColumn<QString>("a_bag_after_undo");
        QTest::addColumn<QString>("a_folders_after_undo");  // "before", "batch", "hand"
        // The folder is "hand" even without a later edit, because for text-only batches the test
        // body moves a there in any case.
        QTest::newRow("no later edit") << false << "" << false << QStringList{} << false << "旧"
                                       << "hand";
        QTest::newRow("text edited, left") << false << "text" << false << QStringList{"bag_type"} << false << "手改"
                                           << "hand";
        QTest::newRow("text edited, confirmed") << false << "text" << true << QStringList{"bag_type"} << false << "旧"
                                                << "hand";
        // The batch never changed folders, so a later move is not drift: the text is restored and
        // the asset stays where it was put.
        QTest::newRow("text-only batch ignores later folder moves")
            << false << "folder" << false << QStringList{} << false << "旧"
            << "hand";
        // Drift counts for the asset as a whole. Only its folder was changed by hand, yet its text
        // stays at "新" too.
        QTest::newRow("folder batch, moved later, left") << true << "folder" << false << QStringList{} << true << "新"
                                                         << "hand";
        // With a confirmed, both parts go back and the move made by hand is overwritten.
        QTest::newRow("folder batch, moved later, confirmed")
            << true << "folder" << true << QStringList{} << true << "旧"
            << "before";
        QTest::newRow("folder batch, untouched") << true << "" << false << QStringList{} << false << "旧"
                                                 << "before";
    }
    void undo_drift_rule() {
        QFETCH(bool, batch_moves_folders);
        QFETCH(QString, later_edit);
        QFETCH(bool, confirm);
        QFETCH(QStringList, drift_fields);
        QFETCH(bool, drift_folders);
        QFETCH(QString, a_bag_after_undo);
        QFETCH(QString, a_folders_after_undo);
        BatchLibrary lib;
        const qint64 f_before = lib.add_folder("原");
        const qint64 f_batch = lib.add_folder("批");
        const qint64 f_hand = lib.add_folder("手");
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        lib.put_in_folder(a, f_before);
        lib.put_in_folder(b, f_before);
        BatchMetadataService service(lib.db_path);
        QVariantMap changes = bag("新");
        if (batch_moves_folders) changes.insert("folder_id", f_batch);
        const auto p = service.preview({a, b}, changes);
        const QString op = service.apply(p, p.preview_token).operation_id;

        // For a text-only batch the hand move is where the asset should stay after undo.
        lib.exec(QStringLiteral("DELETE FROM asset_folders WHERE asset_id = %1").arg(a));
        // Three outcomes: a later folder edit puts a into f_hand, a folder batch without one puts
        // it back into f_batch, so it matches what the batch left, and a text-only batch again
        // uses f_hand.
        lib.put_in_folder(a, later_edit == "folder" ? f_hand : (batch_moves_folders ? f_batch : f_hand));
        if (later_edit == "text")
            lib.exec(QStringLiteral("UPDATE inspirations SET bag_type = '手改' WHERE id = %1").arg(a));

        // The plan is read before the undo and supplies what the confirmation needs: the batch id,
        // the number of items and the drifted assets alone.
        const BatchUndoPreview plan = service.undo_preview();
        QCOMPARE(plan.operation_id, op);
        QCOMPARE(plan.item_count, 2);
        const bool drifted = !drift_fields.isEmpty() || drift_folders;
        QCOMPARE(plan.drifted.size(), drifted ? 1 : 0);
        if (drifted) {
            // Names which part differs, a text field or the folders, so the user can be told what
            // would be overwritten.
            QCOMPARE(plan.drifted[0].asset_id, a);
            QCOMPARE(plan.drifted[0].fields, drift_fields);
            QCOMPARE(plan.drifted[0].folders, drift_folders);
        }

        QSet<qint64> confirmed;
        if (confirm) confirmed.insert(a);
        const BatchResult r = service.undo_latest(op, confirmed);
        // Only an asset that drifted and wasn't confirmed is left alone. For "text edited, left"
        // that gives 1 left and 2 - 1 = 1 restored; once confirmed it is 0 and 2.
        const int left = drifted && !confirm ? 1 : 0;
        QCOMPARE(r.left_unchanged_count, left);
        QCOMPARE(r.affected_count, 2 - left);
        QCOMPARE(lib.field(b, "bag_type"), QStringLiteral("旧"));
        // True for both kinds of batch: b either never left f_before or is moved back to it.
        QCOMPARE(lib.folders_of(b), QList<qint64>{f_before});
        QCOMPARE(lib.field(a, "bag_type"), a_bag_after_undo);
        const qint64 expected_folder = a_folders_after_undo == "before"  ? f_before
                                       : a_folders_after_undo == "batch" ? f_batch
                                                                         : f_hand;
        QCOMPARE(lib.folders_of(a), QList<qint64>{expected_folder});

        const Json preview_json = parse_json(service.history()[0]["preview_json"].toString().toUtf8());
        // The undo adds its count to the JSON stored with the operation and must keep the samples
        // already there.
        QCOMPARE(preview_json["undo_left_unchanged_count"].get<int>(), left);
        QVERIFY(preview_json.contains("samples"));
    }

    // The membership to restore points at a folder that is gone. The undo refuses as a whole: the
    // text isn't put back alone, and the batch stays committed.
    void undo_with_deleted_before_folder_changes_nothing() {
        BatchLibrary lib;
        const qint64 f_before = lib.add_folder("原");
        const qint64 f_batch = lib.add_folder("批");
        const qint64 a = lib.add_asset("a", "旧");
        lib.put_in_folder(a, f_before);
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a}, {{"bag_type", "新"}, {"folder_id", f_batch}});
        service.apply(p, p.preview_token);
        lib.exec(QStringLiteral("DELETE FROM folders WHERE id = %1").arg(f_before));
        QCOMPARE(message_of<BatchOperationError>([&] { service.undo_latest(); }),
                 QStringLiteral("原文件夹已不存在，无法安全撤销"));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("新"));
        QCOMPARE(lib.folders_of(a), QList<qint64>{f_batch});
        QCOMPARE(service.history()[0]["status"].toString(), QStringLiteral("committed"));
    }

    // Unlike apply, undo doesn't refuse when an asset has disappeared; it restores the remaining
    // one and counts only that.
    void undo_after_permanent_delete_counts_the_rest() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a, b}, bag("新"));
        service.apply(p, p.preview_token);
        lib.exec(QStringLiteral("DELETE FROM inspirations WHERE id = %1").arg(a));
        const BatchResult r = service.undo_latest();
        QCOMPARE(r.affected_count, 1);
        QCOMPARE(lib.field(b, "bag_type"), QStringLiteral("旧"));
    }

    void history_limit() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a");
        BatchMetadataService service(lib.db_path);
        for (const char* v : {"1", "2", "3"}) {
            const auto p = service.preview({a}, bag(v));
            service.apply(p, p.preview_token);
        }
        QCOMPARE(service.history(2).size(), 2);
        // A limit of 0 is raised to 1 and doesn't mean "no rows" or "no limit".
        QCOMPARE(service.history(0).size(), 1);
        QCOMPARE(service.history().size(), 3);
    }

    void filename_suggestions_data() {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("model_no");
        // The base name splits at "_" and "-" into AB123, 2024 and tote. The first piece is the
        // model number, and the piece that looks like a year is the year.
        QTest::newRow("model and year") << "C:/imports/AB123_2024-tote.jpg"
                                        << "2024"
                                        << "AB123";
        // A single piece may serve as both, so 2024 is suggested twice.
        QTest::newRow("year only piece") << "2024.jpg"
                                         << "2024"
                                         << "2024";
        // Four digits alone aren't enough: 1850 lies outside the accepted years and remains only
        // as the model number.
        QTest::newRow("year out of range") << "1850-x.png"
                                           << ""
                                           << "1850";
        // Full-width digits count as a year and are returned as written, not converted to ASCII.
        QTest::newRow("full-width digits") << "包-２０２３.png"
                                           << "２０２３"
                                           << "包";
        // Backslashes separate folders as well, the empty piece before the leading "_" is skipped,
        // and blanks around a piece are removed.
        QTest::newRow("backslash path, blanks") << "D:\\a\\ _K9 - 2200 .png"
                                                << "2200"
                                                << "K9";
        // A year must fill the whole piece; 2024 at the start of a longer number doesn't count.
        QTest::newRow("five digits") << "20245.png"
                                     << ""
                                     << "20245";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << "";
        QTest::newRow("only separators") << "_-_.jpg"
                                         << ""
                                         << "";
    }
    void filename_suggestions() {
        QFETCH(QString, filename);
        QFETCH(QString, year);
        QFETCH(QString, model_no);
        FilenameSuggestions expected;
        // An empty column means that no entry is expected at all, rather than one with an empty
        // value. The year comes before the model number, and the comparison depends on that order.
        if (!year.isEmpty()) expected.append({"year", year});
        if (!model_no.isEmpty()) expected.append({"model_no", model_no});
        // A static call on the name alone, so this test needs no library.
        QCOMPARE(BatchMetadataService::preview_filename_parse(filename), expected);
    }
};

// Nothing here uses widgets, so a core application without a GUI is enough and the tests run
// without a display.
QTEST_GUILESS_MAIN(TestBatchMetadataService)
#include "tst_batch_metadata_service.moc"
