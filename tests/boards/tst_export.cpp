/*
 * Checks how a board page leaves the editor: presentation mode, PNG, PDF, PPTX and CSV exports,
 * and the clipboard. Each test opens an OpenBoardFixture, places cards, replaces the file dialog's
 * hook with a function that returns a chosen path where an export asks for one, and runs the
 * export. The results are then read back from the written files, the clipboard or the recorded
 * messages, with PDFs inspected through the poppler command-line tools. Refused exports must
 * report their reason and leave an existing destination as it was. Hooks have to be set before the
 * export that uses them.
 */
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "board_page_fixture.h"
#include "boards/board_ai_link.h"
#include "boards/board_canvas_view.h"
#include "boards/board_card_item_p.h"
#include "boards/board_minimap.h"
#include "library/theme.h"
#include "outside_tools.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// An AI panel whose overrides do nothing beyond returning fixed or given values. It gives the
// presentation test a real widget to hide and bring back, without any AI behaviour behind it.
class QuietPanel : public BoardAIPanel {
public:
    using BoardAIPanel::BoardAIPanel;
    void set_board_context(const std::optional<QString>&, bool, int) override {}
    void set_writable(bool) override {}
    void set_mode(const QString&) override {}
    void sync_selected_references(const QList<BoardAIReference>&) override {}
    bool pin_reference(const QString&, const QString&) override { return false; }
    QStringList add_reference_paths(const QStringList& paths) override { return paths; }
    QStringList reference_paths() const override { return {}; }
    void focus_prompt() override {}
    void shutdown() override {}
};

// Notes the requested paths instead of opening anything on the desktop, and reports success. The
// page owns the shell, so the list is borrowed from the test, which can still read it; it has to
// be alive whenever the page may call the shell.
class RecordingShell : public platform::Shell {
public:
    explicit RecordingShell(QStringList* calls) : calls_(calls) {}
    bool open_path(const QString& path) override {
        *calls_ << "open " + path;
        return true;
    }
    bool reveal_in_file_manager(const QString& path) override {
        *calls_ << "reveal " + path;
        return true;
    }

private:
    QStringList* calls_;
};

QStringList visible_actions(QToolBar* toolbar) {
    QStringList out;
    for (QAction* action : toolbar->actions())
        if (action->isVisible() && !action->isSeparator()) out << action->text();
    return out;
}

// A file that cannot be opened gives the same empty array as an empty file. Callers therefore
// compare with known contents, such as "old", and not with emptiness.
QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the file name the PPTX export proposes, without its folder. The hook notes the proposal
// and answers with an empty path, as a cancelled file dialog does.
QString board_name_saved_as(OpenBoardFixture& f) {
    QString proposed;
    board_dialog_hooks().save_file = [&proposed](QWidget*, const QString&, const QString& name, const QString&) {
        proposed = name;
        return QString();
    };
    f.page->export_pptx(true);
    return QFileInfo(proposed).fileName();
}

}  // namespace

class TestExport : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. The clipboard is shared by the whole process, so a
    // picture copied earlier could otherwise satisfy a later check.
    void init() { QApplication::clipboard()->clear(); }

    void presentation_data() {
        QTest::addColumn<bool>("minimap_preference");
        QTest::newRow("minimap on") << true;
        QTest::newRow("minimap off") << false;
    }
    void presentation() {
        QFETCH(bool, minimap_preference);
        OpenBoardFixture f;
        // The page calls this factory with the parents it wants, and the panel and selection
        // toolbar are created under them, as Qt's parent ownership expects.
        f.page->install_ai_panel([](QWidget* parent, QWidget* viewport, bool) {
            return BoardAIParts{new QuietPanel(parent), new BoardAISelectionToolbar(viewport)};
        });
        // Set before entering, since this is the state that leaving the presentation has to bring
        // back. Both values are tried because a minimap that is simply shown again on leaving
        // would pass with the preference on.
        f.page->minimap->setVisible(minimap_preference);
        f.page->toggle_ai_panel(true);
        f.place("n", "note", {0, 0, 40, 40});
        f.select({"n"});
        // Created before the first switch so that both signals, entering and leaving, are counted.
        QSignalSpy changes(f.page.get(), &BoardWorkspace::presentation_changed);

        f.page->toggle_presentation();
        QVERIFY(f.page->_presenting);
        QCOMPARE(visible_actions(f.page->toolbar), QStringList{"退出演示"});
        QVERIFY(f.page->toolbar->isVisible());
        QVERIFY(!f.page->left_toolbar->isVisible() && !f.page->properties->isVisible());
        QVERIFY(!f.page->board_title_label->isVisible());
        // isHidden() asks for the widget's own state, whereas isVisible() is also false when just
        // a parent is hidden.
        QVERIFY(f.page->minimap->isHidden() && f.page->ai_panel->isHidden());
        QVERIFY(f.page->selected().isEmpty());
        QVERIFY(f.page->view->scale_value() > 1.5);  // fitted around the small card

        f.page->activateWindow();
        // A widget gets the keyboard focus only once its window is active, so activation is
        // awaited before the view is focused and sent Escape.
        QVERIFY(QTest::qWaitForWindowActive(f.page.get()));
        f.page->view->setFocus();
        QTest::keyClick(f.page->view, Qt::Key_Escape);
        QVERIFY(!f.page->_presenting);
        QCOMPARE(f.page->presentation_action->text(), QStringLiteral("演示模式"));
        for (QAction* action : f.page->toolbar->actions()) QVERIFY(action->isVisible());
        QVERIFY(f.page->left_toolbar->isVisible() && f.page->properties->isVisible());
        QCOMPARE(f.page->minimap->isHidden(), !minimap_preference);
        QVERIFY(!f.page->ai_panel->isHidden());
        // One signal for entering with true and one for leaving with false; a repeated
        // announcement would make the count wrong.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).first().toBool(), true);
        QCOMPARE(changes.at(1).first().toBool(), false);
        // Leaving again while not presenting keeps the minimap as the preference has it.
        f.page->minimap->setVisible(!minimap_preference);
        f.page->toggle_presentation(false);
        // With the preference on, the minimap has just been hidden by hand and must stay hidden.
        // Restoring the state saved on entering a second time would show it again.
        QCOMPARE(f.page->minimap->isHidden(), minimap_preference);
    }

    // An empty board, or a view with no card in it, writes no blank file: the export says why,
    // as the deck's does, and leaves whatever the destination held.
    void nothing_to_export_is_refused_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("all_content");
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("card_out_of_view");
        // With card_out_of_view false the board has no card at all; the one row with true has a
        // card, but not where the view looks.
        QTest::newRow("png all content 1x") << "png" << true << 1 << false;
        QTest::newRow("png all content 2x") << "png" << true << 2 << false;
        QTest::newRow("png all content 4x") << "png" << true << 4 << false;
        QTest::newRow("png visible area") << "png" << false << 1 << false;
        QTest::newRow("png visible area, card out of view") << "png" << false << 1 << true;
        QTest::newRow("pdf") << "pdf" << true << 1 << false;
    }
    void nothing_to_export_is_refused() {
        QFETCH(QString, format);
        QFETCH(bool, all_content);
        QFETCH(int, scale);
        QFETCH(bool, card_out_of_view);
        OpenBoardFixture f;
        if (card_out_of_view) {
            f.place("n", "note", {0, 0, 200, 120});
            f.page->view->centerOn(20000, 20000);
        }
        const QString path = f.root.file("empty." + format);
        const QString kept = f.root.file("kept." + format);
        QFile old(kept);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        // Both kinds of destination are tried: a path that does not exist yet, where no file may
        // appear, and one holding "old", which must survive.
        for (const QString& target : {path, kept}) {
            // Cleared for each pass, so the comparison below proves one message per export and not
            // one for both.
            f.dialogs.shown.clear();
            board_dialog_hooks().save_file = [&target](QWidget*, const QString&, const QString&, const QString&) {
                return target;
            };
            if (format == "png")
                f.page->export_png(all_content, scale);
            else
                f.page->export_pdf();
            QCOMPARE(f.dialogs.shown, QStringList{"导出失败|灵感板没有可导出的内容。"});
        }
        QVERIFY(!QFile::exists(path));
        QCOMPARE(file_bytes(kept), QByteArray("old"));
        // Listing the folder also catches a leftover .png or .pdf under some other name, which
        // checking the two known paths would miss.
        QCOMPARE(QDir(f.root.file("")).entryList({"*.png", "*.pdf"}, QDir::Files), QStringList{"kept." + format});
    }

    void visible_area_follows_the_zoom() {
        OpenBoardFixture f;
        // Frame and scroll bars take pixels from the viewport. Without them the viewport is
        // exactly the widget's 800 × 600, which the sizes below are worked out from.
        f.page->view->setFrameShape(QFrame::NoFrame);
        f.page->view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        f.page->view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        f.page->view->setFixedSize(800, 600);
        // The resize may take effect only after events are processed, so the size is polled and
        // not read once.
        QTRY_COMPARE(f.page->view->viewport()->size(), QSize(800, 600));
        f.page->view->resetTransform();
        f.page->view->scale(2, 2);
        f.place("n", "note", {0, 0, 100, 60});
        f.select({"n"});
        const QString path = f.root.file("visible.png");
        f.page->export_png_to(path, false, 1);
        // At 2× the 800 × 600 viewport shows 400 × 300 scene units, and at export scale 1 a unit
        // becomes one pixel. The picture measures the board's area, not the screen's pixels.
        QCOMPARE(QImage(path).size(), QSize(400, 300));
        QVERIFY(f.page->selected().isEmpty());
        f.page->copy_visible();
        QCOMPARE(QApplication::clipboard()->image().size(), QSize(400, 300));
    }

    // The exported area is 3000 units square, so 4× asks for 12000 pixels a side and is refused,
    // while 2× asks for 6000 and is written.
    void picture_limit_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("4x of 3000") << 4 << false;
        QTest::newRow("2x of 3000") << 2 << true;
    }
    void picture_limit() {
        QFETCH(int, scale);
        QFETCH(bool, accepted);
        OpenBoardFixture f;
        // Body 2928 + paint margins 2 × 6 + export margins 2 × 30 = 3000.
        f.place("n", "note", {0, 0, 2928, 2928});
        QCOMPARE(f.page->_render_source(true).size(), QSizeF(3000, 3000));
        const QString path = f.root.file("big.png");
        // The destination starts with known contents, so a refused export that had already opened
        // the file for writing would be noticed.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        board_dialog_hooks().save_file = [&path](QWidget*, const QString&, const QString&, const QString&) {
            return path;
        };
        f.page->export_png(true, scale);
        if (accepted) {
            QVERIFY(f.dialogs.shown.isEmpty());
            // The reader takes the size from the PNG header, which avoids decoding 36 million
            // pixels.
            QCOMPARE(QImageReader(path).size(), QSize(6000, 6000));
        } else {
            QCOMPARE(f.dialogs.shown, QStringList{"导出失败|导出尺寸过大，请降低分辨率。"});
            QCOMPARE(file_bytes(path), QByteArray("old"));
        }
    }

    void failed_png_write_is_reported() {
        OpenBoardFixture f;
        f.place("n", "note", {0, 0, 100, 60});
        board_dialog_hooks().save_file = [](QWidget*, const QString&, const QString&, const QString&) {
            // On Linux, ordinary files cannot be created under /proc, not even by root, so the
            // write fails whatever account runs the test.
            return QStringLiteral("/proc/qimu-board-export.png");
        };
        f.page->export_png(true, 1);
        QCOMPARE(f.dialogs.shown, QStringList{"导出失败|PNG 导出失败。"});
    }

    void clipboard_copy_is_limited() {
        OpenBoardFixture f;
        QApplication::clipboard()->setText("before");
        f.page->view->resetTransform();
        // At a zoom of 0.01 each viewport pixel covers 100 scene units, so 600 pixels would
        // already need a picture 60000 wide. The copy must be refused before it replaces the text
        // on the clipboard.
        f.page->view->scale(0.01, 0.01);
        f.page->copy_visible();
        QCOMPARE(f.dialogs.shown, QStringList{"导出失败|导出尺寸过大，请降低分辨率。"});
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    }

    void pptx_payload_and_names() {
        OpenBoardFixture f(QStringLiteral("CON"));
        // CON is a reserved device name on Windows, so the proposed file name gets a leading
        // underscore.
        QCOMPARE(board_name_saved_as(f), QStringLiteral("_CON_全部内容.pptx"));
        QVERIFY_THROWS_EXCEPTION(BoardValidationError, f.page->_editable_pptx_payload(true));

        const QString name = f.stored({"pic.png"}).first();
        BoardCardItem* picture = f.page->_make_card({{"id", "pic"}, {"item_type", "external_image"}, {"x", 500.0},
                                                     {"y", 0.0}, {"width", 100.0}, {"height", 80.0},
                                                     {"attachment_path", name}, {"z_index", 2.0}});
        const QString resolved = picture->record().value("resolved_attachment").toString();
        QVERIFY(!resolved.isEmpty());
        // The file is deleted once the card has resolved its path. The payload must still carry
        // the card and that path, so a picture missing from disk does not drop out of the records.
        QVERIFY(QFile::remove(resolved));
        // This card is placed after the picture but has the lower z_index. Finding it first in the
        // records shows that they are ordered by z_index and not by creation.
        BoardCardItem* turned = f.place("r", "note", {100, 100, 200, 100}, {}, {{"z_index", 1.0}});
        turned->setRotation(90);
        // Its bottom edge at y = 450 lies below the other cards, so a hidden card would show up
        // both in the record count and in the bounds.
        f.place("hidden", "note", {0, 400, 50, 50}, {}, {{"hidden", true}, {"z_index", 3.0}});

        const auto [records, bounds] = f.page->_editable_pptx_payload(true);
        QCOMPARE(records.size(), 2);
        const QVariantMap note = records.at(0).toMap();
        QCOMPARE(note.value("id").toString(), QStringLiteral("r"));
        // The card turns about its top-left corner (100, 100). Its centre lies (100, 50) from
        // there, which a quarter turn makes (-50, 100), so the centre lands at (50, 200). The
        // exported position is that of the unturned 200 × 100 box around this centre: 50 - 100 =
        // -50 and 200 - 50 = 150, with the angle given separately.
        QCOMPARE(note.value("_export_center_x").toDouble(), 50.0);
        QCOMPARE(note.value("_export_center_y").toDouble(), 200.0);
        QCOMPARE(note.value("_export_x").toDouble(), -50.0);
        QCOMPARE(note.value("_export_y").toDouble(), 150.0);
        QCOMPARE(note.value("_export_rotation").toDouble(), 90.0);
        QVERIFY(!note.value("_export_layout").toList().isEmpty());
        const QVariantMap image = records.at(1).toMap();
        QCOMPARE(image.value("_export_main_image_path").toString(), resolved);
        // The bounds come from the scene rectangles of the two exported cards, widened by 30 on
        // each side. Index 0 is the left edge and index 3 the bottom.
        const QRectF united = turned->sceneBoundingRect().united(picture->sceneBoundingRect());
        QCOMPARE(bounds[0], united.left() - 30);
        QCOMPARE(bounds[3], united.bottom() + 30);
    }

    void pptx_dialog_paths() {
        OpenBoardFixture f(QStringLiteral("春季"));
        QStringList opened;
        f.page->shell = std::make_unique<RecordingShell>(&opened);
        // Given without an extension on purpose: the export has to add ".pptx" itself, as the
        // paths checked below show.
        const QString target = f.root.file("deck");
        board_dialog_hooks().save_file = [&target](QWidget*, const QString&, const QString&, const QString&) {
            return target;
        };
        f.page->export_pptx(true);
        QCOMPARE(f.dialogs.shown, QStringList{"PPTX 导出失败|灵感板没有可导出的内容。"});
        QVERIFY(!QFile::exists(target + ".pptx"));

        f.place("n", "note", {0, 0, 200, 120});
        QStringList boxes;
        board_dialog_hooks().choose = [&boxes](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                                               const QStringList& buttons, int) {
            boxes << title + "|" + text + "|" + buttons.join(",");
            // Index 1 is the second button, 打开所在位置. The expected text ends in a comma because the
            // third button's label is empty.
            return 1;
        };
        f.page->export_pptx(true);
        QCOMPARE(boxes, QStringList{"PPTX 导出成功|已导出可编辑 PPTX：\n" + target + ".pptx|打开文件,打开所在位置,"});
        QVERIFY(QFile::exists(target + ".pptx"));
        // Choosing the location opens the containing folder through open_path; a "reveal" entry
        // for the file would fail here.
        QCOMPARE(opened, QStringList{"open " + QFileInfo(target).absolutePath()});

        // Nothing of the visible area: the view looks far away from the card.
        f.page->view->centerOn(20000, 20000);
        f.dialogs.shown.clear();
        f.page->export_pptx(false);
        QCOMPARE(f.dialogs.shown, QStringList{"PPTX 导出失败|灵感板没有可导出的内容。"});
    }

    // The dialogs start in the user's own folders, never in whatever folder the program was
    // started from.
    void dialogs_start_in_the_users_folders_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("png") << "png"
                             << "Pictures" << QStringLiteral("灵感板.png");
        QTest::newRow("pptx") << "pptx"
                              << "Documents" << QStringLiteral("灵感板一_全部内容.pptx");
        QTest::newRow("pdf") << "pdf"
                             << "Documents" << QStringLiteral("灵感板.pdf");
        QTest::newRow("csv") << "csv"
                             << "Documents" << QStringLiteral("灵感板清单.csv");
        QTest::newRow("no such folder: home") << "png"
                                              << "" << QStringLiteral("灵感板.png");
    }
    // HOME points to an empty temporary folder before the page is opened, so the proposals cannot
    // depend on the real account. Pictures and Documents are created just for rows that name a
    // folder; the last row has neither and expects the home folder itself.
    void dialogs_start_in_the_users_folders() {
        QFETCH(QString, action);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QTemporaryDir home;
        const QByteArray saved_home = qgetenv("HOME");
        qimu::test::put_environment("HOME", QFile::encodeName(home.path()));
        if (!folder.isEmpty()) {
            QDir(home.path()).mkpath(QStringLiteral("Pictures"));
            QDir(home.path()).mkpath(QStringLiteral("Documents"));
        }
        OpenBoardFixture f;
        QString proposed;
        board_dialog_hooks().save_file = [&proposed](QWidget*, const QString&, const QString& start, const QString&) {
            // The third argument is the complete starting path, folder and name together. The
            // empty answer then ends the export as a cancelled dialog would.
            proposed = start;
            return QString();
        };
        if (action == "png") f.page->export_png(true, 1);
        if (action == "pptx") f.page->export_pptx(true);
        if (action == "pdf") f.page->export_pdf();
        if (action == "csv") f.page->export_csv(QStringLiteral("assets"));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave later tests with a home folder that no longer exists.
        qimu::test::put_environment("HOME", saved_home);
        QCOMPARE(proposed, QDir(home.path()).filePath(folder.isEmpty() ? name : folder + "/" + name));
    }

    void pdf_is_one_page() {
        QIMU_REQUIRE_TOOL("pdfinfo", "poppler-utils");
        OpenBoardFixture f;
        // The cards run diagonally over an area of 5100 × 1900 units, so an export that split the
        // board into pages would produce more than one.
        for (int i = 0; i < 6; ++i) f.place(QString("n%1").arg(i), "note", {i * 900.0, i * 300.0, 600, 400});
        const QString path = f.root.file("board.pdf");
        f.page->export_pdf_to(path);
        QProcess info;
        info.start("pdfinfo", {path});
        QVERIFY(info.waitForFinished(30000));
        const QString text = QString::fromUtf8(info.readAllStandardOutput());
        // The line break after the 1 keeps the pattern from accepting 10 or 12 pages.
        QVERIFY2(text.contains(QRegularExpression("Pages:\\s+1\\n")), qPrintable(text));
    }

    // With the program's fonts, the PDF's text gives back what the cards show: 工厂, 色 and 胶, not
    // the radicals and rare ideographs that share their glyphs.
    void pdf_text_is_what_the_cards_show() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        // Called before the page and its cards exist, so that they are laid out and drawn with the
        // program's fonts.
        register_font_substitutions();
        OpenBoardFixture f;
        const QStringList titles = {"色卡 颜色名称", "工厂 文 长 马", "皮革 Leather", "款号 A-01 D-2026-01",
                                    "硅胶防滑条、胶水"};
        for (int i = 0; i < titles.size(); ++i)
            f.place(QString("n%1").arg(i), "note", {0, i * 300.0, 600, 200}, {}, {{"title", titles[i]}});
        // Free text lays out through a text document rather than the card's own drawing.
        const QString free_text = "版型 B-12 第3版";
        f.place("t", "free_text", {0, titles.size() * 300.0, 600, 200}, {}, {{"text_content", free_text}});
        const QString path = f.root.file("board.pdf");
        f.page->export_pdf_to(path);
        QProcess text;
        text.start("pdftotext", {path, "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString out = QString::fromUtf8(text.readAllStandardOutput());
        for (const QString& title : titles + QStringList{free_text}) {
            // Compared word by word, since the tool may put other spacing or line breaks between
            // the words of a title.
            for (const QString& word : title.split(' ')) QVERIFY2(out.contains(word), qPrintable(word + " in " + out));
        }
        // This range covers the CJK radicals supplement and the Kangxi radicals. Such a character
        // may look the same on the page as the intended one but cannot be found by searching for
        // it.
        QVERIFY2(!out.contains(QRegularExpression("[\\x{2E80}-\\x{2FDF}]")), qPrintable(out));
    }

    // An empty field means that the text goes into the card's structured data under the key in the
    // data column. The "text" stored there is a placeholder; only its key is used.
    void accented_letter_is_drawn_whole_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("field");
        QTest::newRow("note title") << "note" << QVariantMap() << "title";
        QTest::newRow("note body") << "note" << QVariantMap() << "text_content";
        QTest::newRow("free text") << "free_text" << QVariantMap() << "text_content";
        QTest::newRow("to-do row") << "todo" << QVariantMap{{"items", "text"}} << QString();
        QTest::newRow("material value") << "material" << QVariantMap{{"材质名称", "text"}} << QString();
    }

    // "Céline" typed as e and a combining accent: the card shows it as it shows the letter typed
    // whole, and the board's PDF draws and reads back the one letter.
    void accented_letter_is_drawn_whole() {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, data);
        QFETCH(QString, field);
        register_font_substitutions();
        OpenBoardFixture f;
        // Builds two cards that differ in text and height on the board alone. To-do rows need a
        // list of items with an id, a material takes the plain string, and the remaining kinds
        // take the text as a record field.
        const auto place = [&](const QString& id, const QString& value, double y) {
            QVariantMap structured;
            QVariantMap extra;
            if (field.isEmpty()) {
                const QString key = data.firstKey();
                if (key == QLatin1String("items")) {
                    structured.insert(key, QVariantList{QVariantMap{{"id", "r1"}, {"text", value}}});
                } else {
                    structured.insert(key, value);
                }
            } else {
                extra.insert(field, value);
            }
            return f.place(id, kind, {0, y, 400, 300}, structured, extra);
        };
        const QString typed = QStringLiteral("Ce\u0301line 托特");
        BoardCardItem* decomposed = place("typed", typed, 0);
        BoardCardItem* whole = place("whole", QStringLiteral("C\u00E9line 托特"), 1000);
        // Renders the card's own rectangle into an image of fixed size, so the cards' different
        // places on the board do not affect the comparison.
        const auto drawn = [&](BoardCardItem* card) {
            QImage image(400, 300, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            f.page->scene->render(&painter, QRectF(0, 0, 400, 300), card->mapRectToScene(card->rect()));
            return image;
        };
        // Compares pixel for pixel: an accent drawn as a separate glyph, even slightly shifted,
        // would differ.
        QVERIFY(drawn(decomposed) == drawn(whole));

        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        // With the precomposed card gone, the é found in the PDF can come only from the text typed
        // as two characters.
        f.page->scene->removeItem(whole);
        const QString path = f.root.file("accent.pdf");
        f.page->export_pdf_to(path);
        const test::ProgramRun boxes = test::run_program("pdftotext", {"-bbox", path, "-"}, 30000);
        QCOMPARE(boxes.exit_code, 0);
        // The letter reads back whole, with no accent of its own beside it.
        QVERIFY2(boxes.output.contains(QStringLiteral("C\u00E9line")) && !boxes.output.contains(QChar(0x0301)),
                 qPrintable(boxes.output));
    }

    void pdf_card_text_is_what_the_canvas_shows_data() {
        QTest::addColumn<double>("font_size");
        QTest::addColumn<double>("width");
        QTest::newRow("default size") << 10.0 << 320.0;
        QTest::newRow("large text, narrow card") << 16.0 << 260.0;
    }

    // A note made tall enough for its whole text to show on the canvas shows it whole in the PDF:
    // the text layer holds all of it, and every row of the body lies inside the body's box, the
    // text scaled with the card rather than with the writer's resolution.
    void pdf_card_text_is_what_the_canvas_shows() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QFETCH(double, font_size);
        QFETCH(double, width);
        register_font_substitutions();
        const QString body = QStringLiteral(
            "秋冬通勤托特包：头层牛皮，肩带加宽到 4 cm，内袋分区复核；确认工厂色卡、缝线密度与封边工艺，"
            "电镀批次 B-12 比对后安排第二轮样品评审，尺寸 36 × 28 × 14 寸");
        // The height the canvas needs to show the body whole: the body starts below the title
        // row and stops at the content's bottom edge.
        const double title_height = std::max(30.0, 1.7 * font_size);
        // The one-pixel image serves as the paint device to measure for, so the text is measured
        // at an image's resolution and not at a PDF writer's.
        QImage canvas(1, 1, QImage::Format_ARGB32_Premultiplied);
        const double body_height =
            QFontMetricsF(card_detail::ui_font(font_size), &canvas)
                .boundingRect(QRectF(0, 0, width - 30, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, body)
                .height();
        // From top to bottom: 13 padding, the title row, a gap of 8, the body, 13 padding and 2 to
        // spare, rounded up so that the last line is not cut off.
        const double height = std::ceil(13 + title_height + 8 + body_height + 13 + 2);
        OpenBoardFixture f;
        f.place("n", "note", {0, 0, width, height}, {},
                {{"title", QStringLiteral("样衣")},
                 {"text_content", body},
                 {"style", QVariantMap{{"font_size", font_size}}}});
        // The body's box on the canvas: below the title row, down to the content's bottom edge.
        const QRectF content =
            f.at("n")->mapRectToScene(f.at("n")->rect().adjusted(15, 13 + title_height + 8, -15, -13));
        // Repeats the export's source area, the items with a margin of 30 all round. If the
        // export's margin changes, this has to change with it, or the expected positions shift.
        const QRectF source = f.page->scene->itemsBoundingRect().adjusted(-30, -30, 30, 30);
        const QString path = f.root.file("board.pdf");
        f.page->export_pdf_to(path);

        // Where the content lands on the page, in points: the board fitted into the writer's
        // default paintable area and centred there.
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        // This writer draws nothing; it is created to read the default page layout, and the buffer
        // spares a file.
        const QRectF page = QPdfWriter(&sink).pageLayout().paintRect(QPageLayout::Point);
        // The smaller of the two ratios fits the whole board without distorting it; the space left
        // over in the other direction is split evenly to centre it.
        const double scale = std::min(page.width() / source.width(), page.height() / source.height());
        const QPointF origin = page.topLeft() + QPointF((page.width() - source.width() * scale) / 2,
                                                        (page.height() - source.height() * scale) / 2);
        const QRectF area(origin + (content.topLeft() - source.topLeft()) * scale, content.size() * scale);

        // The tool breaks lines where the card wraps its text, so whitespace is removed from both
        // sides before comparing.
        const auto squeezed = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
        QProcess text;
        text.start("pdftotext", {path, "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString out = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(squeezed(out).contains(squeezed(body)), qPrintable(out));

        QProcess boxes;
        boxes.start("pdftotext", {"-bbox", path, "-"});
        QVERIFY(boxes.waitForFinished(30000));
        const QString words = QString::fromUtf8(boxes.readAllStandardOutput());
        // Groups 1 to 4 are the edges of a word's box in points, measured from the top left of the
        // page, and group 5 is the word itself.
        const QRegularExpression word(
            QStringLiteral("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)<"));
        // One point of tolerance, so that rounding in the boxes does not fail the test, while a
        // misplaced row still does.
        const double slack = 1.0;
        int count = 0;
        for (auto it = word.globalMatch(words); it.hasNext(); ++count) {
            const auto match = it.next();
            if (match.captured(5) == QStringLiteral("样衣")) continue;  // the title, above the body
            const QRectF box(QPointF(match.captured(1).toDouble(), match.captured(2).toDouble()),
                             QPointF(match.captured(3).toDouble(), match.captured(4).toDouble()));
            QVERIFY2(area.adjusted(-slack, -slack, slack, slack).contains(box),
                     qPrintable(QStringLiteral("%1 at %2,%3-%4,%5 outside %6,%7-%8,%9")
                                    .arg(match.captured(5))
                                    .arg(box.left())
                                    .arg(box.top())
                                    .arg(box.right())
                                    .arg(box.bottom())
                                    .arg(area.left())
                                    .arg(area.top())
                                    .arg(area.right())
                                    .arg(area.bottom())));
        }
        // Guards the loop above: if the pattern matched nothing, no box would be checked and the
        // test would pass empty. The title counts too, because continue still runs the increment.
        QVERIFY(count > 3);
    }

    void unwritable_pdf_is_reported() {
        OpenBoardFixture f;
        f.place("n", "note", {0, 0, 100, 60});
        // The parent folder does not exist, so the writer cannot open the file; the export must
        // report this and not create the folder and file.
        const QString path = f.root.file("missing-folder/board.pdf");
        board_dialog_hooks().save_file = [&path](QWidget*, const QString&, const QString&, const QString&) {
            return path;
        };
        f.page->export_pdf();
        QCOMPARE(f.dialogs.shown, QStringList{"导出失败|PDF 导出失败。"});
        QVERIFY(!QFile::exists(path));
    }

    void csv_holds_the_stored_cards() {
        OpenBoardFixture f;
        // The card goes into the store directly and the board is opened again, so the page shows a
        // card that is already saved.
        f.store->add_items(f.board, {QVariantMap{{"id", "m"}, {"item_type", "material"}, {"title", "头层牛皮"},
                                                 {"x", 0.0}, {"y", 0.0}, {"width", 280.0}, {"height", 180.0}}});
        f.page->open_board(f.board);
        BoardCardItem* card = f.page->cards().value(0);
        QVERIFY(card);
        f.page->_set_item_value(card, "title", "疯马皮");
        // The running autosave timer proves that the new title is still waiting to be saved. The
        // CSV must therefore hold the old title, showing that it is read from the store and not
        // from the canvas.
        QVERIFY(f.page->autosave_timer->isActive());
        const QString path = f.root.file("list.csv");
        board_dialog_hooks().save_file = [&path](QWidget*, const QString&, const QString&, const QString&) {
            return path;
        };
        f.page->export_csv("materials");
        const QString text = QString::fromUtf8(file_bytes(path));
        QVERIFY2(text.contains("头层牛皮") && !text.contains("疯马皮"), qPrintable(text));
        // An unknown list type is refused with a message. As this is the only message recorded,
        // the materials export before it went through without one.
        f.page->export_csv("shoes");
        QCOMPARE(f.dialogs.shown, QStringList{"导出失败|不支持的清单类型。"});
    }
};

QTEST_MAIN(TestExport)
#include "tst_export.moc"
