// The wheel over the value controls of the scrolling panels, with the program's look: without the
// keyboard focus a control passes the wheel to its panel, which scrolls, and its value (and what
// the page saved) stays as it was; with the focus the control takes the wheel as usual.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>

#include "ai/image/ai_image_chat_workbench.h"
#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "library_window_fixture.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"
#include "pattern_sheets/pattern_sheet_models.h"

using namespace qimu;

namespace {

const QSize WINDOW_SIZE(1180, 720);

// The value a control shows, whatever its kind.
QVariant value_of(const QWidget* control) {
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) return combo->currentIndex();
    if (const auto* date = qobject_cast<const QDateTimeEdit*>(control)) return date->dateTime();
    if (const auto* spin = qobject_cast<const QDoubleSpinBox*>(control)) return spin->value();
    if (const auto* spin = qobject_cast<const QSpinBox*>(control)) return spin->value();
    if (const auto* slider = qobject_cast<const QAbstractSlider*>(control)) return slider->value();
    return {};
}

QAbstractScrollArea* panel_of(QWidget* control) {
    for (QWidget* widget = control->parentWidget(); widget; widget = widget->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) return area;
    }
    return nullptr;
}

// One notch down, over the middle of the control.
void turn_wheel_down(QWidget* control) {
    const QPointF at = QRectF(control->rect()).center();
    QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(control, &event);
}

// A data root with one thing of each kind the pages show, and the window over it.
struct Fixture {
    test::LibraryFixture library;
    std::unique_ptr<QimuWindow> window;
    std::unique_ptr<QDialog> dialog;
    qint64 asset = 0;
    QString project;

    Fixture() {
        asset = library.add(QStringLiteral("托特.png"), {{QStringLiteral("rating"), QStringLiteral("S")}});
        {
            DesignWorkflowRepository store(library.root.file(QStringLiteral("design_workflow.db")),
                                           library.root.file(QStringLiteral("design-workflow-attachments")));
            project = store.create_project({{QStringLiteral("project_name"), QStringLiteral("托特包")},
                                            {QStringLiteral("priority"), QStringLiteral("中")},
                                            {QStringLiteral("main_stage"), QStringLiteral("in_progress")},
                                            {QStringLiteral("progress_percent"), 50}});
        }
        window = library.open();
        window->resize(WINDOW_SIZE);
        test::settle();
    }

    void open(const QString& key) {
        test::click_row(*window, key);
        test::settle();
    }

    // The control a row names, on its page made ready.
    QWidget* control(const QString& page, const QString& name) {
        if (page == QStringLiteral("打板进度")) {
            open(nav_key::WORKFLOW_PROJECTS);
            auto* progress = window->findChild<PatternProgressPage*>();
            if (!progress) return nullptr;
            progress->select_project(project);
            test::settle();
            return progress->detail->fields.value(name);
        }
        if (page == QStringLiteral("素材详情")) {
            open(nav_key::ALL);
            window->grid->set_selected_ids({asset}, true);
            test::settle();
            return window->details->findChild<QComboBox*>(name);
        }
        if (page == QStringLiteral("灵感板属性")) {
            InspirationBoardRepository* boards = window->board_store();
            const QString board = boards->create_board(QStringLiteral("春夏"));
            const QVariantMap card{{"item_type", "material"},
                                   {"title", QStringLiteral("头层牛皮")},
                                   {"x", 0.0},
                                   {"y", 0.0},
                                   {"width", 260.0},
                                   {"height", 180.0}};
            const QString id = boards->add_items(board, {card}).value(0);
            window->board_commands->_open_board(board);
            test::settle();
            BoardWorkspace* editor = window->board_workspace_page();
            if (!editor || !editor->card_by_id(id)) return nullptr;
            editor->_rebuild_properties({editor->card_by_id(id)});
            test::settle();
            return name == QStringLiteral("rotation") ? static_cast<QWidget*>(editor->rotation) : editor->opacity;
        }
        if (page == QStringLiteral("版单设置")) {
            PatternSheet sheet;
            sheet.title = QStringLiteral("托特包版单");
            window->pattern_sheet_store()->save(sheet);
            open(PATTERN_SHEET_PAGE_KEY);
            auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("patternSheetSettingsScroll"));
            if (!scroll) return nullptr;
            // The first box that can step on downwards.
            for (auto* combo : scroll->widget()->findChildren<QComboBox*>()) {
                if (combo->isVisibleTo(scroll) && combo->isEnabled() && combo->currentIndex() + 1 < combo->count())
                    return combo;
            }
            return nullptr;
        }
        if (page == QStringLiteral("新建待办")) {
            auto* task = new TaskDialog(nullptr, std::nullopt,
                                        {{QStringLiteral("start_date"), QStringLiteral("2026-03-10")},
                                         {QStringLiteral("progress_percent"), 40}},
                                        window.get());
            dialog.reset(task);
            task->resize(660, 420);
            task->show();
            if (!QTest::qWaitForWindowExposed(task)) return nullptr;
            test::settle();
            if (name == QStringLiteral("start_date")) return task->start_date_edit;
            if (name == QStringLiteral("progress")) return task->progress_spin;
            return task->priority_combo;
        }
        if (page == QStringLiteral("AI 生图")) {
            open(nav_key::AI_IMAGE);
            auto* workbench = window->findChild<AIImageChatWorkbench*>();
            if (!workbench) return nullptr;
            workbench->advanced_button->setChecked(true);
            test::settle();
            return name == QStringLiteral("temperature") ? static_cast<QWidget*>(workbench->temperature_slider)
                                                         : workbench->top_p_spin;
        }
        return nullptr;
    }

    QWidget* active_window() const { return dialog ? static_cast<QWidget*>(dialog.get()) : window.get(); }
};

}  // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        test::use_program_look();
        qputenv("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-wheel-guard-xdg")).toUtf8());
    }
    void wheel_scrolls_the_panel_data();
    void wheel_scrolls_the_panel();
};

void TestWheelGuard::wheel_scrolls_the_panel_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("control_name");
    QTest::newRow("打板进度 优先级") << "打板进度"
                                     << "priority";
    QTest::newRow("打板进度 当前主阶段") << "打板进度"
                                         << "main_stage";
    QTest::newRow("打板进度 当前进度") << "打板进度"
                                       << "progress_percent";
    QTest::newRow("素材详情 评级") << "素材详情"
                                   << "assetRatingCombo";
    QTest::newRow("灵感板属性 旋转") << "灵感板属性"
                                     << "rotation";
    QTest::newRow("版单设置 选择框") << "版单设置"
                                     << "";
    QTest::newRow("新建待办 开始日期") << "新建待办"
                                       << "start_date";
    QTest::newRow("新建待办 优先级") << "新建待办"
                                     << "priority";
    QTest::newRow("新建待办 完成进度") << "新建待办"
                                       << "progress";
    QTest::newRow("AI 生图 温度") << "AI 生图"
                                  << "temperature";
    QTest::newRow("AI 生图 Top P") << "AI 生图"
                                   << "top_p";
}

void TestWheelGuard::wheel_scrolls_the_panel() {
    QFETCH(QString, page);
    QFETCH(QString, control_name);
    Fixture fixture;
    QPointer<QWidget> control = fixture.control(page, control_name);
    QVERIFY2(control && control->isVisible(), "the control is on its page");
    QAbstractScrollArea* panel = panel_of(control);
    QVERIFY(panel);
    QScrollBar* bar = panel->verticalScrollBar();
    QVERIFY2(bar->maximum() > 0, "the panel has something to scroll");
    // Turning the wheel never gives these controls the focus.
    QVERIFY(control->focusPolicy() != Qt::WheelFocus);

    bar->setValue(0);
    const QVariant before = value_of(control);
    QVERIFY(!control->hasFocus());
    turn_wheel_down(control);
    test::settle();
    QVERIFY2(bar->value() > 0, "the panel scrolled");
    QCOMPARE(value_of(control), before);
    QVERIFY(!control->hasFocus());
    if (page == QStringLiteral("打板进度")) {
        // Nothing queued, nothing written.
        auto* progress = fixture.window->findChild<PatternProgressPage*>();
        QVERIFY(!progress->has_pending_updates());
    }

    // With the focus the control takes the wheel, and the panel stays.
    QWidget* window = fixture.active_window();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    control->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(control->hasFocus());
    bar->setValue(0);
    turn_wheel_down(control);
    test::settle();
    QVERIFY2(value_of(control) != before, "the focused control steps");
    QCOMPARE(bar->value(), 0);
}

QTEST_MAIN(TestWheelGuard)
#include "tst_wheel_guard.moc"
