/*
 * Exercises ResourceLinkRepository against a temporary SQLite file, separating what a link row
 * stores from what a listing works out afresh. Each test that uses Fixture gets its own database,
 * prepared by LibraryRepository before the link repository opens it. The repository asks a
 * resolver about resources, and that resolver answers from a hash the test can edit, so a resource
 * can be trashed, purged or renamed without touching the database. Refusals are checked by
 * exception type and message, and mostly by counting the rows left in the table.
 */
#include <QTest>

#include <type_traits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "core/sqlite.h"
#include "library/library_repository.h"
#include "library/resource_links.h"
#include "test_support.h"

using namespace qimu;

// A handler for ResourceLinkError would also match a derived class, so with inheritance
// error_of<ResourceLinkError> would accept a read-only refusal without noticing.
static_assert(!std::is_base_of_v<ResourceLinkError, ResourceLinkReadOnlyError>,
              "a read-only refusal must not be caught as a validation failure");

namespace {

// The library database and a resolver whose answers the test edits between calls.
struct Fixture {
    // Must stay the first member: members are initialised in declaration order and the db
    // initialiser already calls root.file().
    test::TempDataRoot root;
    QString db = root.file("orvane.db");
    // Keyed as "type/id". Removing a key makes the resolver answer with a default ResourceState,
    // which the repository reports as missing.
    QHash<QString, ResourceState> items;
    int resolver_calls = 0;

    Fixture() {
        // The local repository is there for its effect on the database: ResourceLinkRepository
        // refuses one without a resource_links table, so this has to run before repo() is called.
        LibraryRepository library(db, root.file("images"), root.file("thumbs"));
        items["asset/5"] = {true, false, "手袋 A", ""};
        items["asset/7"] = {true, false, "", ""};
        items["inspiration_board/B"] = {true, false, "春季灵感", "灵感板 / 春季"};
        items["color_card/c1"] = {true, false, "焦糖棕", "灵感板 / 色彩"};
        items["file_library_item/f9"] = {true, false, "", ""};
    }
    ResourceResolver resolver() {
        // The lambda holds the Fixture's address, so the Fixture must outlive the repositories
        // made from it and must not be moved. Tests declare f before repo, which destroys them in
        // the right order.
        return [this](const QString& type, const QString& id) {
            ++resolver_calls;
            return items.value(type + "/" + id);
        };
    }
    std::unique_ptr<ResourceLinkRepository> repo(bool writable = true) {
        return std::make_unique<ResourceLinkRepository>(db, resolver(), writable);
    }
    qint64 row_count() {
        // Counts through a separate connection, so the check rests on the database and not on what
        // the repository says about itself.
        auto c = open_sqlite(db, SqliteOptions{.create = false});
        return c->execAndGet("SELECT COUNT(*) FROM resource_links").getInt64();
    }
};

// Returns the message of an E. Another exception type passes through and fails the test, so a call
// checks the type as well as the text.
template <class E>
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Values are compared as text, so a number 0 reads "0", and an absent key reads as an empty
// string.
QStringList column(const QList<QVariantMap>& links, const char* key) {
    QStringList out;
    for (const auto& link : links) out << link.value(key).toString();
    return out;
}

}  // namespace

class TestResourceLinks : public QObject {
    Q_OBJECT

private slots:
    void types_and_labels() {
        QCOMPARE(resource_types().size(), 13);
        QCOMPARE(resource_types().first(), QString("asset"));
        QCOMPARE(resource_types().last(), QString("version_record"));
        QCOMPARE(resource_type_label("exported_pptx"), QString("导出的 PPTX"));
        QCOMPARE(resource_type_label("planning_card"), QString("系列企划卡"));
        QVERIFY(resource_type_label("nope").isEmpty());
    }

    void add_list_and_remove_with_states() {
        Fixture f;
        auto repo = f.repo();
        const QString board = repo->add_link("asset", 5, "inspiration_board", "B");
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(board).hasMatch());
        const QString card = repo->add_link("asset", "5", "color_card", "c1", "", "  手选标题 ");
        const QString file = repo->add_link("asset", 5, "file_library_item", "f9", "related", "", " 备注 ");

        auto links = repo->links_for("asset", 5);
        // The links come back in the order they were added, and the numeric 5 and the text "5"
        // name the same asset.
        QCOMPARE(column(links, "id"), QStringList({board, card, file}));
        QCOMPARE(column(links, "sort_order"), QStringList({"0", "1", "2"}));
        // column() turns numbers into text, so the stored type needs its own check.
        QCOMPARE(links[0].value("sort_order").typeId(), QMetaType::LongLong);
        // Three sources of a stored title: the resolver's when none is given, the caller's after
        // trimming, and an empty one when neither has text (f9).
        QCOMPARE(column(links, "title"), QStringList({"春季灵感", "手选标题", ""}));
        QCOMPARE(column(links, "note"), QStringList({"", "", "备注"}));
        QCOMPARE(column(links, "link_type"), QStringList({"related", "related", "related"}));
        QCOMPARE(column(links, "direction"), QStringList({"forward", "forward", "forward"}));
        // The resolver gives f9 no module, so the listing shows a name for its type instead. In
        // the next check its empty title falls back in the same way to the id.
        QCOMPARE(column(links, "other_module"), QStringList({"灵感板 / 春季", "灵感板 / 色彩", "文件库"}));
        QCOMPARE(column(links, "other_title"), QStringList({"春季灵感", "焦糖棕", "f9"}));
        QCOMPARE(column(links, "state"), QStringList({"active", "active", "active"}));
        const QString created = links[0].value("created_at").toString();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)").match(created).hasMatch(),
                 qPrintable(created));
        QCOMPARE(links[0].value("updated_at").toString(), created);

        // Trash, purge and restore elsewhere change only what a listing computes.
        f.items["color_card/c1"].trashed = true;
        f.items.remove("file_library_item/f9");
        // The board still exists but has lost its title and module, so this tests the fallbacks of
        // an active resource, not of a missing one.
        f.items["inspiration_board/B"].title.clear();
        f.items["inspiration_board/B"].module.clear();
        links = repo->links_for("asset", 5);
        QCOMPARE(column(links, "state"), QStringList({"active", "trashed", "missing"}));
        QCOMPARE(links[0].value("other_title").toString(), QString("春季灵感"));  // the stored title
        QCOMPARE(links[0].value("other_module").toString(), QString("灵感板"));
        f.items["color_card/c1"].trashed = false;
        QCOMPARE(column(repo->links_for("asset", 5), "state"), QStringList({"active", "active", "missing"}));

        // Removal leaves a gap that later links do not fill.
        QVERIFY(repo->remove_link(board));
        QVERIFY(!repo->remove_link(board));
        f.items["inspiration_board/B"] = {true, false, "B", ""};
        repo->add_link("asset", 5, "inspiration_board", "B");
        // The next number is one above the highest in use. After order 0 is removed, 1 and 2
        // remain; counting rows would give 2 again and collide, while highest plus one gives 3.
        QCOMPARE(column(repo->links_for("asset", 5), "sort_order"), QStringList({"1", "2", "3"}));
        repo->add_link("asset", 7, "inspiration_board", "B", "related", "", "", 10);
        // An explicit order is kept as given, even for the first link of a resource.
        QCOMPARE(column(repo->links_for("asset", 7), "sort_order"), QStringList({"10"}));
    }

    void duplicates_and_directions() {
        Fixture f;
        auto repo = f.repo();
        repo->add_link("asset", 5, "inspiration_board", "B");
        // The source id " 5 " is trimmed before it is stored or compared, so this is the same
        // relation as the line above and is refused without adding a row.
        QCOMPARE(error_of<ResourceLinkError>([&] { repo->add_link("asset", " 5 ", "inspiration_board", "B"); }),
                 QString("该关联已存在或不符合关联规则"));
        QCOMPARE(f.row_count(), 1);
        // A different link kind is a different relation.
        repo->add_link("asset", 5, "inspiration_board", "B", "derived");
        // Swapping the two ends makes a separate row, not a duplicate. Asset 5 then has two
        // forward links and one reverse link.
        repo->add_link("inspiration_board", "B", "asset", 5);
        const auto links = repo->links_for("asset", "5");
        QCOMPARE(column(links, "direction"), QStringList({"forward", "forward", "reverse"}));
        // The other_ fields describe the far end whichever way the link points: the target on a
        // forward row, the source on a reverse one.
        QCOMPARE(column(links, "other_type"), QStringList(3, "inspiration_board"));
        QCOMPARE(column(links, "other_id"), QStringList(3, "B"));
        QCOMPARE(links[2].value("other_title").toString(), QString("春季灵感"));
        // Counts the rows in which the resource is the target: one points at asset 5, two point at
        // board B.
        QCOMPARE(repo->reverse_count("asset", 5), 1);
        QCOMPARE(repo->reverse_count("inspiration_board", "B"), 2);
        QCOMPARE(repo->links_for("asset", 7).size(), 0);
        QCOMPARE(repo->reverse_count("asset", 7), 0);
    }

    void trimming_of_types_and_ids() {
        Fixture f;
        auto repo = f.repo();
        repo->add_link(" asset ", " 7 ", "color_card", "c1 ");
        QCOMPARE(repo->links_for(" asset\t", 7).size(), 1);
        QCOMPARE(repo->links_for("asset", " 7 ").size(), 0);  // listing does not trim ids
        // value(0) gives an empty map when the list is empty, so a regression shows up as a failed
        // comparison instead of an out-of-range access.
        const auto link = repo->links_for("color_card", "c1").value(0);
        QCOMPARE(link.value("source_id").toString(), QString("7"));
        // The stored title is the card's own: a reverse row without a resolved title falls back to the id.
        QCOMPARE(link.value("title").toString(), QString("焦糖棕"));
        QCOMPARE(link.value("other_title").toString(), QString("7"));
        QCOMPARE(link.value("other_module").toString(), QString("素材"));
    }

    void add_refusals_data() {
        QTest::addColumn<QString>("source_type");
        QTest::addColumn<QString>("source_id");
        QTest::addColumn<QString>("target_type");
        QTest::addColumn<QString>("target_id");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("message");
        // Both types are unknown here. The message names the source, trimmed, which fixes that the
        // source type is checked first.
        QTest::newRow("unknown source type") << " board "
                                             << "5"
                                             << "nope"
                                             << "B" << true << "不支持的资源类型：board";
        // Type names are case sensitive: "Asset" is not accepted for "asset".
        QTest::newRow("unknown target type") << "asset"
                                             << "5"
                                             << "Asset"
                                             << "B" << true << "不支持的资源类型：Asset";
        QTest::newRow("blank id") << "asset"
                                  << "5"
                                  << "color_card"
                                  << "  " << true << "资源 ID 不能为空";
        // The ends are compared after trimming, so " 5" counts as the same asset as "5".
        QTest::newRow("self") << "asset"
                              << "5"
                              << "asset"
                              << " 5" << true << "资源不能关联到自身";
        // 404 has no entry in the fixture, so the resolver's default answer stops the link. The
        // message joins the type's label and the id.
        QTest::newRow("missing source") << "asset"
                                        << "404"
                                        << "color_card"
                                        << "c1" << true << "资源不存在，不能创建孤立关联：素材 404";
        QTest::newRow("missing target") << "asset"
                                        << "5"
                                        << "version_record"
                                        << "v1" << true << "资源不存在，不能创建孤立关联：版本记录 v1";
        // The same self link as above on a read-only repository: the argument error must be
        // reported before the mode is considered.
        QTest::newRow("validation wins over read-only") << "asset"
                                                        << "5"
                                                        << "asset"
                                                        << "5" << false << "资源不能关联到自身";
        QTest::newRow("read-only") << "asset"
                                   << "5"
                                   << "color_card"
                                   << "c1" << false << "只读模式下不能修改关联资源";
    }
    void add_refusals() {
        QFETCH(QString, source_type);
        QFETCH(QString, source_id);
        QFETCH(QString, target_type);
        QFETCH(QString, target_id);
        QFETCH(bool, writable);
        QFETCH(QString, message);
        Fixture f;
        auto repo = f.repo(writable);
        QString got;
        try {
            repo->add_link(source_type, source_id, target_type, target_id);
            got = "<no error>";
        } catch (const ResourceLinkReadOnlyError& e) {
            // Ties the exception type to the mode. Comparing messages alone would not notice a
            // read-only refusal raised while writing is allowed.
            QVERIFY(!writable);
            got = e.message();
        } catch (const ResourceLinkError& e) {
            got = e.message();
        }
        QCOMPARE(got, message);
        QCOMPARE(f.row_count(), 0);
    }

    void read_only_repository_reads_but_refuses_writes() {
        Fixture f;
        // The writable repository is a temporary that is gone at the end of this statement, before
        // the read-only one opens the same database.
        const QString id = f.repo()->add_link("asset", 5, "color_card", "c1");
        auto repo = f.repo(false);
        QCOMPARE(repo->links_for("asset", 5).size(), 1);
        QCOMPARE(repo->reverse_count("color_card", "c1"), 1);
        QCOMPARE(error_of<ResourceLinkReadOnlyError>([&] { repo->remove_link(id); }),
                 QString("只读模式下不能修改关联资源"));
        QCOMPARE(f.row_count(), 1);
        // The mode can be changed on a live repository: the removal refused above now succeeds
        // without reopening.
        repo->set_writable(true);
        QVERIFY(repo->writable());
        QVERIFY(repo->remove_link(id));
        QCOMPARE(f.row_count(), 0);
    }

    void unsupported_type_on_reads() {
        Fixture f;
        auto repo = f.repo();
        // Reads check the type too. An unknown one raises an error instead of passing for a
        // resource without links.
        QCOMPARE(error_of<ResourceLinkError>([&] { repo->links_for("folder", 1); }),
                 QString("不支持的资源类型：folder"));
        QCOMPARE(error_of<ResourceLinkError>([&] { repo->reverse_count(" pptx ", 1); }),
                 QString("不支持的资源类型：pptx"));
    }

    void resolver_is_asked_on_every_listing() {
        Fixture f;
        auto repo = f.repo();
        repo->add_link("asset", 5, "color_card", "c1");
        repo->add_link("asset", 5, "inspiration_board", "B");
        // Adding a link consults the resolver as well, so the counter restarts here. Two listings
        // of two links then make four calls, which shows that answers are not kept between
        // listings.
        f.resolver_calls = 0;
        repo->links_for("asset", 5);
        repo->links_for("asset", 5);
        QCOMPARE(f.resolver_calls, 4);
    }

    void failing_resolver_reaches_the_caller() {
        Fixture f;
        ResourceLinkRepository repo(
            f.db, [](const QString&, const QString&) -> ResourceState { throw std::runtime_error("resolver down"); });
        // The resolver's own exception arrives with its type unchanged, not wrapped in a
        // ResourceLinkError, and the insert must not have happened by then.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, repo.add_link("asset", 5, "color_card", "c1"));
        QCOMPARE(f.row_count(), 0);
    }

    void schema_check() {
        test::TempDataRoot root;
        const QString path = root.file("old.db");
        // Builds a database that has a table, but not resource_links. The connection is a
        // temporary, released before the repositories open the path.
        open_sqlite(path)->exec("CREATE TABLE inspirations (id INTEGER PRIMARY KEY)");
        // The missing table is reported in both modes, by the constructor itself, so no lookup is
        // reached and an empty resolver will do.
        for (bool writable : {true, false}) {
            QCOMPARE(error_of<ResourceLinkError>([&] { ResourceLinkRepository(path, {}, writable); }),
                     QString("主资料库缺少 resource_links 表，请先完成兼容迁移"));
        }
        // A read-only open of a missing file is SQLite's own failure, and creates nothing.
        const QString missing = root.file("absent.db");
        QVERIFY_THROWS_EXCEPTION(SQLite::Exception, ResourceLinkRepository(missing, {}, false));
        QVERIFY(!QFile::exists(missing));
    }
};

// Nothing here needs widgets, so the test runs on a core application without a display.
QTEST_GUILESS_MAIN(TestResourceLinks)
#include "tst_resource_links.moc"
