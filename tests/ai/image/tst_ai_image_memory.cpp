/*
 * Drives the AI image conversation store through its public calls, with real picture files and a
 * real SQLite database in a folder of each test's own. Most tests create a conversation, commit
 * generation turns to it and read the result back through the store. Where the store's own answer
 * is not enough, they open the database file over a second connection or compare the folder
 * listing before and after. Rows made by a slot ending in _data feed the slot of the same name.
 * The result write fault hook lives outside any store object, so the test that sets it must also
 * clear it.
 */
#include <QTest>

#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ai/image/ai_image_memory.h"
#include "core/sqlite.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The shade goes into the red channel alone, so two pictures made with different shades can be
// told apart by comparing one pixel. It has to stay within 0 to 255 for QColor to accept it; the
// largest used here is 160.
QImage picture(int shade) {
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(QColor(shade, 40, 90));
    return image;
}

// Gives each turn a fresh id and the current time and leaves the parameters at their defaults. A
// test that cares about the generation count sets it on the returned task.
AIImageGenerationTask task_for(const QString& prompt) {
    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = prompt;
    task.created_at = ai_image_memory::utc_now();
    return task;
}

// Every file and folder under a root, as relative paths, to compare before and after.
QStringList tree(const QString& root) {
    // Compares names, not contents: a file rewritten in place gives the same list. Hidden entries
    // and empty folders are listed too, so leftovers of either kind show up as a difference.
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) entries << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so two lists of the same folder are comparable only once
    // sorted.
    entries.sort();
    return entries;
}

// Reads over its own connection, so it sees what has been committed to the file and not what a
// store holds in an open transaction. The table name is spliced into the SQL because SQLite cannot
// bind an identifier; pass fixed names only.
qint64 count_rows(const QString& db_path, const char* table) {
    auto db = open_sqlite(db_path, SqliteOptions{.read_only = true});
    SQLite::Statement q(*db, std::string("SELECT COUNT(*) FROM ") + table);
    // COUNT(*) without GROUP BY yields exactly one row, even for an empty table, so the step's
    // result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Opens a second, writable connection beside the store's and drops it on return. Tests use it to
// plant states that they do not reach through the store's own calls. The text may hold several
// statements separated by semicolons.
void exec_sql(const QString& db_path, const QString& sql) {
    auto db = open_sqlite(db_path);
    db->exec(sql.toStdString());
}

// Runs the call and hands back the message of an E or a type derived from it. An exception of
// another type passes through and fails the test, so a comparison on the result checks both type
// and text.
template <class E>
QString thrown_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& failure) {
        return failure.message();
    }
    // A visible marker instead of an empty string makes a failed comparison say that the call went
    // through.
    return QStringLiteral("<nothing thrown>");
}

const char* const kTables[] = {"ai_conversations",    "ai_messages",           "ai_message_attachments",
                               "ai_generation_tasks", "ai_generation_results", "ai_conversation_memory",
                               "ai_user_preferences"};

}  // namespace

// Each slot builds its own store, so the tests do not depend on the order in which they run. A
// slot ending in _data is not a test itself: Qt Test calls it to fill the table from which QFETCH
// reads in the slot without the suffix.
class TestAIImageMemory : public QObject {
    Q_OBJECT

private slots:
    void fresh_writable_root_has_schema_and_defaults();
    void read_only_empty_root_creates_nothing();
    void read_only_database_refuses_writes_until_writable_data();
    void read_only_database_refuses_writes_until_writable();
    void rename_trims_and_falls_back();
    void references_are_managed_once_and_copied_with_suffix();
    void turn_is_stored_and_read_back();
    void messages_keep_turns_and_conversations_apart();
    void vanished_base_gives_plain_turn();
    void failed_turn_leaves_nothing_data();
    void failed_turn_leaves_nothing();
    void summary_from_the_eleventh_turn();
    void design_keywords_data();
    void design_keywords();
    void summary_failure_still_returns_turn();
    void delete_keeps_files_other_conversations_record();
    void damaged_database_is_kept_aside_data();
    void damaged_database_is_kept_aside();
    void damaged_database_read_only_opens_nothing();
    void malformed_json_reads_as_fallback();
    void temporary_root_removed_on_close();
};

void TestAIImageMemory::fresh_writable_root_has_schema_and_defaults() {
    test::TempDataRoot data;
    // Two missing levels, so the store has to create the parent folder as well as its own.
    const QString root = data.file(QStringLiteral("memory/nested"));
    AIImageMemoryStore store(root);
    QVERIFY(QFileInfo(root + QStringLiteral("/attachments")).isDir());
    QVERIFY(QFileInfo::exists(store.database_path()));
    QVERIFY(store.list_conversations().isEmpty());
    QVERIFY(store.get_user_preference(QStringLiteral("long_term_preferences")).value() == default_user_preferences());
    QVERIFY(store.recent_prompts().isEmpty());
    QVERIFY(store.damage_notice().isEmpty());
    store.close();

    // From here on the file is inspected directly, after the store has closed it, so the checks
    // cover what really reached the disk.
    auto db = open_sqlite(root + QStringLiteral("/ai_image_workbench.db"), SqliteOptions{.read_only = true});
    for (const char* table : kTables) QVERIFY2(sqlite_table_exists(*db, QString::fromUtf8(table)), table);
    SQLite::Statement index(*db,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                            "'ai_messages_conversation_sequence'");
    index.executeStep();
    QCOMPARE(index.getColumn(0).getInt(), 1);
    // SQLite starts a new file at user_version 0, so this pins down that the store does not stamp
    // a schema version of its own.
    QCOMPARE(sqlite_user_version(*db), 0);
    // Stored compactly, with the non-ASCII text as itself.
    SQLite::Statement pref(*db, "SELECT value_json FROM ai_user_preferences WHERE key = 'long_term_preferences'");
    pref.executeStep();
    // The whole text is compared, so key order counts as well. favorite_model stands before
    // favorite_aspect_ratio, which is not alphabetical: a JSON type that sorts its keys would fail
    // here.
    QCOMPARE(column_text(pref.getColumn(0)),
             QStringLiteral("{\"favorite_model\":\"Nano Banana Pro\",\"favorite_aspect_ratio\":\"1:1\","
                            "\"favorite_style\":\"产品效果图\",\"preferred_output_type\":\"灵感图\","
                            "\"recent_design_keywords\":[]}"));
}

// With writing off and no folder on disk, list reads come back empty, a lookup by id throws
// not-found and a write throws the read-only error.
void TestAIImageMemory::read_only_empty_root_creates_nothing() {
    test::TempDataRoot data;
    const QString root = data.file(QStringLiteral("memory"));
    AIImageMemoryStore store(root, false);
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(store.list_conversations().isEmpty());
    QVERIFY(store.messages(QStringLiteral("x")).isEmpty());
    QVERIFY(store.recent_prompts().isEmpty());
    QVERIFY_THROWS_EXCEPTION(AIImageMemoryNotFoundError, store.get_conversation(QStringLiteral("x")));
    QCOMPARE(thrown_message<AIImageMemoryReadOnlyError>([&] { store.create_conversation(Json::object()); }),
             QStringLiteral("AI 生图当前为只读模式"));
    // Checked a second time because the refused create above must not have made the folder on its
    // way to the error.
    QVERIFY(!QFileInfo::exists(root));
}

void TestAIImageMemory::read_only_database_refuses_writes_until_writable_data() {
    QTest::addColumn<int>("write");
    const char* names[] = {"create",      "rename",  "delete",     "persist references", "save state",
                           "commit turn", "summary", "preference", "recent prompts"};
    // A row carries just an index, since the calls need local objects of the test and cannot be
    // stored in the table. The order of the names must match the writes array there: row 5,
    // "commit turn", runs writes[5]. A new write needs an entry in both places and a higher bound
    // here.
    for (int i = 0; i < 9; ++i) QTest::newRow(names[i]) << i;
}

void TestAIImageMemory::read_only_database_refuses_writes_until_writable() {
    QFETCH(int, write);
    test::TempDataRoot data;
    const QString root = data.file(QStringLiteral("memory"));
    const QString outside = test::write_file(data.file(QStringLiteral("in/a.png")), "png-bytes");
    QString id;
    {
        // The inner block ends the seeding store's life before the folder is listed and reopened
        // read-only.
        AIImageMemoryStore seed(root);
        id = seed.create_conversation(Json::object()).id;
        seed.commit_generation_turn(id, task_for(QStringLiteral("包")), {}, {}, {picture(1)},
                                    {QStringLiteral("生成方案1")}, QStringLiteral("mock"), {});
    }
    const QStringList before = tree(root);
    AIImageMemoryStore store(root, false);
    QCOMPARE(store.list_conversations().size(), 1);
    // One committed turn makes two messages, the user's and the assistant's.
    QCOMPARE(store.messages(id).size(), 2);

    // Each call captures the locals by reference and is run up to twice, first refused and then
    // allowed. Several pass a file from outside the store, so a check made too late would leave a
    // copy behind.
    const std::function<void()> writes[] = {
        [&] { store.create_conversation(Json::object()); },
        [&] { store.rename_conversation(id, QStringLiteral("新名")); },
        [&] { store.delete_conversation(id); },
        [&] { store.persist_draft_references(id, {outside}); },
        [&] { store.save_conversation_state(id, QStringLiteral("草稿"), Json::object(), {outside}, {}); },
        [&] {
            store.commit_generation_turn(id, task_for(QStringLiteral("鞋")), {outside}, {}, {picture(2)},
                                         {QStringLiteral("生成方案1")}, QStringLiteral("mock"), {});
        },
        [&] { store.update_summary_if_needed(id); },
        [&] { store.set_user_preference(QStringLiteral("k"), Json::array()); },
        [&] { store.save_recent_prompts({QStringLiteral("p")}); },
    };
    QCOMPARE(thrown_message<AIImageMemoryReadOnlyError>(writes[write]), QStringLiteral("AI 生图当前为只读模式"));
    // The refusal has to come before any file work: an unchanged list means that no reference was
    // copied, no picture written and no folder removed.
    QCOMPARE(tree(root), before);
    // Still the default title, which shows that neither the rename nor the delete took effect.
    QCOMPARE(store.get_conversation(id).title, QStringLiteral("新会话"));

    store.set_writable(true);
    // The same call must now succeed on the same store object; an exception escaping from it fails
    // the test. In the "delete" row the conversation is gone afterwards, which is why the last
    // check uses a write that needs no conversation.
    writes[write]();
    // And back: the same connection refuses again.
    store.set_writable(false);
    QVERIFY_THROWS_EXCEPTION(AIImageMemoryReadOnlyError, store.save_recent_prompts({}));
}

// Surrounding blanks are cut off, and a title with nothing left falls back to the one a new
// conversation gets. An unknown id is passed over without an error, unlike in get_conversation.
void TestAIImageMemory::rename_trims_and_falls_back() {
    AIImageMemoryStore store;
    const QString id = store.create_conversation(Json::object()).id;
    store.rename_conversation(id, QStringLiteral("  托特包  "));
    QCOMPARE(store.get_conversation(id).title, QStringLiteral("托特包"));
    store.rename_conversation(id, QStringLiteral(" \t "));
    QCOMPARE(store.get_conversation(id).title, QStringLiteral("新会话"));
    store.rename_conversation(QStringLiteral("missing"), QStringLiteral("x"));  // no error
}

void TestAIImageMemory::references_are_managed_once_and_copied_with_suffix() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString id = store.create_conversation(Json::object()).id;
    const QString jpg = test::write_file(data.file(QStringLiteral("in/Photo.JPG")), "jpeg-bytes");
    const QString bare = test::write_file(data.file(QStringLiteral("in/sketch")), "bare-bytes");
    // An older source time makes the time check below meaningful: a copy stamped with the moment
    // of copying would otherwise look the same.
    test::set_age(jpg, 3600);
    const QString missing = data.file(QStringLiteral("in/gone.png"));

    // Four paths go in and three come out: two separate copies of the JPG, one of the file without
    // a suffix, and nothing for the missing file, which is dropped without an error.
    const QStringList first = store.persist_draft_references(id, {jpg, jpg, bare, missing});
    QCOMPARE(first.size(), 3);  // an outside file given twice is copied twice
    QVERIFY(first[0] != first[1]);
    // The suffix is carried over in lower case, from .JPG to .jpg.
    QVERIFY(first[0].endsWith(QStringLiteral(".jpg")));
    // A source without a suffix is stored as .png, whatever its bytes are.
    QVERIFY(first[2].endsWith(QStringLiteral(".png")));
    QCOMPARE(QFileInfo(first[0]).dir().dirName(), QStringLiteral("draft-references"));
    // The copy gets a 32-character name of its own instead of "Photo", so two copies of one source
    // can lie in the same folder.
    QCOMPARE(QFileInfo(first[0]).completeBaseName().size(), 32);
    QCOMPARE(test::read_file(first[0]), QByteArray("jpeg-bytes"));
    QCOMPARE(QFileInfo(first[0]).lastModified().toSecsSinceEpoch(), QFileInfo(jpg).lastModified().toSecsSinceEpoch());
    QCOMPARE(test::read_file(jpg), QByteArray("jpeg-bytes"));

    // Managed paths are taken in place, once.
    const QStringList again = store.save_conversation_state(id, QStringLiteral("草稿"), Json{{"model", "m"}},
                                                            {first[0], first[0], first[2]}, QStringLiteral("/x/b.png"));
    QCOMPARE(again, (QStringList{first[0], first[2]}));
    const AIImageConversation c = store.get_conversation(id);
    QCOMPARE(c.draft_text, QStringLiteral("草稿"));
    QCOMPARE(c.draft_references, again);
    // The base image is recorded as given, although no such file was made here. Saving a draft
    // does not drop it, while committing a turn does drop a base that no longer exists.
    QCOMPARE(c.selected_base_image, QStringLiteral("/x/b.png"));
    QVERIFY(c.settings == (Json{{"model", "m"}}));
}

void TestAIImageMemory::turn_is_stored_and_read_back() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString id = store.create_conversation(Json::object()).id;
    const QString ref = test::write_file(data.file(QStringLiteral("in/r.png")), "ref");
    const QString base = test::write_file(data.file(QStringLiteral("in/base.webp")), "base");
    // Leaves a draft, a reference and a base image in the conversation, so that the empty fields
    // checked at the end prove that the commit cleared them.
    store.save_conversation_state(id, QStringLiteral("草稿"), Json::object(), {ref}, base);

    // Eight results: a text order of random ids would shuffle them almost surely.
    QList<QImage> images;
    QStringList titles;
    for (int i = 1; i <= 8; ++i) {
        // Red values run from 20 to 160 in steps of 20, so each stored file can be matched to its
        // place in the list.
        images << picture(i * 20);
        titles << QStringLiteral("生成方案%1").arg(i);
    }
    AIImageGenerationTask task = task_for(QStringLiteral("复古链条包"));
    // Deliberately different from the eight pictures passed in: the stored parameters keep the
    // requested 4, while the assistant's text counts the 8 that arrived.
    task.parameters.generation_count = 4;
    const QString done = ai_image_memory::utc_now();
    const auto [user, assistant] =
        store.commit_generation_turn(id, task, {ref}, base, images, titles, QStringLiteral("gemini"), done);
    QCOMPARE(user.sequence, 1);
    QCOMPARE(assistant.sequence, 2);
    QCOMPARE(assistant.text, QStringLiteral("已生成 8 张灵感图"));
    // The user message returned by the commit carries no results. Read back through messages(),
    // both messages of the turn list them, as the loop below checks.
    QVERIFY(user.results.isEmpty());
    QVERIFY(user.selected_base_image.contains(QStringLiteral("/base-images/")));
    QVERIFY(user.selected_base_image.endsWith(QStringLiteral(".webp")));

    const QList<AIImageMessage> stored = store.messages(id);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[0].role, QStringLiteral("user"));
    // The user message takes the task's creation time and the assistant message the finishing time
    // handed to the commit.
    QCOMPARE(stored[0].created_at, task.created_at);
    QCOMPARE(stored[1].created_at, done);
    QCOMPARE(stored[0].attachments.size(), 1);
    QVERIFY(stored[0].parameters.value("generation_count", 0) == 4);
    for (const AIImageMessage& m : stored) {
        QCOMPARE(m.task_id, task.id);
        QCOMPARE(m.results.size(), 8);
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(m.results[i].title, titles[i]);
            QCOMPARE(m.results[i].provider, QStringLiteral("gemini"));
            // Loads the stored file and compares a pixel, which shows both that the picture can be
            // read and that it sits under the right title.
            QCOMPARE(QImage(m.results[i].path).pixelColor(0, 0), images[i].pixelColor(0, 0));
        }
    }
    const AIImageConversation c = store.get_conversation(id);
    QVERIFY(c.draft_text.isEmpty());
    QVERIFY(c.draft_references.isEmpty());
    QVERIFY(c.selected_base_image.isEmpty());
    // The conversation's time is the finishing time that was passed in, not the moment of the
    // write.
    QCOMPARE(c.updated_at, done);
    // One task row per turn, however many pictures it produced.
    QCOMPARE(count_rows(store.database_path(), "ai_generation_tasks"), 1);
}

// Interleaved turns of two conversations with changing parameters: each message gets its own
// turn's attachments, parameters and results, and a result stored with an earlier time than
// its siblings comes first.
void TestAIImageMemory::messages_keep_turns_and_conversations_apart() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString a = store.create_conversation(Json::object(), QStringLiteral("甲")).id;
    const QString b = store.create_conversation(Json::object(), QStringLiteral("乙")).id;
    const QString r1 = test::write_file(data.file(QStringLiteral("in/1.png")), "1");
    const QString r2 = test::write_file(data.file(QStringLiteral("in/2.png")), "2");
    const QString r3 = test::write_file(data.file(QStringLiteral("in/3.png")), "3");
    // count is what the task asked for and images is how many pictures are committed. They differ
    // in the last turn, 1 against 2, so using one for the other would show.
    struct Turn {
        QString conversation;
        QStringList references;
        int count;
        int images;
    };
    // The second turn belongs to the other conversation, which puts a's turns at indexes 0, 2 and
    // 3. The last one has no references, so attachments leaking from an earlier turn would be
    // noticed.
    const QList<Turn> turns{{a, {r1, r2}, 1, 1}, {b, {r3}, 2, 2}, {a, {r3}, 3, 3}, {a, {}, 1, 2}};
    QStringList task_ids;
    for (const Turn& turn : turns) {
        AIImageGenerationTask task = task_for(QStringLiteral("第%1轮").arg(task_ids.size() + 1));
        task.parameters.generation_count = turn.count;
        QList<QImage> images;
        QStringList titles;
        for (int i = 0; i < turn.images; ++i) {
            images << picture(10 * i);
            titles << QStringLiteral("图%1").arg(i + 1);
        }
        store.commit_generation_turn(turn.conversation, task, turn.references, {}, images, titles,
                                     QStringLiteral("mock"), ai_image_memory::utc_now());
        task_ids << task.id;
    }
    // The third result of the third turn was made first.
    exec_sql(store.database_path(),
             QStringLiteral("UPDATE ai_generation_results SET created_at = '2000-01-01T00:00:00.000000+00:00' "
                            "WHERE task_id = '%1' AND title = '图3'")
                 .arg(task_ids[2]));

    const QList<AIImageMessage> first = store.messages(a);
    // Three turns of two messages each; the turn of the other conversation must not be counted.
    QCOMPARE(first.size(), 6);
    const QList<int> turn_of{0, 2, 3};
    for (int k = 0; k < 3; ++k) {
        const Turn& turn = turns[turn_of[k]];
        // Messages come in order of sequence with the user first, so turn k occupies places 2k and
        // 2k + 1. For k = 1 these are 2 and 3, compared with turns[2].
        const AIImageMessage& user = first[2 * k];
        const AIImageMessage& assistant = first[2 * k + 1];
        QCOMPARE(user.conversation_id, a);
        QCOMPARE(user.task_id, task_ids[turn_of[k]]);
        QCOMPARE(user.attachments.size(), turn.references.size());
        // References belong to the message of the user; the assistant shares the parameters and
        // the results, but not the attachments.
        QVERIFY(assistant.attachments.isEmpty());
        QCOMPARE(user.parameters.value("generation_count", 0), turn.count);
        QCOMPARE(assistant.parameters.value("generation_count", 0), turn.count);
        QCOMPARE(user.results.size(), turn.images);
        QCOMPARE(assistant.results.size(), turn.images);
    }
    QStringList third;
    // first[3] is the assistant message of the third turn, whose last picture was just given the
    // earliest time. The order is therefore 图3, then 图1 and 图2 as they were committed.
    for (const AIImageStoredResult& r : first[3].results) third << r.title;
    QCOMPARE(third, (QStringList{QStringLiteral("图3"), QStringLiteral("图1"), QStringLiteral("图2")}));

    const QList<AIImageMessage> second = store.messages(b);
    QCOMPARE(second.size(), 2);
    QCOMPARE(second[0].attachments.size(), 1);
    QCOMPARE(second[1].results.size(), 2);
    QCOMPARE(second[1].results[0].task_id, task_ids[1]);
    QVERIFY(store.messages(QStringLiteral("missing")).isEmpty());
}

// Files that have disappeared do not stop a turn. The missing reference is left out, and without
// its base the turn is recorded as a plain generation and not as an edit.
void TestAIImageMemory::vanished_base_gives_plain_turn() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString id = store.create_conversation(Json::object()).id;
    const auto [user, assistant] =
        store.commit_generation_turn(id, task_for(QStringLiteral("包")), {data.file(QStringLiteral("gone.png"))},
                                     data.file(QStringLiteral("gone-base.png")), {}, {}, QStringLiteral("mock"), {});
    QVERIFY(user.selected_base_image.isEmpty());
    QVERIFY(user.attachments.isEmpty());
    QCOMPARE(assistant.text, QStringLiteral("已生成 0 张灵感图"));
    // With no pictures to write, not even the results folder may be created.
    QVERIFY(!QFileInfo::exists(store.attachment_root() + QLatin1Char('/') + id + QStringLiteral("/results")));
    auto db = open_sqlite(store.database_path(), SqliteOptions{.read_only = true});
    // The missing base must be stored as NULL, which an empty string would not satisfy.
    SQLite::Statement q(*db, "SELECT is_image_edit, selected_base_image IS NULL FROM ai_generation_tasks");
    QVERIFY(q.executeStep());
    QCOMPARE(q.getColumn(0).getInt(), 0);
    QCOMPARE(q.getColumn(1).getInt(), 1);
}

// The first column picks the branch in the test and must match the strings compared there. The
// second is a part of the expected message, so the row with 已过期 matches the guard's longer 任务已过期.
void TestAIImageMemory::failed_turn_leaves_nothing_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("second of three pictures") << QStringLiteral("picture") << QStringLiteral("无法保存 AI 结果图");
    QTest::newRow("guard veto in the transaction") << QStringLiteral("veto") << QStringLiteral("已过期");
    QTest::newRow("read-only inside the transaction")
        << QStringLiteral("read-only") << QStringLiteral("AI 生图当前为只读模式");
    QTest::newRow("empty task id") << QStringLiteral("task id") << QStringLiteral("task.id is required");
    QTest::newRow("titles and images differ")
        << QStringLiteral("titles") << QStringLiteral("result_images and result_titles must have the same length");
    QTest::newRow("missing conversation") << QStringLiteral("conversation") << QStringLiteral("missing");
}

// Whatever breaks a turn, and however late, the folder and the tables must look as they did before
// it. The cases range from arguments refused up front to a guard that stops the commit inside the
// transaction.
void TestAIImageMemory::failed_turn_leaves_nothing() {
    QFETCH(QString, failure);
    QFETCH(QString, message);
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString id = store.create_conversation(Json::object()).id;
    const QString outside = test::write_file(data.file(QStringLiteral("in/r.jpg")), "ref");
    const QString base = test::write_file(data.file(QStringLiteral("in/b.png")), "base");
    // A reference that already belongs to the store survives the failure.
    const QString managed = store.persist_draft_references(id, {outside}).value(0);
    // Listed after the managed reference was stored, so that file is part of what must still be
    // there after the failure.
    const QStringList before = tree(store.root());
    const qint64 messages_before = count_rows(store.database_path(), "ai_messages");

    // The guard runs many times; the last run is the one inside the transaction.
    int guard_runs = 0;
    // The guard counts upwards from 1, so -1 is not reached and the guard lets the rows pass that
    // fail for another reason.
    int veto_at = -1;
    AIImageGenerationTask task = task_for(QStringLiteral("包"));
    const QList<QImage> images{picture(1), picture(2), picture(3)};
    QStringList titles{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    QString conversation = id;
    if (failure == QLatin1String("veto") || failure == QLatin1String("read-only")) {
        // A rehearsal on a separate temporary store counts how often the guard runs in a
        // successful commit; that total is the number of the last run. Base, pictures and copied
        // references are the same as in the real call. The managed reference is left out, so the
        // counts agree only as long as a reference taken in place adds no guard run.
        AIImageMemoryStore probe;
        const QString probe_id = probe.create_conversation(Json::object()).id;
        probe.commit_generation_turn(probe_id, task_for(QStringLiteral("包")), {outside, outside}, base, images, titles,
                                     QStringLiteral("mock"), {}, [&] { ++guard_runs; });
        veto_at = guard_runs;
        guard_runs = 0;
    }
    if (failure == QLatin1String("picture")) {
        // Index 1 is the second picture, so the first is already on disk when the write fails and
        // has to be removed again.
        ai_image_memory::set_result_write_fault_hook([](int index) { return index == 1; });
    } else if (failure == QLatin1String("task id")) {
        // Blanks instead of an empty string, so the check on the id has to ignore surrounding
        // space.
        task.id = QStringLiteral("  ");
    } else if (failure == QLatin1String("titles")) {
        titles.removeLast();
    } else if (failure == QLatin1String("conversation")) {
        conversation = QStringLiteral("missing");
    }
    // In the read-only case the guard throws nothing itself. It switches the store over in the
    // middle of the commit, so the commit has to look at the writable state again after the guard
    // returns. In the veto case the guard's own exception must reach the caller.
    const auto guard = [&] {
        if (++guard_runs != veto_at) return;
        if (failure == QLatin1String("read-only")) {
            store.set_writable(false);
        } else {
            throw AIImageMemoryError(QStringLiteral("任务已过期"));
        }
    };
    QString caught;
    // Error is caught here because the rows fail with different types. If nothing is thrown,
    // caught stays empty and the message check fails.
    try {
        store.commit_generation_turn(conversation, task, {managed, outside, outside}, base, images, titles,
                                     QStringLiteral("mock"), {}, guard);
    } catch (const Error& error) {
        caught = error.message();
    }
    // Must come before the first check: a failing QVERIFY2 returns from the function at once, and
    // a hook left in place would break picture writes in the tests that follow.
    ai_image_memory::set_result_write_fault_hook({});
    QVERIFY2(caught.contains(message), qPrintable(caught));
    // Equal lists mean that copied references, the copied base, written pictures and folders made
    // for them are all gone again.
    QCOMPARE(tree(store.root()), before);
    QVERIFY(QFileInfo::exists(managed));
    QCOMPARE(count_rows(store.database_path(), "ai_messages"), messages_before);
    QCOMPARE(count_rows(store.database_path(), "ai_generation_tasks"), 0);
    QCOMPARE(count_rows(store.database_path(), "ai_generation_results"), 0);
    QCOMPARE(count_rows(store.database_path(), "ai_message_attachments"), 0);
}

void TestAIImageMemory::summary_from_the_eleventh_turn() {
    AIImageMemoryStore store;
    const QString id = store.create_conversation(Json::object()).id;
    // Ten turns are 20 messages and must not yet produce a summary, neither in the conversation
    // nor in the memory table.
    for (int i = 1; i <= 10; ++i) {
        store.commit_generation_turn(id, task_for(QStringLiteral("需求%1").arg(i)), {}, {}, {}, {},
                                     QStringLiteral("mock"), {});
    }
    QVERIFY(store.get_conversation(id).summary.isEmpty());
    QCOMPARE(count_rows(store.database_path(), "ai_conversation_memory"), 0);
    const QString updated = store.get_conversation(id).updated_at;

    store.commit_generation_turn(id, task_for(QStringLiteral("需求11")), {}, {}, {}, {}, QStringLiteral("mock"), {});
    const AIImageConversation c = store.get_conversation(id);
    // 22 messages are 11 turns of two. The text quotes the last four prompts, oldest first, so 需求7
    // is no longer in it.
    QCOMPARE(c.summary, QStringLiteral("本会话共 22 条消息。最近设计需求：需求8；需求9；需求10；需求11"));
    // The times are compared as text, which gives the order in time because they are written with
    // a fixed width and one offset.
    QVERIFY(c.updated_at > updated);
    {
        auto db = open_sqlite(store.database_path(), SqliteOptions{.read_only = true});
        SQLite::Statement q(*db, "SELECT summary, message_count FROM ai_conversation_memory");
        QVERIFY(q.executeStep());
        QCOMPARE(column_text(q.getColumn(0)), c.summary);
        QCOMPARE(q.getColumn(1).getInt(), 22);
    }

    // Long enough to run into the length limit. The three short prompts and their separators take
    // 14 characters, so 406 of these 500 remain within the 420. The lead-in with the message count
    // is not part of that limit.
    const QString long_prompt(500, QChar(u'皮'));
    store.commit_generation_turn(id, task_for(long_prompt), {}, {}, {}, {}, QStringLiteral("mock"), {});
    const QString summary = store.update_summary_if_needed(id);
    const QString expected_recent = (QStringLiteral("需求9；需求10；需求11；") + long_prompt).left(420);
    QCOMPARE(summary, QStringLiteral("本会话共 24 条消息。最近设计需求：") + expected_recent);
}

void TestAIImageMemory::design_keywords_data() {
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<QStringList>("keywords");
    // The prompt is split at blanks and at Chinese and ASCII punctuation. The one-character pieces
    // A and x and the 14-character last piece are dropped. The other four occur once each, so they
    // come out in order of their characters and not in the order of the prompt.
    QTest::newRow("separators and lengths")
        << QStringList{QStringLiteral("复古 链条包，牛皮。金属扣；A;x、十三个字符的一个很长的单词呀")}
        << QStringList{QStringLiteral("复古"), QStringLiteral("牛皮"), QStringLiteral("金属扣"),
                       QStringLiteral("链条包")};
    // aa and cc occur twice and bb once, so bb comes last although it would stand between them by
    // text; the tie between aa and cc is settled by text.
    QTest::newRow("count first, then text")
        << QStringList{QStringLiteral("bb aa cc"), QStringLiteral("cc aa")}
        << QStringList{QStringLiteral("aa"), QStringLiteral("cc"), QStringLiteral("bb")};
    QStringList many;
    QString words;
    // Twenty different words, w10 to w29, each used once. With equal counts the text decides, so
    // the cut at twelve keeps w10 to w21.
    for (int i = 10; i < 30; ++i) words += QStringLiteral("w%1 ").arg(i);
    many << words;
    QStringList first_twelve;
    for (int i = 10; i < 22; ++i) first_twelve << QStringLiteral("w%1").arg(i);
    QTest::newRow("at most twelve") << many << first_twelve;
    // Thirteen prompts, of which the oldest falls outside the twelve that are looked at, so its
    // word must not appear.
    QTest::newRow("only the last twelve texts")
        << (QStringList{QStringLiteral("旧词")} + QStringList(12, QStringLiteral("新词")))
        << QStringList{QStringLiteral("新词")};
}

void TestAIImageMemory::design_keywords() {
    QFETCH(QStringList, prompts);
    QFETCH(QStringList, keywords);
    AIImageMemoryStore store;
    const QString id = store.create_conversation(Json::object()).id;
    // Ten filler turns of one-character prompts make the next turn the summarised one.
    for (int i = 0; i < 11 - prompts.size(); ++i) {
        store.commit_generation_turn(id, task_for(QStringLiteral("x")), {}, {}, {}, {}, QStringLiteral("mock"), {});
    }
    for (const QString& prompt : prompts) {
        store.commit_generation_turn(id, task_for(prompt), {}, {}, {}, {}, QStringLiteral("mock"), {});
    }
    const Json prefs = store.get_user_preference(QStringLiteral("long_term_preferences")).value();
    QStringList stored;
    for (const Json& k : prefs["recent_design_keywords"]) stored << from_std(k.get<std::string>());
    QCOMPARE(stored, keywords);
    // Updating the keywords must leave the other fields of the stored preferences as they were.
    QCOMPARE(from_std(prefs["favorite_model"].get<std::string>()), QStringLiteral("Nano Banana Pro"));
}

void TestAIImageMemory::summary_failure_still_returns_turn() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString id = store.create_conversation(Json::object()).id;
    for (int i = 0; i < 10; ++i) {
        store.commit_generation_turn(id, task_for(QStringLiteral("包")), {}, {}, {}, {}, QStringLiteral("mock"), {});
    }
    // Makes the summary step fail while the tables of the turn itself stay usable. Ten turns write
    // no memory row, so the eleventh is the first to hit the trigger.
    exec_sql(store.database_path(), QStringLiteral("CREATE TRIGGER fail_memory BEFORE INSERT ON ai_conversation_memory "
                                                   "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    // No exception may come out here: the turn is already stored when the summary fails, and its
    // pictures have to stay.
    const auto [user, assistant] =
        store.commit_generation_turn(id, task_for(QStringLiteral("第十一")), {}, {}, {picture(1)},
                                     {QStringLiteral("生成方案1")}, QStringLiteral("mock"), {});
    QCOMPARE(assistant.sequence, 22);
    QCOMPARE(store.messages(id).size(), 22);
    QVERIFY(QFileInfo::exists(assistant.results.value(0).path));
    // The conversation must not show a summary whose row in the memory table could not be written.
    QVERIFY(store.get_conversation(id).summary.isEmpty());
}

void TestAIImageMemory::delete_keeps_files_other_conversations_record() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    const QString doomed = store.create_conversation(Json::object()).id;
    const QString keeper = store.create_conversation(Json::object()).id;
    const QString outside = test::write_file(data.file(QStringLiteral("in/r.png")), "ref");
    const auto [user, assistant] =
        store.commit_generation_turn(doomed, task_for(QStringLiteral("包")), {outside}, {}, {picture(9)},
                                     {QStringLiteral("生成方案1")}, QStringLiteral("mock"), {});
    const QString result = assistant.results.value(0).path;
    const QString reference = user.attachments.value(0);
    // The keeper takes the doomed conversation's result as base and its reference in place.
    const auto [kept_user, kept_assistant] = store.commit_generation_turn(
        keeper, task_for(QStringLiteral("改色")), {reference}, result, {}, {}, QStringLiteral("mock"), {});
    QCOMPARE(kept_user.selected_base_image, result);          // managed files are taken in place
    QCOMPARE(kept_user.attachments, QStringList{reference});  // a managed reference is in place
    // The keeper's draft now points into the doomed conversation's folder too, so the delete has
    // to deal with paths in the draft as well as in committed messages.
    store.save_conversation_state(keeper, QStringLiteral("草稿"), Json::object(), {reference}, result);
    store.save_recent_prompts({QStringLiteral("包")});

    // Removes the doomed folder with everything in it. Files the keeper still records must first
    // be copied into the keeper's own folder and its stored paths changed to match, which the
    // checks below follow up.
    store.delete_conversation(doomed);
    QVERIFY(!QFileInfo::exists(store.attachment_root() + QLatin1Char('/') + doomed));
    QVERIFY_THROWS_EXCEPTION(AIImageMemoryNotFoundError, store.get_conversation(doomed));
    // What remains is the keeper's single turn: two messages, one task and one attachment. It has
    // no results, because the one picture belonged to the deleted turn.
    QCOMPARE(count_rows(store.database_path(), "ai_messages"), 2);
    QCOMPARE(count_rows(store.database_path(), "ai_generation_tasks"), 1);
    QCOMPARE(count_rows(store.database_path(), "ai_message_attachments"), 1);
    QCOMPARE(count_rows(store.database_path(), "ai_generation_results"), 0);
    // Recent prompts are not tied to a conversation, so deleting one leaves them alone.
    QCOMPARE(store.recent_prompts(), QStringList{QStringLiteral("包")});

    // Ends with a separator, so the prefix checks below match this folder and not one whose name
    // merely begins with the same id.
    const QString keeper_folder = store.attachment_root() + QLatin1Char('/') + keeper + QLatin1Char('/');
    const QList<AIImageMessage> kept = store.messages(keeper);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept[0].attachments.size(), 1);
    QVERIFY(kept[0].attachments[0].startsWith(keeper_folder));
    QCOMPARE(test::read_file(kept[0].attachments[0]), QByteArray("ref"));
    const AIImageConversation c = store.get_conversation(keeper);
    QVERIFY(c.draft_references.value(0).startsWith(keeper_folder));
    QCOMPARE(c.draft_references.value(0), kept[0].attachments[0]);  // one copy per file and conversation
    QVERIFY(c.selected_base_image.startsWith(keeper_folder));
    QVERIFY(QFileInfo::exists(c.selected_base_image));
}

void TestAIImageMemory::damaged_database_is_kept_aside_data() {
    QTest::addColumn<bool>("with_header");
    QTest::newRow("not a database") << false;
    QTest::newRow("database with broken pages") << true;
}

void TestAIImageMemory::damaged_database_is_kept_aside() {
    QFETCH(bool, with_header);
    test::TempDataRoot data;
    const QString root = data.file(QStringLiteral("memory"));
    const QString db_path = root + QStringLiteral("/ai_image_workbench.db");
    if (with_header) {
        QDir().mkpath(root);
        {
            // The inner block closes the connection, so SQLite is done with the file before its
            // bytes are overwritten.
            auto db = open_sqlite(db_path);
            db->exec("CREATE TABLE filler (x TEXT)");
            // Each row holds 400 hex characters, about 80,000 in all, which spreads the table over
            // many pages and makes the file longer than the range overwritten below.
            for (int i = 0; i < 200; ++i) db->exec("INSERT INTO filler VALUES (hex(randomblob(200)))");
        }
        QFile file(db_path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Skips the first 4296 bytes and overwrites the next 8192, up to 12488. The header at the
        // start stays intact, so the file still passes for a database and the damage lies further
        // in.
        file.seek(4096 + 200);
        file.write(QByteArray(8192, '\xff'));
    } else {
        test::write_file(db_path, QByteArray(4096, 'z'));
    }
    // Kept to show later that the file set aside has exactly these bytes and was neither repaired
    // nor truncated.
    const QByteArray damaged_bytes = test::read_file(db_path);
    // A journal beside a file that is no database goes aside with it, untouched.
    if (!with_header) test::write_file(root + QStringLiteral("/ai_image_workbench.db-journal"), "journal");
    test::write_file(root + QStringLiteral("/attachments/c/draft-references/a.png"), "kept");

    AIImageMemoryStore store(root);
    QVERIFY(store.damage_notice().startsWith(QStringLiteral("AI 生图历史数据库已损坏，原文件已保留为 ")));
    QVERIFY(store.damage_notice().endsWith(QStringLiteral("，已新建空白历史。")));
    // entryList sorts by name, so the .db file comes first and its journal, whose name is longer
    // by -journal, second. The checks on index 0 and 1 depend on that.
    const QStringList aside = QDir(root).entryList({QStringLiteral("ai_image_workbench.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), with_header ? 1 : 2);
    QVERIFY(store.damage_notice().contains(aside.value(0)));
    QVERIFY(aside.value(0).endsWith(QStringLiteral(".db")));
    QCOMPARE(test::read_file(root + QLatin1Char('/') + aside.value(0)), damaged_bytes);
    if (!with_header) QCOMPARE(test::read_file(root + QLatin1Char('/') + aside.value(1)), QByteArray("journal"));
    // Pictures are not part of the damage: the attachments folder stays in place when the database
    // is replaced.
    QCOMPARE(test::read_file(root + QStringLiteral("/attachments/c/draft-references/a.png")), QByteArray("kept"));
    QVERIFY(store.list_conversations().isEmpty());
    // The replacement has to accept writes, not just look empty; an exception here fails the test.
    store.create_conversation(Json::object());
}

// Without write access the damaged file is neither moved nor replaced. The store says so with a
// different notice, answers as if it were empty and leaves the folder and the bytes untouched.
void TestAIImageMemory::damaged_database_read_only_opens_nothing() {
    test::TempDataRoot data;
    const QString root = data.file(QStringLiteral("memory"));
    const QString db = test::write_file(root + QStringLiteral("/ai_image_workbench.db"), "not a database at all");
    const QStringList before = tree(root);
    AIImageMemoryStore store(root, false);
    QCOMPARE(store.damage_notice(), QStringLiteral("AI 生图历史数据库已损坏，当前无法读取。"));
    QVERIFY(store.list_conversations().isEmpty());
    QCOMPARE(tree(root), before);
    QCOMPARE(test::read_file(db), QByteArray("not a database at all"));
}

void TestAIImageMemory::malformed_json_reads_as_fallback() {
    test::TempDataRoot data;
    AIImageMemoryStore store(data.file(QStringLiteral("memory")));
    // Settings with content, so the empty object read back below can come only from the fallback.
    const QString id = store.create_conversation(Json{{"model", "m"}}).id;
    store.commit_generation_turn(id, task_for(QStringLiteral("包")), {}, {}, {}, {}, QStringLiteral("mock"), {});
    // The statements damage the columns in different ways: settings that do not parse, draft
    // references that are valid JSON but an object where a list is expected, and an empty
    // parameter snapshot. Reading must replace each with an empty value instead of throwing.
    exec_sql(store.database_path(),
             QStringLiteral("UPDATE ai_conversations SET settings_json = '{bad', draft_references_json = '{}'; "
                            "UPDATE ai_messages SET parameter_snapshot = '';"
                            "UPDATE ai_user_preferences SET value_json = 'nope' WHERE key = 'recent_prompts'"));
    const AIImageConversation c = store.get_conversation(id);
    QVERIFY(c.settings == Json::object());
    QVERIFY(c.draft_references.isEmpty());
    QVERIFY(store.messages(id).value(0).parameters == Json::object());
    QVERIFY(!store.get_user_preference(QStringLiteral("recent_prompts")).has_value());
    QVERIFY(store.recent_prompts().isEmpty());
}

// A store built without a root works in a temporary folder that lasts until close(). The object
// stays usable afterwards: reads come back empty and writes are refused.
void TestAIImageMemory::temporary_root_removed_on_close() {
    AIImageMemoryStore store;
    const QString root = store.root();
    QVERIFY(QFileInfo(root).fileName().startsWith(QStringLiteral("qimu-ai-memory-")));
    store.create_conversation(Json::object());
    store.close();
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(store.list_conversations().isEmpty());
    // The same exception type as in read-only mode but another text, so a closed store can be told
    // from one switched to read-only.
    QCOMPARE(thrown_message<AIImageMemoryReadOnlyError>([&] { store.create_conversation(Json::object()); }),
             QStringLiteral("AI 生图历史数据库不可写"));
    // A second close must do no harm; the destructor still follows it.
    store.close();
}

// QTEST_MAIN supplies main() with an application object and runs the slots. The moc include has to
// follow because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestAIImageMemory)
#include "tst_ai_image_memory.moc"
