/*
 * Tests the pattern progress page against a real repository in a temporary folder, with recorded
 * prompts in place of dialogs. Edits enter through `queue_update`, wait in the page for a timer or
 * for `write_pending_updates`, and reach the store together; moving a project writes the queue
 * first. Assertions mostly read the store back through `stored`, while `changed` reports writes
 * and `filtered_count_changed` reports a reloaded list. Each test starts from the same two
 * projects, whose factories, due dates, stages and owners differ so that filters and sorting have
 * something to tell apart.
 */
#include <QSignalSpy>
#include <QTest>

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QStackedWidget>

#include "pattern_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Separators are left out so that the expected lists name only the entries a user can pick.
QStringList texts(const QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) out << action->text();
    }
    return out;
}

// Walks one submenu per part: "移动阶段/进行中" finds the first text in the top menu, steps into its
// submenu and returns the entry with the second text. Every part before the last has to name an
// entry with a submenu. The result is null when the last part is not found, and callers use it
// without checking.
QAction* find_action(QMenu* menu, const QString& path) {
    QMenu* current = menu;
    const QStringList parts = path.split('/');
    for (int i = 0; i < parts.size(); ++i) {
        for (QAction* action : current->actions()) {
            if (action->text() != parts[i]) continue;
            if (i == parts.size() - 1) return action;
            current = action->menu();
            break;
        }
    }
    return nullptr;
}

// Keeps the order of the rows, so comparing the result also checks the sorting.
QStringList ids(const QList<WorkflowRow>& rows) {
    QStringList out;
    for (const WorkflowRow& row : rows) out << row.value("id").toString();
    return out;
}

}  // namespace

class TestPatternProgressPage : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and before every data row, so each one gets its own database and
    // cannot see another's edits.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file("db/design_workflow.db"));
        // No stage is given here, and the store puts the project into "unassigned". It has the
        // later due date and the only style number; the second project has an empty one, which the
        // copy test relies on.
        a_ = test::add_project(*repo_, {{"project_name", "甲"},
                                        {"factory_name", "工厂B"},
                                        {"style_number", "QM-1"},
                                        {"due_date", "2030-01-05"},
                                        {"owner_name", "王"}});
        b_ = test::add_project(*repo_, {{"project_name", "乙"},
                                        {"factory_name", "工厂A"},
                                        {"style_number", ""},
                                        {"due_date", "2030-01-01"},
                                        {"main_stage", "in_progress"},
                                        {"owner_name", "李"}});
        // Warnings and paths set by the previous test are dropped, so counting warnings starts
        // from zero.
        prompts_ = {};
    }
    void cleanup() {
        // The repository goes first because its database file lies in the folder that is removed
        // next.
        repo_.reset();
        root_.reset();
    }
    std::unique_ptr<PatternProgressPage> page() {
        // The page gets a plain pointer to the repository, and the prompt functions point back at
        // `prompts_`. A test can therefore change `save_path` after the page is made, and the page
        // has to be destroyed before `cleanup` runs; holding it in a local variable ensures that.
        return std::make_unique<PatternProgressPage>(repo_.get(), nullptr, &shell_, prompts_.prompts());
    }
    // Reads the repository, not the page, so it shows what was really written. The id must exist,
    // as the result is used without a check.
    QVariant stored(const QString& id, const QString& key) { return repo_->project(id)->value(key); }

    void edits_within_the_delay_are_one_write();
    void read_only_drops_the_queue();
    void drop_writes_other_queued_fields_first();
    void read_only_drop_only_refreshes();
    void drop_on_a_lane_moves_the_project();
    void nothing_shown();
    void sort_flips();
    void context_menu_data();
    void context_menu();
    void menu_acts_on_the_captured_project();
    void copy_data();
    void copy();
    void archive_and_trash_data();
    void archive_and_trash();
    void saved_state_in_a_new_page();
    void exports_data();
    void exports();
    void refused_project_loses_only_its_edits();
    void public_call_writes_the_queue();
    void failing_command_warns();
    void saved_field_keeps_caret_and_undo();

private:
    // Declared before the repository so that it is destroyed after it, should `cleanup` not have
    // run.
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
    test::RecordingShell shell_;
    test::RecordedPrompts prompts_;
    QString a_, b_;
};

// A field finished with Return keeps the focus; the reload after its save leaves it as the user has
// it, so what is typed next goes where the caret is.
void TestPatternProgressPage::saved_field_keeps_caret_and_undo() {
    auto p = page();
    p->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.get()));
    p->select_project(a_);
    auto* factory = qobject_cast<QLineEdit*>(p->detail->fields.value("factory_name"));
    QVERIFY(factory);
    QCOMPARE(factory->text(), QStringLiteral("工厂B"));
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    factory->setFocus();
    // Typing four characters from the very start leaves the caret at 4, a place that neither the
    // start nor the end of the text could be mistaken for.
    factory->setCursorPosition(0);
    QTest::keyClicks(factory, "new ");
    QTest::keyClick(factory, Qt::Key_Return);
    // The save does not happen inside the key press, so the test lets the event loop run until the
    // write is reported.
    QVERIFY(changed.wait(5000));
    QCOMPARE(stored(a_, "factory_name").toString(), QStringLiteral("new 工厂B"));
    QCOMPARE(factory->text(), QStringLiteral("new 工厂B"));
    // `QLineEdit::setText` would move the caret to the end and clear the undo history. Caret 4 and
    // an available undo together show that the reload did not set the text again.
    QCOMPARE(factory->cursorPosition(), 4);
    QVERIFY(factory->isUndoAvailable());

    // The next letter goes in at position 4, between the typed prefix and the old name.
    QTest::keyClicks(factory, "A");
    QCOMPARE(factory->text(), QStringLiteral("new A工厂B"));
}

void TestPatternProgressPage::edits_within_the_delay_are_one_write() {
    auto p = page();
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    p->queue_update(a_, "factory_name", "工厂X", "详情面板修改");
    p->queue_update(a_, "main_stage", "completed_main", "看板右键菜单");
    // A second value for the same field replaces the queued one, so "工厂X" never reaches the store.
    p->queue_update(a_, "factory_name", "工厂Y", "表格编辑");
    QCOMPARE(p->_save_timer->interval(), 450);
    QVERIFY(p->_save_timer->isActive());
    // The wait is far longer than the timer's 450 ms, so a slow machine does not fail the test.
    QVERIFY(changed.wait(5000));
    QCOMPARE(stored(a_, "factory_name").toString(), QStringLiteral("工厂Y"));
    QCOMPARE(stored(a_, "main_stage").toString(), QStringLiteral("completed_main"));
    // One write: the factory changed once in the history, the stage under the last edit's source.
    int factory_entries = 0;
    for (const QVariantMap& entry : repo_->history(a_, "field_changed")) {
        // A field's history description begins with the field's name, which is how the factory
        // entries are told from the others.
        if (entry.value("description").toString().startsWith("factory_name")) ++factory_entries;
    }
    QCOMPARE(factory_entries, 1);
    QCOMPARE(repo_->stage_history(a_).value(0).value("source").toString(), QStringLiteral("表格编辑"));
    QVERIFY(!p->has_pending_updates());
    // Two fields were stored but one signal went out, because it belongs to the write and not to
    // the single field.
    QCOMPARE(changed.count(), 1);
}

void TestPatternProgressPage::read_only_drops_the_queue() {
    auto p = page();
    p->queue_update(a_, "factory_name", "工厂X");
    // Turning read-only throws the waiting edits away instead of saving them, and stops the timer
    // so it cannot fire on an empty queue.
    p->set_writable(false);
    QVERIFY(!p->has_pending_updates());
    QVERIFY(!p->_save_timer->isActive());
    QVERIFY(!p->new_button->isEnabled());
    QVERIFY(!p->board->dragEnabled());
    QVERIFY(!p->table_view->writable());
    // Edits offered while read-only are not queued either.
    p->queue_update(a_, "factory_name", "工厂Z");
    QVERIFY(!p->has_pending_updates());
    // Going back to writable and forcing a write proves that the edits are gone and not merely
    // held back: the store still has the name from `init`.
    p->set_writable(true);
    p->write_pending_updates();
    QCOMPARE(stored(a_, "factory_name").toString(), QStringLiteral("工厂B"));
}

void TestPatternProgressPage::drop_writes_other_queued_fields_first() {
    auto p = page();
    // This queued stage contradicts the drop that follows. Were it written too, the history would
    // show a second change, or the later write would undo the drop.
    p->queue_update(a_, "main_stage", "completed_main");
    p->queue_update(a_, "factory_name", "工厂X");
    p->queue_update(b_, "priority", "低");
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    // No waiting is needed afterwards: the queue and the move are both in the store when the call
    // returns. Edits to the other project are written along with those of the moved one.
    p->move_project(a_, "in_progress", 0);
    QCOMPARE(stored(a_, "factory_name").toString(), QStringLiteral("工厂X"));
    QCOMPARE(stored(a_, "main_stage").toString(), QStringLiteral("in_progress"));
    QCOMPARE(stored(b_, "priority").toString(), QStringLiteral("低"));
    // The queued stage was discarded: the only stage change is the drop's.
    const QList<QVariantMap> history = repo_->stage_history(a_);
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].value("new_main_stage").toString(), QStringLiteral("in_progress"));
    QCOMPARE(history[0].value("source").toString(), QStringLiteral("看板拖动"));
    QVERIFY(!p->has_pending_updates());
    // The moved project becomes the selected one.
    QCOMPARE(p->selected_project_id, a_);
    // Only a lower bound, since writing the queue and moving the project may each report a change.
    QVERIFY(changed.count() >= 1);
}

void TestPatternProgressPage::read_only_drop_only_refreshes() {
    auto p = page();
    p->set_writable(false);
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    QSignalSpy count(p.get(), &PatternProgressPage::filtered_count_changed);
    // The store is left alone, yet the list is loaded again, so the board shows the stored stage
    // and not the attempted one. A count signal without `changed` tells exactly this apart from a
    // write.
    p->move_project(a_, "completed_main", 0);
    QCOMPARE(stored(a_, "main_stage").toString(), QStringLiteral("unassigned"));
    QCOMPARE(count.count(), 1);
    QCOMPARE(changed.count(), 0);
}

void TestPatternProgressPage::drop_on_a_lane_moves_the_project() {
    auto p = page();
    p->resize(1600, 1000);
    p->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.get()));
    PatternKanbanLane* lane = p->board->lanes.value("completed_main");
    QMimeData mime;
    // The payload is the project id as UTF-8 under the card's own format, the same data a dragged
    // card hands over.
    mime.setData(PatternKanbanCard::MIME_TYPE, b_.toUtf8());
    const QPoint at = lane->body->mapTo(lane, QPoint(10, 10));
    // The enter event comes before the drop, in the order a real drag delivers them.
    QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(lane, &enter);
    QDropEvent drop(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(lane, &drop);
    // Covers the whole path from lane to board to page to store; all of it has finished when
    // `sendEvent` returns. The lane's count and title then show that the board was reloaded as
    // well.
    QCOMPARE(stored(b_, "main_stage").toString(), QStringLiteral("completed_main"));
    QCOMPARE(p->board->lanes.value("completed_main")->count(), 1);
    QCOMPARE(p->board->lanes.value("completed_main")->title->text(), QStringLiteral("已完成  1"));
}

void TestPatternProgressPage::nothing_shown() {
    auto p = page();
    QCOMPARE(p->count_label->text(), QStringLiteral("2 项"));
    // The page picks a project by itself when it opens, so the panel is filled before anything is
    // clicked.
    QVERIFY(!p->selected_project_id.isEmpty());
    QSignalSpy count(p.get(), &PatternProgressPage::filtered_count_changed);
    // Filtering takes effect within `setText`, so the label, the signal and the selection can be
    // checked straight away.
    p->search->setText("没有这个");
    QCOMPARE(p->count_label->text(), QStringLiteral("0 项"));
    QCOMPARE(count.last()[0].toInt(), 0);
    QCOMPARE(p->selected_project_id, QString());
    QCOMPARE(p->detail->project_id, QString());
    // Nothing of the last project stays in the panel, and nothing can be typed there.
    auto* material = qobject_cast<QLineEdit*>(p->detail->fields.value("material"));
    QVERIFY(qobject_cast<QLineEdit*>(p->detail->fields.value("factory_name"))->text().isEmpty());
    QVERIFY(!material->isEnabled());
    // The field is disabled while no project is selected, so typed text has nowhere to go and
    // cannot end up in a queue without a project.
    QTest::keyClicks(material, QStringLiteral("PU"));
    QVERIFY(material->text().isEmpty());
    // The table, hidden while the board is shown, catches up when it is shown, and the board
    // when it is shown again.
    p->switch_view("list", false);
    QCOMPARE(p->table_view->model->rowCount(), 0);
    // Both factory names contain this text, so the search covers the factory name and brings both
    // projects back.
    p->search->setText("工厂");
    QCOMPARE(p->table_view->model->rowCount(), 2);
    p->switch_view("board", false);
    // One project stands in each of the two lanes, hence the sum.
    QCOMPARE(p->board->lanes.value("unassigned")->count() + p->board->lanes.value("in_progress")->count(), 2);
    // Narrowing so the selected project disappears selects one still shown.
    p->search->clear();
    p->select_project(a_);
    // The entry is found by its data and not by its position, so the order of the factories in the
    // box does not matter.
    p->factory_filter->setCurrentIndex(p->factory_filter->findData("工厂A"));
    QCOMPARE(ids(p->current_projects), QStringList{b_});
    QCOMPARE(p->selected_project_id, b_);
    QCOMPARE(p->detail->project_id, b_);
}

void TestPatternProgressPage::sort_flips() {
    auto p = page();
    p->sort_by("due_date");
    // Due dates are 2030-01-01 for the second project and 2030-01-05 for the first, so ascending
    // order puts the second one first.
    QCOMPARE(ids(p->current_projects), (QStringList{b_, a_}));
    QVERIFY(!p->descending);
    p->sort_by("due_date");
    QVERIFY(p->descending);
    QCOMPARE(ids(p->current_projects), (QStringList{a_, b_}));
    // A new key starts ascending again, whatever the direction was before. The table's name for
    // the stage column is turned into the field that the store sorts by.
    p->sort_by("main_stage_name");
    QCOMPARE(p->sort_key, QStringLiteral("main_stage"));
    QVERIFY(!p->descending);
    // A key the store cannot sort by is kept for the next flip.
    p->sort_by("deadline_label");
    p->sort_by("deadline_label");
    QCOMPARE(p->sort_key, QStringLiteral("deadline_label"));
    // The first call with this key was ascending and the second flipped it, which works only
    // because the key was remembered.
    QVERIFY(p->descending);
    QCOMPARE(p->current_projects.size(), 2);
}

void TestPatternProgressPage::context_menu_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QStringList>("entries");
    // Read-only leaves just the entry that changes nothing; those that write are absent, not
    // merely disabled.
    QTest::newRow("read-only") << false << QStringList{"打开详情"};
    QTest::newRow("writable") << true << QStringList{"打开详情", "移动阶段", "更换负责人", "设置优先级",
                                                     "复制项目", "归档",     "移入回收站"};
}

void TestPatternProgressPage::context_menu() {
    QFETCH(bool, writable);
    QFETCH(QStringList, entries);
    auto p = page();
    p->set_writable(writable);
    // The caller owns the menu. Building it already selects the project it was built for, before
    // an entry is chosen.
    std::unique_ptr<QMenu> menu(p->build_context_menu(b_));
    QCOMPARE(p->selected_project_id, b_);
    QCOMPARE(texts(menu.get()), entries);
    QSignalSpy open(p.get(), &PatternProgressPage::project_open_requested);
    // Entries are triggered directly, so the menu is never shown and no menu loop has to be ended.
    find_action(menu.get(), "打开详情")->trigger();
    QCOMPARE(open.count(), 1);
    QCOMPARE(open[0][0].toString(), b_);
    // The lookups below would return null for the read-only menu.
    if (!writable) return;
    // The owners offered are those of the projects in the store, here the two set in `init`.
    QCOMPARE(texts(find_action(menu.get(), "更换负责人")->menu()), (QStringList{"李", "王"}));
    QCOMPARE(texts(find_action(menu.get(), "移动阶段")->menu()), (QStringList{"待分配", "进行中", "已完成"}));
    find_action(menu.get(), "设置优先级/紧急")->trigger();
    // A priority chosen from the menu goes through the same queue as typed edits, so it has to be
    // written out before the store is read.
    p->write_pending_updates();
    QCOMPARE(stored(b_, "priority").toString(), QStringLiteral("紧急"));
    // Moving to its own stage keeps the stage, stores order 0 and writes no history.
    const qsizetype history = repo_->stage_history(b_).size();
    find_action(menu.get(), "移动阶段/进行中")->trigger();
    QCOMPARE(stored(b_, "main_stage").toString(), QStringLiteral("in_progress"));
    QCOMPARE(stored(b_, "kanban_order").toInt(), 0);
    QCOMPARE(repo_->stage_history(b_).size(), history);
}

void TestPatternProgressPage::menu_acts_on_the_captured_project() {
    auto p = page();
    std::unique_ptr<QMenu> menu(p->build_context_menu(a_));
    p->select_project(b_);
    // Selection and list both change while the menu is open. The entry must still act on the
    // project it was built for, or archiving would hit whichever one is selected now.
    p->refresh();
    find_action(menu.get(), "归档")->trigger();
    QVERIFY(stored(a_, "is_archived").toBool());
    QVERIFY(!stored(b_, "is_archived").toBool());
}

void TestPatternProgressPage::copy_data() {
    QTest::addColumn<bool>("with_style");
    QTest::newRow("style number") << true;
    QTest::newRow("no style number") << false;
}

void TestPatternProgressPage::copy() {
    QFETCH(bool, with_style);
    const QString source = with_style ? a_ : b_;
    // The source gets an attachment and a main image, since the checks for their absence in the
    // copy would prove nothing without them.
    repo_->set_main_image(source, repo_->add_attachment(test::write_picture(root_->file("m.png")), source));
    auto p = page();
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    p->copy_project(source);
    QCOMPARE(changed.count(), 1);
    // The copy is selected once it is made, which is how the test learns its id.
    const QString copy = p->selected_project_id;
    QVERIFY(copy != source && !copy.isEmpty());
    const QVariantMap original = *repo_->project(source);
    const QVariantMap made = *repo_->project(copy);
    QCOMPARE(made.value("project_name").toString(), original.value("project_name").toString() + " 副本");
    // The suffix is added only to an existing style number: "QM-1" becomes "QM-1-副本", while an
    // empty one stays empty and does not turn into a bare suffix.
    QCOMPARE(made.value("style_number").toString(), with_style ? QStringLiteral("QM-1-副本") : QString());
    QCOMPARE(made.value("main_stage"), original.value("main_stage"));
    QCOMPARE(made.value("factory_name"), original.value("factory_name"));
    // The copy starts without pictures: it neither points at the source's main image nor has
    // attachments of its own.
    QVERIFY(made.value("main_image_attachment_id").toString().isEmpty());
    QVERIFY(repo_->attachments(copy).isEmpty());
    // Two projects from `init` and the copy; the page has already reloaded its list.
    QCOMPARE(p->current_projects.size(), 3);
    QCOMPARE(p->detail->project_id, copy);
}

void TestPatternProgressPage::archive_and_trash_data() {
    QTest::addColumn<bool>("archive");
    QTest::newRow("archive") << true;
    QTest::newRow("trash") << false;
}

void TestPatternProgressPage::archive_and_trash() {
    QFETCH(bool, archive);
    auto p = page();
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    if (archive) {
        p->archive_project(a_);
    } else {
        p->trash_project(a_);
    }
    QCOMPARE(ids(p->current_projects), QStringList{b_});
    QCOMPARE(p->count_label->text(), QStringLiteral("1 项"));
    QCOMPARE(changed.count(), 1);
    // Both actions set a flag and keep the record, which is why the project can still be read by
    // its id although the page no longer lists it.
    QVERIFY(stored(a_, archive ? "is_archived" : "is_deleted").toBool());
}

void TestPatternProgressPage::saved_state_in_a_new_page() {
    // Without a name given, the fixture calls it "项目". The other two have different names, so
    // search, factory and priority all lead to this one project.
    const QString c = test::add_project(*repo_, {{"factory_name", "工厂C"}, {"priority", "高"}});
    {
        auto p = page();
        p->switch_view("list");
        // The blanks around the word are ignored when matching but kept in the saved text, as the
        // second page shows.
        p->search->setText(" 项目 ");
        p->factory_filter->setCurrentIndex(p->factory_filter->findData("工厂C"));
        p->priority_filter->setCurrentIndex(p->priority_filter->findData("高"));
        // The block ends right after this, so the first page is destroyed and the second can know
        // the state only from the store.
        QCOMPARE(ids(p->current_projects), QStringList{c});
    }
    {
        auto p = page();
        QCOMPARE(p->stack->currentWidget(), static_cast<QWidget*>(p->table_view));
        QVERIFY(p->table_button->isChecked());
        QCOMPARE(p->search->text(), QStringLiteral(" 项目 "));
        QCOMPARE(p->factory_filter->currentText(), QStringLiteral("工厂C"));
        QCOMPARE(p->priority_filter->currentText(), QStringLiteral("高"));
        QCOMPARE(p->selected_project_id, c);
        QCOMPARE(p->table_view->selected_project_id(), c);
    }
    // The factory is gone: its filter falls back to all factories.
    repo_->update_pattern_project(c, {{"factory_name", "工厂D"}});
    auto p = page();
    QCOMPARE(p->factory_filter->currentText(), QStringLiteral("全部工厂"));
    QCOMPARE(p->factory_filter->currentData().toString(), QString());
    QCOMPARE(ids(p->current_projects), QStringList{c});
    // Destroying the page before reading the setting shows that the fallback is what is saved, so
    // the vanished factory does not return with a later page.
    p.reset();
    QCOMPARE(repo_->get_setting("saved_filter:pattern_progress_ui").toMap().value("factory").toString(), QString());
}

void TestPatternProgressPage::exports_data() {
    QTest::addColumn<bool>("filtered");
    QTest::addColumn<int>("lines");
    // The header counts as a line: one matching project gives 2, both projects give 3.
    QTest::newRow("filtered") << true << 2;
    QTest::newRow("all") << false << 3;
}

void TestPatternProgressPage::exports() {
    QFETCH(bool, filtered);
    QFETCH(int, lines);
    auto p = page();
    p->factory_filter->setCurrentIndex(p->factory_filter->findData("工厂A"));
    // Cancelled: nothing written.
    prompts_.save_path.clear();
    // An empty path from the save dialog means cancelled, and the export returns an empty
    // optional.
    QVERIFY(!p->export_csv(filtered));
    prompts_.save_path = root_->file("out.csv");
    const std::optional<QString> path = p->export_csv(filtered);
    QVERIFY(path);
    const QByteArray bytes = test::read_file(*path);
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding. They are cut off before the text is split, or the first header name would not
    // compare equal.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    // Accepts both line endings and drops the empty piece after the last one, so the count is that
    // of real lines.
    const QStringList rows = QString::fromUtf8(bytes.mid(3)).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), lines);
    QCOMPARE(rows[0], QStringLiteral("工厂名称,商品款号,包型,当前版本,当前阶段,开始日期,预计完成日期,剩余天数,优先级"));
    // All projects are written even while a filter is set.
    QVERIFY(rows[1].startsWith("工厂A") || !filtered);
    // Anchored at the start of the line with a comma after it, so only the factory column can
    // match; the order of the two rows is left open.
    if (!filtered) QCOMPARE(rows.filter(QRegularExpression("^工厂[AB],")).size(), 2);
}

void TestPatternProgressPage::refused_project_loses_only_its_edits() {
    auto p = page();
    QSignalSpy changed(p.get(), &PatternProgressPage::changed);
    // Each date is fine alone, but the start of 2030-02-01 lies after the due date of 2030-01-01
    // queued next, so the store refuses the project's edits as a whole and its start date stays
    // empty.
    p->queue_update(a_, "planned_start_date", "2030-02-01");
    p->queue_update(a_, "due_date", "2030-01-01");
    // A valid edit to another project waits in the same queue and must be saved although the first
    // project is refused.
    p->queue_update(b_, "factory_name", "工厂Z");
    p->write_pending_updates();
    QCOMPARE(stored(a_, "planned_start_date").toString(), QString());
    QCOMPARE(stored(b_, "factory_name").toString(), QStringLiteral("工厂Z"));
    QCOMPARE(prompts_.warnings.size(), 1);
    // The text names the project by its style number, so the user can tell which one was not
    // saved. The real warning is printed if the check fails.
    QVERIFY2(prompts_.warnings[0].startsWith("保存失败|QM-1："), qPrintable(prompts_.warnings[0]));
    QVERIFY(prompts_.warnings[0].contains("预计完成日期不能早于计划开始日期。"));
    // Reported once, for the project that was saved.
    QCOMPARE(changed.count(), 1);
    // Refused edits are dropped too; kept in the queue, they would fail and warn again at the next
    // write.
    QVERIFY(!p->has_pending_updates());
}

void TestPatternProgressPage::public_call_writes_the_queue() {
    auto p = page();
    p->queue_update(b_, "bag_type", "托特包");
    p->write_pending_updates();
    QCOMPARE(stored(b_, "bag_type").toString(), QStringLiteral("托特包"));
    // Writing by hand also stops the timer, so the same queue is not followed by a second,
    // pointless write.
    QVERIFY(!p->_save_timer->isActive());
    QCOMPARE(p->detail->project_id.isEmpty(), false);
}

void TestPatternProgressPage::failing_command_warns() {
    auto p = page();
    prompts_.save_path = root_->file("missing-folder/nested/out.csv");
    // A plain file takes the name that the path needs for a folder, so the folder cannot be
    // created and the export has to fail on any machine.
    QFile blocker(root_->file("missing-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The failure comes back as an empty optional, the same as a cancelled dialog; the warning,
    // titled with the command's name, is what tells the two apart.
    QVERIFY(!p->export_csv(false));
    QCOMPARE(prompts_.warnings.size(), 1);
    QVERIFY(prompts_.warnings[0].startsWith("导出打板进度|"));
}

QTEST_MAIN(TestPatternProgressPage)
#include "tst_pattern_progress_page.moc"
