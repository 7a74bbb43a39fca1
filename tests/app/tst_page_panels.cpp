// The side panels of the pattern-sheet and file-library pages on the short and narrow windows users
// have, with the program's style sheet and fonts: every field keeps its height and can be brought
// into view, and a long path is shown whole.

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "app/main_window.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "layout_faults.h"
#include "library/theme.h"
#include "library_window_fixture.h"
#include "pattern_sheets/pattern_sheet_editor.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "test_support.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

using test::at;
using test::settle;
using test::use_program_look;

void open_page(QimuWindow& window, const QSize& size, const QString& key) {
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.current_nav = key;
    window._apply_current_view();
    QVERIFY(settle());
    QCOMPARE(window.size(), size);
}

// The height a field needs to show itself whole at its present width.
int needed_height(QWidget* field) {
    if (field->hasHeightForWidth()) return field->heightForWidth(field->width());
    return field->sizeHint().height();
}

void add_sizes() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("laptop 1366x768") << QSize(1366, 768);
    QTest::newRow("least 1180x720") << QSize(1180, 720);
}

}  // namespace

class TestPagePanels : public QObject {
    Q_OBJECT
    QTemporaryDir config_;

private slots:
    void initTestCase() {
        use_program_look();
        qimu::test::put_environment("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    }
    void sheet_settings_scroll_data() { add_sizes(); }
    void sheet_settings_scroll();
    void sheet_opens_fitted_data();
    void sheet_opens_fitted();
    void file_path_shown_whole_data() { add_sizes(); }
    void file_path_shown_whole();
};

// The sheet editor's settings stay at their natural height on a short window: the panel scrolls
// down to each of them, never sideways.
void TestPagePanels::sheet_settings_scroll() {
    QFETCH(QSize, size);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    PatternSheet sheet;
    sheet.title = QStringLiteral("托特包版单");
    window.pattern_sheet_store()->save(sheet);
    open_page(window, size, PATTERN_SHEET_PAGE_KEY);

    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("patternSheetSettingsScroll"));
    QVERIFY(scroll && scroll->isVisible());
    QWidget* panel = scroll->widget();
    QVERIFY(panel);
    // The window is too short for the whole panel, so the user has something to scroll.
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
    QVERIFY2(
        panel->width() <= scroll->viewport()->width(),
        qPrintable(QStringLiteral("%1 px of panel in %2 px").arg(panel->width()).arg(scroll->viewport()->width())));

    QList<QWidget*> fields;
    for (QWidget* field : panel->findChildren<QWidget*>()) {
        if (field->isVisibleTo(panel) &&
            (qobject_cast<QLabel*>(field) || qobject_cast<QPushButton*>(field) || qobject_cast<QComboBox*>(field)))
            fields << field;
    }
    QVERIFY(fields.size() > 15);
    for (QWidget* field : fields) {
        const QString what = QStringLiteral("%1 “%2”").arg(QString::fromLatin1(field->metaObject()->className()),
                                                           field->property("text").toString());
        QVERIFY2(
            field->height() >= needed_height(field),
            qPrintable(what + QStringLiteral(" is %1 px high for %2").arg(field->height()).arg(needed_height(field))));
        scroll->ensureWidgetVisible(field, 0, 0);
        const QRect shown(field->mapTo(scroll->viewport(), QPoint(0, 0)), field->size());
        QVERIFY2(scroll->viewport()->rect().contains(shown),
                 qPrintable(what + QStringLiteral(" cannot be scrolled into view")));
    }
    const QStringList faults = test::LayoutFaults(scroll).all();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

void TestPagePanels::sheet_opens_fitted_data() {
    add_sizes();
    QTest::newRow("initial 1520x920") << QSize(1520, 920);
    QTest::newRow("large 1920x1080") << QSize(1920, 1080);
}

// The sheet opens no wider than its pane, at 100 % where that fits; a zoom the user picks then
// stays when the window changes size.
void TestPagePanels::sheet_opens_fitted() {
    QFETCH(QSize, size);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    PatternSheet sheet;
    sheet.title = QStringLiteral("托特包版单");
    window.pattern_sheet_store()->save(sheet);
    open_page(window, size, PATTERN_SHEET_PAGE_KEY);

    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("patternSheetCanvasScroll"));
    auto* zoom = window.findChild<QComboBox*>(QStringLiteral("patternSheetZoomCombo"));
    QVERIFY(scroll && zoom && scroll->widget());
    // At the least zoom a sheet may still be wider than the pane of the smallest window.
    const int least = PatternSheetEditorCanvas::BASE_WIDTH / 2;
    QTRY_VERIFY2(scroll->widget()->width() <= scroll->viewport()->width() || scroll->widget()->width() == least,
                 qPrintable(QStringLiteral("%1 px of sheet in %2 px")
                                .arg(scroll->widget()->width())
                                .arg(scroll->viewport()->width())));
    const bool whole = scroll->contentsRect().width() - 28 >= PatternSheetEditorCanvas::BASE_WIDTH;
    QCOMPARE(zoom->currentText(), whole ? QStringLiteral("100%") : QStringLiteral("适合窗口"));
    if (whole) QCOMPARE(scroll->widget()->width(), PatternSheetEditorCanvas::BASE_WIDTH);

    zoom->setCurrentIndex(zoom->findData(100));
    emit zoom->activated(zoom->currentIndex());
    window.resize(size + QSize(60, 0));
    QVERIFY(settle());
    QCOMPARE(scroll->widget()->width(), PatternSheetEditorCanvas::BASE_WIDTH);
    QCOMPARE(zoom->currentText(), QStringLiteral("100%"));
}

// A file imported from deep folders with long Chinese names: its stored path and its source are
// shown whole in the details panel, wrapped, with nothing cut at either side.
void TestPagePanels::file_path_shown_whole() {
    QFETCH(QSize, size);
    test::TempDataRoot root;
    const QString source = test::write_file(
        root.file(QStringLiteral("共享资料/2026春夏女包开发/托特包系列/工厂回传样衣资料/广州皮具厂第三轮修改意见/"
                                 "尺码表-托特包-大号-加长肩带-最终确认版-20261216.txt")),
        "S M L");
    QimuWindow window({}, nullptr, at(root.path()));
    window.file_library()->import_files({source});
    open_page(window, size, nav_key::FILES_ALL);
    auto* list = window.file_library_page->findChild<QAbstractItemView*>(QStringLiteral("managedFileList"));
    QVERIFY(list && list->model()->rowCount() == 1);
    list->setCurrentIndex(list->model()->index(0, 0));
    QVERIFY(settle());

    const QVariantMap record = window.file_library()->files(QStringLiteral("all")).value(0);
    const QString stored = record.value(QStringLiteral("storage_path")).toString();
    QVERIFY(!stored.isEmpty());
    const QList<QPair<QString, QString>> paths = {{QStringLiteral("fileDetailPath"), stored},
                                                  {QStringLiteral("fileDetailSource"), source}};
    for (const auto& [name, path] : paths) {
        auto* view = window.file_library_page->findChild<WrappedPathView*>(name);
        QVERIFY2(view && view->isVisible(), qPrintable(name));
        // The text is the path as it is, ready to be selected and copied.
        QCOMPARE(view->toPlainText(), path);
        QVERIFY2(view->document()->size().height() <= view->viewport()->height(),
                 qPrintable(QStringLiteral("%1 shows %2 of %3 px")
                                .arg(name)
                                .arg(view->viewport()->height())
                                .arg(view->document()->size().height())));
        QVERIFY(view->document()->idealWidth() <= view->viewport()->width());
        QCOMPARE(view->verticalScrollBar()->maximum(), 0);
        // With the path focused, the keys copy the path, not the library's selected pictures.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        view->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(view->hasFocus());
        QApplication::clipboard()->clear();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), path);
    }
    auto* page = qobject_cast<FileLibraryPage*>(window.file_library_page);
    QVERIFY(page);
    const QStringList faults = test::LayoutFaults(page->details_panel()).all();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    // However far the details scroll, 打开 and 打开所在位置 stay in sight.
    const QList<QPushButton*> actions =
        page->details_panel()->findChildren<QPushButton*>(QStringLiteral("detailAction"));
    QCOMPARE(actions.size(), 2);
    for (QPushButton* button : actions) {
        const QRect shown(button->mapTo(&window, QPoint(0, 0)), button->size());
        QVERIFY2(button->isVisible() && window.rect().contains(shown) && !button->visibleRegion().isEmpty(),
                 qPrintable(button->text()));
    }
}

QTEST_MAIN(TestPagePanels)
#include "tst_page_panels.moc"
