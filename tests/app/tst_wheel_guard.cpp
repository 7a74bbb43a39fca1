// The wheel over the value controls, with the program's look: without the keyboard focus a control
// passes the wheel to its panel, which scrolls, and its value (and what the page or dialog saved)
// stays as it was, in scrolling panels, dialogs and tool bars alike; with the focus the control
// takes the wheel as usual, and so does the card-size slider without it.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <memory>
#include <optional>

#include "ai/analysis/analysis_center.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "boards/board_catalog.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "capture/store_radar_models.h"
#include "capture/store_radar_service.h"
#include "capture/store_watch_dialog.h"
#include "core/wheel_guard.h"
#include "file_library/file_library.h"
#include "library/config.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "test_support.h"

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

// The wheel's clock: the timestamp of the wheel events sent here, in milliseconds.
quint64 wheel_clock = 0;

// A time that begins a new gesture: longer after the last wheel than the pause that ends one.
quint64 after_a_rest() {
    wheel_clock += quint64(wheel_gesture_pause()) + 1;
    return wheel_clock;
}

// A wheel event at `time` over the middle of `widget`; a negative delta turns it down.
void wheel_at(QWidget* widget, quint64 time, int delta, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    wheel_clock = std::max(wheel_clock, time);
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, phase,
                      false);
    event.setTimestamp(time);
    QApplication::sendEvent(widget, &event);
}

// One notch over the middle of the control, a gesture of its own.
void turn_wheel(QWidget* control, int delta) { wheel_at(control, after_a_rest(), delta); }

void turn_wheel_down(QWidget* control) { turn_wheel(control, -120); }

// Whether the wheel could move the control at all: a box of one entry or a spin box of one value
// proves nothing.
bool can_step(const QWidget* control) {
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) return combo->count() > 1;
    if (const auto* date = qobject_cast<const QDateTimeEdit*>(control))
        return !date->isReadOnly() && date->minimumDateTime() < date->maximumDateTime();
    if (const auto* spin = qobject_cast<const QDoubleSpinBox*>(control))
        return !spin->isReadOnly() && spin->minimum() < spin->maximum();
    if (const auto* spin = qobject_cast<const QSpinBox*>(control))
        return !spin->isReadOnly() && spin->minimum() < spin->maximum();
    if (const auto* slider = qobject_cast<const QAbstractSlider*>(control))
        return slider->minimum() < slider->maximum();
    return false;
}

QString name_of(const QWidget* control) {
    QString name = control->objectName();
    if (name.isEmpty() && control->parentWidget()) name = control->parentWidget()->objectName() + QStringLiteral("/");
    return QString::fromLatin1(control->metaObject()->className()) + QStringLiteral(" ") + name;
}

// Every value control shown under `root` that has no leave to take the wheel without the focus.
QList<QPointer<QWidget>> guarded_controls(QWidget* root) {
    QList<QPointer<QWidget>> controls;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        const bool value = qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
                           (qobject_cast<QAbstractSlider*>(widget) && !qobject_cast<QScrollBar*>(widget));
        if (value && widget->isVisible() && widget->isEnabled() && !keeps_wheel_without_focus(widget))
            controls << widget;
    }
    return controls;
}

// A notch down and a notch up over each such control without the focus; what moved, one line
// each. `stepped` counts the controls the wheel could have moved.
QStringList wheel_over_unfocused(QWidget* root, int& stepped) {
    QStringList moved;
    for (const QPointer<QWidget>& control : guarded_controls(root)) {
        if (!control || !can_step(control)) continue;
        // A window may open with the focus on one of them.
        if (control->hasFocus()) {
            qInfo() << name_of(control) << "had the focus";
            control->clearFocus();
        }
        ++stepped;
        for (const int delta : {-120, 120}) {
            const QVariant before = value_of(control);
            turn_wheel(control, delta);
            if (!test::settle()) return moved << QStringLiteral("the window stayed busy");
            if (!control) break;
            if (value_of(control) != before)
                moved << name_of(control) + QStringLiteral(": ") + before.toString() + QStringLiteral(" → ") +
                             value_of(control).toString();
        }
    }
    return moved;
}

// A file's bytes; none for no file.
std::optional<QByteArray> contents(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

// A data root with one thing of each kind the pages show, and the window over it.
struct Fixture {
    test::LibraryFixture library;
    std::unique_ptr<BackupPackageService> backups;
    std::unique_ptr<QimuWindow> window;
    std::unique_ptr<QDialog> dialog;
    qint64 asset = 0;
    QString project;
    QString board;
    QString card;

    Fixture() {
        asset = library.add(QStringLiteral("托特.png"), {{QStringLiteral("rating"), QStringLiteral("S")},
                                                          {QStringLiteral("color"), QStringLiteral("金")}});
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
        QVERIFY(test::settle());
    }

    void open(const QString& key) {
        test::click_row(*window, key);
        QVERIFY(test::settle());
    }

    // The control a row names, on its page made ready.
    QWidget* control(const QString& page, const QString& name) {
        if (page == QStringLiteral("打板进度")) {
            open(nav_key::WORKFLOW_PROJECTS);
            auto* progress = window->findChild<PatternProgressPage*>();
            if (!progress) return nullptr;
            progress->select_project(project);
            if (!test::settle()) return nullptr;
            return progress->detail->fields.value(name);
        }
        if (page == QStringLiteral("素材详情")) {
            open(nav_key::ALL);
            window->grid->set_selected_ids({asset}, true);
            if (!test::settle()) return nullptr;
            return window->details->findChild<QComboBox*>(name);
        }
        if (page == QStringLiteral("灵感板属性")) {
            InspirationBoardRepository* boards = window->board_store();
            board = boards->create_board(QStringLiteral("春夏"));
            const QVariantMap record{{"item_type", "material"},
                                     {"title", QStringLiteral("头层牛皮")},
                                     {"x", 0.0},
                                     {"y", 0.0},
                                     {"width", 260.0},
                                     {"height", 180.0}};
            card = boards->add_items(board, {record}).value(0);
            window->board_commands->_open_board(board);
            if (!test::settle()) return nullptr;
            BoardWorkspace* editor = window->board_workspace_page();
            if (!editor || !editor->card_by_id(card)) return nullptr;
            editor->_rebuild_properties({editor->card_by_id(card)});
            if (!test::settle()) return nullptr;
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
            if (!test::settle()) return nullptr;
            if (name == QStringLiteral("start_date")) return task->start_date_edit;
            if (name == QStringLiteral("progress")) return task->progress_spin;
            return task->priority_combo;
        }
        if (page == QStringLiteral("AI 生图")) {
            open(nav_key::AI_IMAGE);
            auto* workbench = window->findChild<AIImageChatWorkbench*>();
            if (!workbench) return nullptr;
            workbench->advanced_button->setChecked(true);
            if (!test::settle()) return nullptr;
            return name == QStringLiteral("temperature") ? static_cast<QWidget*>(workbench->temperature_slider)
                                                         : workbench->top_p_spin;
        }
        return nullptr;
    }

    // The control a row names, shown in a panel that has something to scroll; none otherwise.
    QWidget* control_in_panel(const QString& page, const QString& name) {
        QWidget* shown = control(page, name);
        QAbstractScrollArea* panel = shown && shown->isVisible() ? panel_of(shown) : nullptr;
        return panel && panel->verticalScrollBar()->maximum() > 0 ? shown : nullptr;
    }

    // What a page has stored of the value its row's control shows: the asset's rating, the
    // card's rotation once the board is written, the project's progress and whether an edit of it
    // waits; nothing where the value stays on the screen until a dialog is confirmed.
    QVariant stored(const QString& page) {
        if (page == QStringLiteral("素材详情"))
            return library.repo->get(asset).value_or(QVariantMap()).value(QStringLiteral("rating"));
        if (page == QStringLiteral("灵感板属性")) {
            BoardWorkspace* editor = window->board_workspace_page();
            if (!editor || !editor->flush()) return QStringLiteral("<not written>");
            for (const QVariantMap& item : window->board_store()->items(board))
                if (item.value(QStringLiteral("id")) == card) return item.value(QStringLiteral("rotation"));
            return QStringLiteral("<no card>");
        }
        if (page == QStringLiteral("打板进度")) {
            auto* progress = window->findChild<PatternProgressPage*>();
            const QVariantMap row = window->workflow_store()->project(project).value_or(QVariantMap());
            return QVariantList{progress && progress->has_pending_updates(), row.value("progress_percent")};
        }
        return {};
    }

    // The window or dialog a row of the unfocused table names, made ready with a value in each
    // of its boxes; `saved` becomes the file it writes at once, where it does.
    QWidget* place(const QString& name, QString* saved = nullptr) {
        if (name == QStringLiteral("素材库")) {
            open(nav_key::ALL);
            window->grid->set_selected_ids({asset}, true);
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("沉浸画廊")) {
            open(nav_key::ALL);
            window->_switch_to_gallery_mode();
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("打板进度")) {
            open(nav_key::WORKFLOW_PROJECTS);
            auto* progress = window->findChild<PatternProgressPage*>();
            if (!progress) return nullptr;
            progress->select_project(project);
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("我的任务")) {
            open(nav_key::WORKFLOW_TASKS);
            return window.get();
        }
        if (name == QStringLiteral("文件库")) {
            // Two types and a category, so that each filter has a choice.
            FileLibraryRepository* files = window->file_library();
            if (!files) return nullptr;
            files->create_category(QStringLiteral("工艺单"));
            files->import_files({test::write_file(library.root.file(QStringLiteral("来源/尺码表.txt")), "S M L"),
                                 test::write_file(library.root.file(QStringLiteral("来源/报价.csv")), "a,b")});
            open(nav_key::FILES_ALL);
            return window.get();
        }
        if (name == QStringLiteral("店铺上新雷达")) {
            StoreWatch store;
            store.store_name = QStringLiteral("示例旗舰店");
            store.store_url = QStringLiteral("https://shop.example.com/");
            store.listing_url = QStringLiteral("https://shop.example.com/new");
            window->store_radar_service()->add_store(store);
            open(nav_key::STORE_RADAR);
            return window.get();
        }
        if (name == QStringLiteral("AI 分析")) {
            open(nav_key::AI_ANALYSIS);
            auto* center = qobject_cast<AIAnalysisCenter*>(window->ai_analysis_center);
            if (!center || !center->open_module(MODULE_TREND)) return nullptr;
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("AI 生图")) {
            open(nav_key::AI_IMAGE);
            auto* workbench = window->findChild<AIImageChatWorkbench*>();
            if (!workbench) return nullptr;
            workbench->advanced_button->setChecked(true);
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("AI PPT")) {
            open(AI_PPT_PAGE_KEY);
            auto* ppt = qobject_cast<AiPptWorkbench*>(window->ai_ppt_workbench);
            if (!ppt || !ppt->current_project()) return nullptr;
            ppt->add_slide();
            ppt->editor_stage_button()->click();
            if (!test::settle()) return nullptr;
            return window.get();
        }
        if (name == QStringLiteral("灵感板")) {
            return control(QStringLiteral("灵感板属性"), QStringLiteral("rotation")) ? window.get() : nullptr;
        }
        if (name == QStringLiteral("版单")) {
            return control(QStringLiteral("版单设置"), QString()) ? window.get() : nullptr;
        }
        if (name == QStringLiteral("备份与恢复")) {
            backups = std::make_unique<BackupPackageService>(library.root.path(), APP_VERSION,
                                                             library.root.file(QStringLiteral("backups")));
            if (saved) *saved = library.root.file(BACKUP_SETTINGS_NAME);
            auto* shown = new BackupRestoreDialog(backups.get(), {}, window.get());
            // The list is read on the worker, with the controls disabled meanwhile.
            if (!show_dialog(shown) || !QTest::qWaitFor([&] { return !shown->busy(); })) return nullptr;
            return test::settle() ? shown : nullptr;
        }
        if (name == QStringLiteral("添加店铺")) {
            return show_dialog(new StoreWatchDialog({{1, QStringLiteral("春夏")}, {2, QStringLiteral("秋冬")}},
                                                    std::nullopt, window.get()));
        }
        if (name == QStringLiteral("新建灵感板")) {
            return show_dialog(new NewBoardDialog(*window->board_store(), window.get()));
        }
        if (name == QStringLiteral("新建待办")) {
            return control(name, QString()) ? dialog.get() : nullptr;
        }
        if (name == QStringLiteral("打板项目")) {
            return show_dialog(new ProjectDialog(window->workflow_store(), std::nullopt,
                                                 {{QStringLiteral("progress_percent"), 40}}, window.get()));
        }
        return nullptr;
    }

    QWidget* show_dialog(QDialog* shown) {
        dialog.reset(shown);
        return expose(shown) ? shown : nullptr;
    }

    // Shown and active, as a dialog the user opened.
    static bool expose(QWidget* shown) {
        shown->show();
        if (!QTest::qWaitForWindowExposed(shown)) return false;
        shown->activateWindow();
        return QTest::qWaitForWindowActive(shown) && test::settle();
    }

    QWidget* active_window() const { return dialog ? static_cast<QWidget*>(dialog.get()) : window.get(); }

    // The control given the focus in its active window, as Tab gives it.
    bool focus(QWidget* control) const {
        QWidget* shown = active_window();
        shown->activateWindow();
        if (!QTest::qWaitForWindowActive(shown)) return false;
        control->setFocus(Qt::TabFocusReason);
        return QTest::qWaitFor([control] { return control->hasFocus(); });
    }
};

}  // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        test::use_program_look();
        qimu::test::put_environment("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-wheel-guard-xdg")).toUtf8());
        // A pause of the tests' own: the wheels' timestamps are measured against it, whatever the default.
        set_wheel_gesture_pause(250);
    }
    void wheel_scrolls_the_panel_data();
    void wheel_scrolls_the_panel();
    void unfocused_controls_keep_their_values_data();
    void unfocused_controls_keep_their_values();
    void unfocused_dialog_controls_keep_their_values_data();
    void unfocused_dialog_controls_keep_their_values();
    void wheel_reaches_the_control_data();
    void wheel_reaches_the_control();
    void scrolling_wheel_passes_focused_controls_data();
    void scrolling_wheel_passes_focused_controls();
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
    QPointer<QWidget> control = fixture.control_in_panel(page, control_name);
    QVERIFY2(control, "the control is on its page, in a panel that has something to scroll");
    QAbstractScrollArea* panel = panel_of(control);
    QScrollBar* bar = panel->verticalScrollBar();
    // Turning the wheel never gives these controls the focus.
    QVERIFY(control->focusPolicy() != Qt::WheelFocus);

    bar->setValue(0);
    const QVariant before = value_of(control);
    QVERIFY(!control->hasFocus());
    turn_wheel_down(control);
    QVERIFY(test::settle());
    QVERIFY2(bar->value() > 0, "the panel scrolled");
    QCOMPARE(value_of(control), before);
    QVERIFY(!control->hasFocus());
    if (page == QStringLiteral("打板进度")) {
        // Nothing queued, nothing written.
        auto* progress = fixture.window->findChild<PatternProgressPage*>();
        QVERIFY(!progress->has_pending_updates());
    }

    // With the focus the control takes the wheel, and the panel stays.
    QVERIFY(fixture.focus(control));
    bar->setValue(0);
    turn_wheel_down(control);
    QVERIFY(test::settle());
    QVERIFY2(value_of(control) != before, "the focused control steps");
    QCOMPARE(bar->value(), 0);
}

void TestWheelGuard::unfocused_controls_keep_their_values_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<int>("least");  // the controls there that the wheel could move
    QTest::newRow("素材库 筛选栏与详情") << "素材库" << 3;
    QTest::newRow("沉浸画廊 效果") << "沉浸画廊" << 1;
    QTest::newRow("打板进度 筛选与详情") << "打板进度" << 4;
    QTest::newRow("我的任务 筛选") << "我的任务" << 2;
    QTest::newRow("文件库 筛选") << "文件库" << 1;
    QTest::newRow("店铺上新雷达") << "店铺上新雷达" << 1;
    QTest::newRow("AI 分析 Provider 与表单") << "AI 分析" << 2;
    QTest::newRow("AI 生图 参数") << "AI 生图" << 2;
    QTest::newRow("AI PPT 编辑") << "AI PPT" << 1;
    QTest::newRow("灵感板 属性") << "灵感板" << 2;
    QTest::newRow("版单 设置") << "版单" << 1;
}

// The dialogs' rows, a function of their own so that a run in parts takes them beside the pages.
void TestWheelGuard::unfocused_dialog_controls_keep_their_values_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<int>("least");  // the controls there that the wheel could move
    QTest::newRow("备份与恢复") << "备份与恢复" << 2;
    QTest::newRow("设计工作流设置") << "设计工作流设置" << 5;
    QTest::newRow("添加店铺") << "添加店铺" << 2;
    QTest::newRow("新建灵感板") << "新建灵感板" << 1;
    QTest::newRow("新建待办") << "新建待办" << 3;
    QTest::newRow("打板项目") << "打板项目" << 3;
}

void TestWheelGuard::unfocused_dialog_controls_keep_their_values() { unfocused_controls_keep_their_values(); }

// In dialogs and tool bars as in scrolling panels, a wheel over a control without the focus
// leaves its value, and what the place saves at once, as they were.
void TestWheelGuard::unfocused_controls_keep_their_values() {
    QFETCH(QString, place);
    QFETCH(int, least);
    Fixture fixture;
    QStringList moved;
    int stepped = 0;
    QString saved;
    if (place == QStringLiteral("设计工作流设置")) {
        // A modal form of the task page; it is looked at while it runs.
        fixture.open(nav_key::WORKFLOW_TASKS);
        auto* center = fixture.window->findChild<WorkflowCenter*>();
        QVERIFY(center);
        WorkflowPrompts prompts = center->prompts();
        bool ran = false;
        prompts.run_dialog = [&](QDialog& form) {
            ran = Fixture::expose(&form);
            if (ran) moved = wheel_over_unfocused(&form, stepped);
            return int(QDialog::Rejected);
        };
        center->set_prompts(prompts);
        center->show_settings();
        QVERIFY2(ran, "the settings form opened");
    } else {
        QWidget* root = fixture.place(place, &saved);
        QVERIFY2(root, "the place is open");
        const std::optional<QByteArray> before = contents(saved);
        moved = wheel_over_unfocused(root, stepped);
        QCOMPARE(contents(saved), before);
    }
    QVERIFY2(moved.isEmpty(), qPrintable(moved.join(u'\n')));
    QVERIFY2(stepped >= least, qPrintable(QStringLiteral("%1 controls could step").arg(stepped)));
}

void TestWheelGuard::wheel_reaches_the_control_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<bool>("focused");
    QTest::newRow("缩略图大小, without the focus") << "缩略图" << false;
    QTest::newRow("备份频率, with the focus") << "备份与恢复" << true;
    QTest::newRow("添加店铺 平台, with the focus") << "添加店铺" << true;
}

// The card-size slider is a view's own control: its wheel is the gesture users expect, with the
// focus or without. Any control with the focus takes the wheel as usual.
void TestWheelGuard::wheel_reaches_the_control() {
    QFETCH(QString, place);
    QFETCH(bool, focused);
    Fixture fixture;
    QString saved;
    QWidget* control = nullptr;
    if (place == QStringLiteral("缩略图")) {
        fixture.open(nav_key::ALL);
        control = fixture.window->size_slider;
    } else if (QWidget* root = fixture.place(place, &saved)) {
        if (auto* backups = qobject_cast<BackupRestoreDialog*>(root)) control = backups->frequency_combo;
        if (auto* shop = qobject_cast<StoreWatchDialog*>(root)) control = shop->platform_combo;
    }
    QVERIFY(control && control->isVisible() && control->isEnabled());
    if (focused) {
        control->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(control->window()));
        control->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(control->hasFocus());
    } else {
        QVERIFY(!control->hasFocus());
    }
    const std::optional<QByteArray> before = contents(saved);
    const QVariant value = value_of(control);
    turn_wheel(control, -120);
    QVERIFY(test::settle());
    if (value_of(control) == value) {
        // It stood at the end that way.
        turn_wheel(control, 120);
        QVERIFY(test::settle());
    }
    QVERIFY(value_of(control) != value);
    // What the dialog saves at once, it saves for a focused wheel as for a click.
    if (!saved.isEmpty()) QVERIFY(contents(saved) != before);
}

void TestWheelGuard::scrolling_wheel_passes_focused_controls_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("control_name");
    // Wheel events with a trackpad's begin and end phases rather than a run without a rest.
    QTest::addColumn<bool>("phased");
    QTest::newRow("素材详情 评级") << "素材详情"
                                   << "assetRatingCombo" << false;
    QTest::newRow("素材详情 评级, trackpad") << "素材详情"
                                             << "assetRatingCombo" << true;
    QTest::newRow("灵感板属性 旋转") << "灵感板属性"
                                     << "rotation" << false;
    QTest::newRow("版单设置 画布缩放") << "版单设置"
                                       << "" << false;
    QTest::newRow("打板进度 当前进度") << "打板进度"
                                       << "progress_percent" << false;
    QTest::newRow("新建待办 开始日期") << "新建待办"
                                       << "start_date" << false;
    QTest::newRow("AI 生图 温度") << "AI 生图"
                                  << "temperature" << false;
}

// A control just given the focus (a choice made, then the panel scrolled on) stays as it is while
// a wheel that began over the panel passes it: the panel goes on scrolling. A wheel that begins
// over the focused control while the panel rests still turns it.
void TestWheelGuard::scrolling_wheel_passes_focused_controls() {
    QFETCH(QString, page);
    QFETCH(QString, control_name);
    QFETCH(bool, phased);
    Fixture fixture;
    QPointer<QWidget> control = fixture.control_in_panel(page, control_name);
    QVERIFY2(control, "the control is on its page, in a panel that has something to scroll");
    QAbstractScrollArea* panel = panel_of(control);
    QScrollBar* bar = panel->verticalScrollBar();
    QVERIFY(fixture.focus(control));
    bar->setValue(0);
    const QVariant value = value_of(control);
    const QVariant stored = fixture.stored(page);

    // Begun over the panel beside the control, then on over the control without a rest; the
    // trackpad's run rests longer than the pause, its phases hold it together.
    const quint64 start = after_a_rest();
    const quint64 step = phased ? quint64(wheel_gesture_pause()) * 2 : 40;
    wheel_at(panel->viewport(), start, phased ? 0 : -120, phased ? Qt::ScrollBegin : Qt::NoScrollPhase);
    if (phased) wheel_at(panel->viewport(), start + 10, -120, Qt::ScrollUpdate);
    int scrolled = bar->value();
    QVERIFY2(scrolled > 0, "the panel scrolls");
    for (int notch = 1; notch <= 3; ++notch) {
        wheel_at(control, start + notch * step, -120, phased ? Qt::ScrollUpdate : Qt::NoScrollPhase);
        QVERIFY(test::settle());
        QVERIFY(control);
        QVERIFY2(bar->value() > scrolled || scrolled == bar->maximum(), "the panel goes on scrolling to its end");
        scrolled = bar->value();
        QCOMPARE(value_of(control), value);
        QVERIFY(control->hasFocus());
    }
    if (phased) wheel_at(control, start + 3 * step + 10, 0, Qt::ScrollEnd);
    QCOMPARE(fixture.stored(page), stored);

    // A gesture of its own, begun over the focused control: the control takes it, the panel stays.
    const quint64 later = phased ? start + 3 * step + 20 : after_a_rest();
    if (phased) wheel_at(control, later, 0, Qt::ScrollBegin);
    wheel_at(control, later + 10, -120, phased ? Qt::ScrollUpdate : Qt::NoScrollPhase);
    QVERIFY(test::settle());
    QVERIFY(control);
    if (value_of(control) == value) {
        // It stood at the end that way.
        wheel_at(control, later + 20, 120, phased ? Qt::ScrollUpdate : Qt::NoScrollPhase);
        QVERIFY(test::settle());
    }
    QVERIFY2(value_of(control) != value, "the control turns");
    QCOMPARE(bar->value(), scrolled);
}

QIMU_TEST_MAIN_IN_PARTS(TestWheelGuard)
#include "tst_wheel_guard.moc"
