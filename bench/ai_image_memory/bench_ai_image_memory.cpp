// The conversation store's hot paths on one long conversation: reading its messages (the page
// does it on every switch and after every turn) next to the former query-per-message reading,
// opening the store, and storing a four-picture turn at the end of the long conversation next
// to one on an empty conversation. The two former readings run beside the store's own, on a
// second connection to the same file. The store folder is built once (1,000 turns with two
// reference copies and four 760 x 760 pictures each, beside twenty short conversations) and kept
// for later runs; each run adds one turn to the long conversation.
//
//   bench_ai_image_memory [folder=/tmp/qimu-bench-ai-image-memory] [rounds=20]

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QHash>
#include <QPainter>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ai/image/ai_image_memory.h"
#include "core/json.h"
#include "core/sqlite.h"

using namespace qimu;

namespace {

// Times a conversation store by running each operation several times and printing medians. main
// first finds the long conversation by its title or builds it, and everything later works on that
// id. Openings are timed first, then the store's own reading and the two former ones in turn, each
// round running all three. A check that the store and the joined reading agree comes before any
// report, so that the figures compare equal work. Writing comes last because it lengthens the long
// conversation that the readings were measured on.
constexpr int kTurns = 1000;
constexpr int kShortConversations = 20;

// Wall time of one call on the steady clock, so a change of the system time cannot distort it.
// Whatever the callable builds and destroys inside itself is counted too.
template <class F>
double ms_of(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: of 20 rounds, the 11th smallest. The list must not be empty; main's
// minimum of three rounds ensures that.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same seed gives the same picture, so runs are comparable. Seed 10 gives the hues 370 % 360 =
// 10 and 530 % 360 = 170. The ellipse radii stay below 300 and 230, so around the centre at 380 it
// lies within the picture. The seed must not be negative, as the remainders would then leave the
// hue range.
QImage picture(int seed) {
    QImage image(760, 760, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 760, 760);
    gradient.setColorAt(0, QColor::fromHsv(seed * 37 % 360, 120, 200));
    gradient.setColorAt(1, QColor::fromHsv(seed * 53 % 360, 200, 90));
    painter.fillRect(image.rect(), gradient);
    painter.drawEllipse(QPoint(380, 380), 100 + seed % 200, 80 + seed % 150);
    return image;
}

// Each call makes a new id, so committing the same n twice still stores two separate tasks, as
// happens when the timed turns reuse small numbers.
AIImageGenerationTask task_for(int n) {
    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = QStringLiteral("第 %1 轮：复古链条包，牛皮，金属扣，托特包改款").arg(n);
    task.created_at = ai_image_memory::utc_now();
    return task;
}

// One title for each of the four pictures in commit_four, in the same order.
const QStringList kTitles{QStringLiteral("生成方案1"), QStringLiteral("生成方案2"), QStringLiteral("生成方案3"),
                          QStringLiteral("生成方案4")};

// The seeds n to n + 3 overlap between turns: turn 1 draws 1 to 4 and turn 2 draws 2 to 5. The
// drawing happens in here, so a caller that times this function measures it along with the
// storing.
void commit_four(AIImageMemoryStore& store, const QString& id, int n, const QStringList& references) {
    store.commit_generation_turn(id, task_for(n), references, {},
                                 {picture(n), picture(n + 1), picture(n + 2), picture(n + 3)}, kTitles,
                                 QStringLiteral("mock"), {});
}

// The reading the store had before: the attachments and the results of each message by a query
// of their own.
int read_per_message(SQLite::Database& db, const QString& conversation_id) {
    // The outer statement stays open while the two inner ones run once for each of its rows. They
    // are prepared once and only bound anew, so the cost measured is that of the many executions,
    // not of parsing SQL.
    SQLite::Statement messages(db,
                               "SELECT id, generation_task_id FROM ai_messages WHERE conversation_id = ? "
                               "ORDER BY sequence");
    messages.bind(1, conversation_id.toStdString());
    SQLite::Statement attachments(db,
                                  "SELECT managed_path FROM ai_message_attachments WHERE message_id = ? "
                                  "ORDER BY created_at");
    SQLite::Statement results(db,
                              "SELECT id, task_id, managed_path, title, provider, created_at FROM "
                              "ai_generation_results WHERE task_id = ? ORDER BY created_at, id");
    // Counts messages, attachments and results together. A result is counted again for each
    // message that carries its task id, so this is a measure of rows stepped through, not of
    // distinct ones.
    int rows = 0;
    while (messages.executeStep()) {
        attachments.bind(1, messages.getColumn(0).getString());
        while (attachments.executeStep()) ++rows;
        // SQLite refuses a new binding on a statement that has been stepped and not reset, so the
        // next message depends on this.
        attachments.reset();
        results.bind(1, messages.getColumn(1).getString());
        while (results.executeStep()) ++rows;
        results.reset();
        ++rows;
    }
    return rows;
}


// The store's reading before its last change: three queries joined through the tables' text
// keys, and every message's parameter snapshot parsed on its own.
QList<AIImageMessage> read_joined(SQLite::Database& db, const QString& conversation_id) {
    // Text that does not parse, or that parses to something other than an object, gives an empty
    // object, so one bad snapshot does not end the whole reading.
    const auto decode = [](const QString& text) {
        try {
            Json value = parse_json(text.toUtf8());
            return value.is_object() ? value : Json::object();
        } catch (const JsonError&) {
            return Json::object();
        }
    };
    // Attachments and results are collected into hashes first, so the message loop needs no
    // further queries. Rows are appended as they arrive, which keeps the order of the query within
    // each list; rowid settles equal creation times.
    QHash<QString, QStringList> attachments;
    {
        SQLite::Statement q(db,
                            "SELECT a.message_id, a.managed_path FROM ai_message_attachments a JOIN ai_messages m ON "
                            "m.id = a.message_id WHERE m.conversation_id = ? ORDER BY a.created_at, a.rowid");
        q.bind(1, conversation_id.toStdString());
        while (q.executeStep()) attachments[column_text(q.getColumn(0))] << column_text(q.getColumn(1));
    }
    QHash<QString, QList<AIImageStoredResult>> results;
    {
        SQLite::Statement q(db,
                            "SELECT r.id, r.task_id, r.managed_path, r.title, r.provider, r.created_at FROM "
                            "ai_generation_results r JOIN ai_generation_tasks t ON t.id = r.task_id WHERE "
                            "t.conversation_id = ? ORDER BY r.created_at, r.rowid");
        q.bind(1, conversation_id.toStdString());
        while (q.executeStep()) {
            AIImageStoredResult r;
            r.id = column_text(q.getColumn(0));
            r.task_id = column_text(q.getColumn(1));
            r.path = column_text(q.getColumn(2));
            r.title = column_text(q.getColumn(3));
            r.provider = column_text(q.getColumn(4));
            r.created_at = column_text(q.getColumn(5));
            // Grouped by task rather than by message, so messages that share a task each get the
            // same list.
            results[r.task_id] << r;
        }
    }
    QList<AIImageMessage> list;
    SQLite::Statement q(db,
                        "SELECT id, conversation_id, role, text, selected_base_image, parameter_snapshot, "
                        "generation_task_id, sequence, created_at FROM ai_messages WHERE conversation_id = ? ORDER BY "
                        "sequence");
    q.bind(1, conversation_id.toStdString());
    while (q.executeStep()) {
        AIImageMessage m;
        m.id = column_text(q.getColumn(0));
        m.conversation_id = column_text(q.getColumn(1));
        m.role = column_text(q.getColumn(2));
        m.text = column_text(q.getColumn(3));
        m.attachments = attachments.value(m.id);
        m.selected_base_image = column_text(q.getColumn(4));
        m.parameters = decode(column_text(q.getColumn(5)));
        m.task_id = column_text(q.getColumn(6));
        m.sequence = q.getColumn(7).getInt64();
        m.created_at = column_text(q.getColumn(8));
        // A message without a task keeps an empty result list. One whose task has no results gets
        // an empty list from the lookup as well.
        if (!m.task_id.isEmpty()) m.results = results.value(m.task_id);
        list << m;
    }
    return list;
}

// Order counts: the messages, and the results within each, must match position by position. Ids,
// attachments, parameters and result ids are compared; other fields, such as text and role, take
// no part.
bool same_messages(const QList<AIImageMessage>& a, const QList<AIImageMessage>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].attachments != b[i].attachments || a[i].parameters != b[i].parameters ||
            a[i].results.size() != b[i].results.size()) {
            return false;
        }
        for (qsizetype k = 0; k < a[i].results.size(); ++k) {
            if (a[i].results[k].id != b[i].results[k].id) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString folder = args.value(1, QDir::tempPath() + QStringLiteral("/qimu-bench-ai-image-memory"));
    // Text that is not a number becomes 0 and so ends up as three rounds, like any smaller value.
    const int rounds = std::max(3, args.value(2, QStringLiteral("20")).toInt());

    // The block closes this store before the openings are timed.
    QString long_id;
    {
        AIImageMemoryStore store(folder);
        for (const AIImageConversation& c : store.list_conversations()) {
            if (c.title == QStringLiteral("长会话")) long_id = c.id;
        }
        // Only the title decides whether the data is there, not the number of turns, so a changed
        // kTurns takes effect only with a new folder.
        if (long_id.isEmpty()) {
            std::printf("building %d turns in %s ...\n", kTurns, qPrintable(folder));
            const QString sources = folder + QStringLiteral("/sources");
            QDir().mkpath(sources);
            QStringList references;
            for (int i = 0; i < 2; ++i) {
                references << sources + QStringLiteral("/ref%1.png").arg(i);
                picture(1000 + i).save(references.last());
            }
            for (int i = 0; i < kShortConversations; ++i) {
                const QString id = store.create_conversation(Json::object(), QStringLiteral("短会话%1").arg(i)).id;
                commit_four(store, id, i, references);
            }
            // Created after the short conversations, so a folder in which this title is found
            // already has them.
            long_id = store.create_conversation(Json::object(), QStringLiteral("长会话")).id;
            for (int n = 1; n <= kTurns; ++n) {
                commit_four(store, long_id, n, references);
                if (n % 100 == 0) std::printf("  %d turns\n", n);
            }
        }
    }

    std::vector<double> open_ms;
    // The store is destroyed inside the lambda, so each figure covers opening and closing, and no
    // two of these stores are open at once.
    for (int i = 0; i < rounds; ++i) open_ms.push_back(ms_of([&] { AIImageMemoryStore store(folder); }));

    AIImageMemoryStore store(folder);
    // Read-only, so the former readings cannot alter the data that the store is measured on.
    auto reader = open_sqlite(store.database_path(), SqliteOptions{.read_only = true});
    std::vector<double> messages_ms, joined_ms, per_message_ms;
    int messages_count = 0;
    // All three readings run in each round, so a change in the machine's load falls on all of them
    // rather than on one.
    for (int i = 0; i < rounds; ++i) {
        messages_ms.push_back(ms_of([&] { messages_count = store.messages(long_id).size(); }));
        joined_ms.push_back(ms_of([&] { read_joined(*reader, long_id); }));
        per_message_ms.push_back(ms_of([&] { read_per_message(*reader, long_id); }));
    }
    // Read afresh and outside the timing. A mismatch ends the run before any figure is printed, as
    // a ratio between differing results would mean nothing.
    if (!same_messages(store.messages(long_id), read_joined(*reader, long_id))) {
        std::printf("messages differ from the joined reading\n");
        return 1;
    }

    std::vector<double> long_turn_ms, empty_turn_ms;
    // Between three and five, as rounds is at least three. Each of these rounds leaves one more
    // turn in the long conversation, so it grows from run to run.
    const int turn_rounds = std::min(rounds, 5);
    for (int i = 0; i < turn_rounds; ++i) {
        // A new conversation every round, as the previous one is no longer empty after its commit.
        // It is deleted again below, outside the timing.
        const QString empty_id = store.create_conversation(Json::object(), QStringLiteral("空会话")).id;
        // Both sides use the same seeds and no references, so they draw and store equal pictures
        // and differ only in the conversation's length. The drawing adds the same cost to both,
        // which pulls the printed ratio towards 1.
        empty_turn_ms.push_back(ms_of([&] { commit_four(store, empty_id, i, {}); }));
        long_turn_ms.push_back(ms_of([&] { commit_four(store, long_id, i, {}); }));
        store.delete_conversation(empty_id);
    }

    const double messages = median(messages_ms);
    const double per_message = median(per_message_ms);
    const double joined = median(joined_ms);
    std::printf("messages in the long conversation: %d\n", messages_count);
    std::printf("%-40s %10.2f ms\n", "open the store", median(open_ms));
    std::printf("%-40s %10.2f ms\n", "messages (query per message)", per_message);
    std::printf("%-40s %10.2f ms\n", "messages (joined, before)", joined);
    // Both factors have the store's own reading as divisor, so above 1 means that it is faster: 40
    // ms per message against 10 ms prints 4.0x.
    std::printf("%-40s %10.2f ms   %.1fx faster than per message, %.2fx than joined\n", "messages", messages,
                per_message / messages, joined / messages);
    std::printf("%-40s %10.2f ms\n", "four-picture turn, empty conversation", median(empty_turn_ms));
    std::printf("%-40s %10.2f ms   ratio %.2f\n", "four-picture turn, long conversation", median(long_turn_ms),
                median(long_turn_ms) / median(empty_turn_ms));
    return 0;
}
