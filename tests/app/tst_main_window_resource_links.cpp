/*
 * Tests the related resources section of the details panel, from the link repository through the
 * window to the list on screen. Links are created in the repository or through the picker,
 * _show_details loads those of the selected asset, and the section's buttons call back into the
 * window. The fixture's hooks answer the picker and the message boxes and record what was shown.
 * Because the section is filled by _show_details, tests that add links directly do so before that
 * call. An opener script on PATH catches files that would otherwise open on the desktop.
 */
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTest>

#include <SQLiteCpp/Database.h>

#include "library/resource_links.h"
#include "resource_window_fixture.h"
#include "views/details_panel.h"
#include "test_support.h"

using namespace qimu;
using qimu::test::ResourceFixture;

namespace {

// Joins column 0, the title, and column 3, the state, for each row, giving for example "春季|正常".
QStringList titles(const ResourceLinksSection* section) {
    QStringList out;
    for (int row = 0; row < section->list()->topLevelItemCount(); ++row) {
        out << section->list()->topLevelItem(row)->text(0) + "|" + section->list()->topLevelItem(row)->text(3);
    }
    return out;
}

// Links from the fixture's asset to the given target and returns what the repository gives back.
// It does not refresh the section.
QString link(ResourceFixture& f, const QString& type, const QString& id) {
    return f->resource_link_repository()->add_link(QStringLiteral("asset"), f.asset, type, id);
}

// The list must have at least one row, since topLevelItem(0) is null on an empty one.
void select_first_link(ResourceFixture& f) {
    auto* list = f->resource_links_section()->list();
    list->setCurrentItem(list->topLevelItem(0));
}

// A stand-in for the desktop's opener on PATH that writes down what it was asked to open.
struct FakeOpener {
    test::TempDataRoot bin;
    // Members are initialized before the constructor body runs, so this keeps the PATH from before
    // the change. bin has to be declared ahead of log, whose path is built from it.
    QByteArray old_path = qgetenv("PATH");
    QString log = bin.file("opened.txt");
    FakeOpener() {
        // The script writes its arguments to a .tmp file and then renames it. The log therefore
        // appears complete, and opened(), which waits only for the file to exist, cannot read it
        // half written.
        const QString script = test::write_file(
            bin.file("bin/xdg-open"),
            QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp'\nmv '%1.tmp' '%1'\n").arg(log).toUtf8());
        // Without the execute permission the script would not be run as a program.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The new directory goes in front, so this xdg-open is found first. The old entries stay
        // behind it because the script itself needs mv.
        qimu::test::put_environment("PATH", QFile::encodeName(bin.file("bin")) + ":" + old_path);
    }
    // Restores PATH, so that later tests in the same process do not find this script.
    ~FakeOpener() { qimu::test::put_environment("PATH", old_path); }
    // The path handed to the opener; it runs detached, so this waits for its note.
    QString opened() const {
        // Looks every 20 ms for at most ten seconds. qWait keeps processing events in between, so
        // the window goes on working.
        QDeadlineTimer deadline(10000);
        while (!QFileInfo::exists(log) && !deadline.hasExpired()) QTest::qWait(20);
        // trimmed() drops the line break that printf puts after the path.
        return QString::fromUtf8(test::read_file(log)).trimmed();
    }
};

}  // namespace

class TestMainWindowResourceLinks : public QObject {
    Q_OBJECT

private slots:
    // Walks through the kinds of selection: an asset with links, one without, two at once, a
    // draft, and none. The list must never keep rows from the selection before, and adding is
    // possible only when exactly one stored asset is shown.
    void section_follows_the_details_panel() {
        ResourceFixture f;
        ResourceLinksSection* section = f->resource_links_section();
        QVERIFY(section);
        QCOMPARE(f->details->resource_links(), section);
        // One link starts at the asset and the other ends at it. Both appear in the list, and only
        // the second counts for the reverse label.
        link(f, QStringLiteral("inspiration_board"), f.board);
        f->resource_link_repository()->add_link(QStringLiteral("workflow_project"), f.project, QStringLiteral("asset"),
                                                f.asset);

        f->_show_details({f.asset});
        QCOMPARE(titles(section), QStringList({"春季|正常", "新款打板|正常"}));
        QCOMPARE(section->reverse_label()->text(), QString("反向关联 1 项"));
        QVERIFY(section->add_button()->isEnabled());
        QVERIFY(section->remove_button()->isEnabled());

        f->_show_details({f.other});
        QCOMPARE(titles(section), QStringList());
        // An asset without links can still be given one, so an empty list alone does not disable
        // the button.
        QVERIFY(section->add_button()->isEnabled());

        f->_show_details({f.asset, f.other});
        QCOMPARE(titles(section), QStringList());
        // With two assets selected it is not clear which one a new link would start from, so
        // nothing can be added.
        QVERIFY(!section->add_button()->isEnabled());

        f->_show_details({f.asset});
        QCOMPARE(titles(section).size(), 2);
        // A browser capture waiting to be saved shows no asset's links.
        f->details->set_draft({{"source_filename", "shot.png"}});
        QCOMPARE(titles(section), QStringList());
        QVERIFY(!section->add_button()->isEnabled());

        f->_show_details({});
        QCOMPARE(titles(section), QStringList());
        QVERIFY(!section->add_button()->isEnabled());
    }

    // Runs the add command three times: with a new target, with the same target again, and with a
    // cancelled picker. Only the first may store a link.
    void adding_through_the_picker() {
        ResourceFixture f;
        f->_show_details({f.asset});
        f->pick = [&](ResourcePickerDialog& dialog) { test::choose(dialog, f.board); };
        f->_add_resource_link();
        // The shown asset is not offered as its own target.
        QVERIFY(!f->offered_ids.contains(QString::number(f.asset)));
        // Other assets are offered, so leaving out the shown one does not shut out assets as a
        // type.
        QVERIFY(f->offered_ids.contains(QString::number(f.other)));
        const auto links = f->resource_link_repository()->links_for(QStringLiteral("asset"), f.asset);
        QCOMPARE(links.size(), 1);
        QCOMPARE(links.first().value("target_type").toString(), QString("inspiration_board"));
        QCOMPARE(links.first().value("title").toString(), QString("春季"));
        QCOMPARE(titles(f->resource_links_section()), QStringList({"春季|正常"}));
        QVERIFY(f->boxes.isEmpty());

        // The hook picks the same board again. The repository already has that link, so a box
        // explains the refusal and the number of links stays at 1.
        f->_add_resource_link();
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes.first().title, QString("添加关联失败"));
        QCOMPARE(f->boxes.first().text, QString("该关联已存在或不符合关联规则"));
        QCOMPARE(f->resource_link_repository()->links_for(QStringLiteral("asset"), f.asset).size(), 1);

        // Cancelling the picker adds nothing.
        f->pick = {};
        f->_add_resource_link();
        // Still the single box from the duplicate: cancelling is not reported as an error.
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->resource_link_repository()->links_for(QStringLiteral("asset"), f.asset).size(), 1);
    }

    // Answers the question with No first and then with Yes, so the link has to survive the first
    // click and go with the second.
    void removing_asks_first() {
        ResourceFixture f;
        link(f, QStringLiteral("file_library_item"), f.file);
        f->_show_details({f.asset});
        f->answer = QMessageBox::No;
        select_first_link(f);
        f->resource_links_section()->remove_button()->click();
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes.first().title, QString("删除关联"));
        QCOMPARE(f->boxes.first().text, QString("只删除引用关系，不会删除任何原资源。确认删除？"));
        // No is the default button, so pressing Enter by habit deletes nothing.
        QCOMPARE(f->boxes.first().default_button, QMessageBox::No);
        QCOMPARE(titles(f->resource_links_section()), QStringList({"sample.txt|正常"}));

        f->answer = QMessageBox::Yes;
        select_first_link(f);
        f->resource_links_section()->remove_button()->click();
        QCOMPARE(f->resource_link_repository()->links_for(QStringLiteral("asset"), f.asset).size(), 0);
        QCOMPARE(titles(f->resource_links_section()), QStringList());
        QVERIFY(f->file_library()->file(f.file));  // only the reference went
    }

    // The link is made while the board exists. The board is then trashed and deleted for good, and
    // the link stays behind with a target that no longer exists.
    void locating_a_purged_target() {
        ResourceFixture f;
        const QString gone = f->board_store()->create_board(QStringLiteral("旧板"));
        link(f, QStringLiteral("inspiration_board"), gone);
        f->board_store()->trash_board(gone);
        f->board_store()->delete_board_permanently(gone);
        f->_show_details({f.asset});
        // The resolver knows only the id of a purged board, and that comes before the stored title.
        QCOMPARE(titles(f->resource_links_section()), QStringList({gone + "|资源已失效"}));
        select_first_link(f);
        f->resource_links_section()->locate_button()->click();
        // Locating such a target only reports that it has become invalid.
        QCOMPARE(f.status(), QString("关联资源已失效"));
    }

    // The module column holds the text expected after "所在模块：" in the status bar.
    void locating_opens_a_live_target_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("module");
        QTest::newRow("asset: the viewer") << "asset"
                                           << "资料库";
        QTest::newRow("file: the desktop's opener") << "file_library_item"
                                                    << "文件库";
        QTest::newRow("workflow project: 打板进度") << "workflow_project"
                                                    << "设计工作流";
    }
    // Each type opens in its own way: an asset in the viewer, a file through the desktop's opener,
    // and a project as a place in the navigation.
    void locating_opens_a_live_target() {
        QFETCH(QString, type);
        QFETCH(QString, module);
        // Declared before the fixture, so PATH is already changed when the window is created and
        // is restored only after the window is gone.
        FakeOpener opener;
        ResourceFixture f;
        const QString id = type == "asset"               ? QString::number(f.other)
                           : type == "file_library_item" ? f.file
                                                         : f.project;
        link(f, type, id);
        f->_show_details({f.asset});
        select_first_link(f);
        // Created right before the click, so the first message it records comes from locating and
        // not from the setup.
        QSignalSpy messages(f->statusBar(), &QStatusBar::messageChanged);
        f->resource_links_section()->locate_button()->click();
        // What opens may put its own message after this one.
        QVERIFY(!messages.isEmpty());
        // The first index selects the first emission, the second its only argument, the message
        // text.
        QCOMPARE(messages.first().first().toString(), "所在模块：" + module);
        if (type == "asset") {
            QCOMPARE(f->previewed, f.other);
        } else if (type == "file_library_item") {
            const QString opened = opener.opened();
            // The opener must receive the path of the library's stored copy.
            QCOMPARE(opened, f->file_library()->storage_file(*f->file_library()->file(f.file)));
        } else {
            QCOMPARE(f->current_nav, QString("workflow:projects"));
        }
        QVERIFY(f->boxes.isEmpty());
    }

    // Removes the file from disk but leaves its record, so the lookup succeeds and only the
    // opening can fail. The user gets a box with the reason.
    void opening_a_file_that_is_gone_says_why() {
        ResourceFixture f;
        QFile::remove(f->file_library()->storage_file(*f->file_library()->file(f.file)));
        f->_open_linked_resource(QStringLiteral("file_library_item"), f.file);
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes.first().title, QString("无法打开文件"));
        QCOMPARE(f->boxes.first().text, QString("文件不存在。"));
    }

    // A failed query must empty the section and disable adding, with a readable note in the status
    // bar instead of the database's own error text.
    void a_link_failure_empties_the_section() {
        ResourceFixture f;
        link(f, QStringLiteral("inspiration_board"), f.board);
        f->_show_details({f.asset});
        QCOMPARE(titles(f->resource_links_section()).size(), 1);
        {
            // A second connection drops the table behind the window. The inner block closes it
            // before the window queries again.
            SQLite::Database db(f.root.file("orvane.db").toStdString(), SQLite::OPEN_READWRITE);
            db.exec("DROP TABLE resource_links");
        }
        // Moving to another asset and back makes the section load again after the table is gone.
        f->_show_details({f.other});
        f->_show_details({f.asset});
        QCOMPARE(titles(f->resource_links_section()), QStringList());
        QVERIFY(!f->resource_links_section()->add_button()->isEnabled());
        QVERIFY(f.status().startsWith("关联资料不可用："));
        // SQLite's "no such table" stays in the log.
        QVERIFY2(!f.status().contains("resource_links"), qPrintable(f.status()));
        QVERIFY2(f.status().contains("请查看日志"), qPrintable(f.status()));
    }

    // In read-only mode the existing links are still listed and can be opened and located, while
    // adding and removing are shut off in both the buttons and the commands behind them.
    void read_only_offers_no_writes() {
        ResourceFixture f;
        link(f, QStringLiteral("inspiration_board"), f.board);
        f->read_only = true;
        // The mode is applied before the asset is shown, so the section has to respect it when it
        // loads its rows.
        f->_apply_write_mode();
        f->_show_details({f.asset});
        ResourceLinksSection* section = f->resource_links_section();
        QCOMPARE(titles(section).size(), 1);
        QVERIFY(!section->add_button()->isEnabled());
        QVERIFY(!section->remove_button()->isEnabled());
        QVERIFY(section->open_button()->isEnabled());
        QVERIFY(section->locate_button()->isEnabled());
        // The commands themselves refuse too, before any picker or question.
        bool picked = false;
        f->pick = [&](ResourcePickerDialog&) { picked = true; };
        f->_add_resource_link();
        // Passes the id of a link that does exist, so the refusal cannot come from an unknown id.
        // The count at the end shows that the link is still there.
        f->_remove_resource_link(
            f->resource_link_repository()->links_for("asset", f.asset).first().value("id").toString());
        QVERIFY(!picked);
        QVERIFY(f->boxes.isEmpty());
        QCOMPARE(f->resource_link_repository()->links_for(QStringLiteral("asset"), f.asset).size(), 1);
    }
};

QTEST_MAIN(TestMainWindowResourceLinks)
#include "tst_main_window_resource_links.moc"
