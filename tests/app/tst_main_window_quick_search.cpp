/*
 * Tests the window's global quick search from the list of candidates to the action of a chosen
 * entry. The window gathers candidates from its commands, assets, boards, cards, files and
 * projects, and the dialog filters them by the typed text. A hook in the fixture receives the
 * dialog, so a test can type and press keys in place of a user. The chosen entry is then judged by
 * the window's current place and by the asset last previewed.
 */
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QTest>

#include "resource_window_fixture.h"

using namespace qimu;
using qimu::test::ResourceFixture;

namespace {

// Packs title, type, module and action into one string, so that a wrong entry or a wrong order
// shows up in a single list comparison.
QString describe(const QVariantMap& c) {
    return QStringList{c.value("title").toString(), c.value("type_label").toString(), c.value("module").toString(),
                       c.value("action").toString()}
        .join("|");
}

// Reads the first column of the results model from top to bottom, that is, the titles left after
// filtering, in display order.
QStringList shown_titles(const GlobalQuickSearchDialog& dialog) {
    QStringList out;
    const QAbstractItemModel* model = dialog.results()->model();
    for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, 0).data().toString();
    return out;
}

}  // namespace

class TestMainWindowQuickSearch : public QObject {
    Q_OBJECT

private slots:
    // Fixes the complete list and its order, using one trashed asset, one trashed board and one
    // untitled card as edge cases.
    void candidates_in_order() {
        ResourceFixture f;
        // This asset goes to the trash and must be missing from the list below, whereas the
        // trashed board 旧板 stays in it.
        const qint64 trashed = f->library()->insert_imported_asset(
            f.root.file("images/bag0.png"), QStringLiteral("旧包"), QStringLiteral("h9"), QStringLiteral("old.png"));
        f->library()->move_to_trash({trashed});
        const QString old_board = f->board_store()->create_board(QStringLiteral("旧板"));
        f->board_store()->trash_board(old_board);
        // The card's title is empty, so its entry is expected to show the type label 色卡 as its
        // title.
        const QString card = f->board_store()->add_item(
            f.board, {{QStringLiteral("item_type"), QStringLiteral("color")}, {QStringLiteral("title"), QString()}});
        f->refresh_library();

        QStringList seen;
        for (const QVariantMap& c : f->_global_search_candidates()) seen << describe(c);
        // Fixed entries; live assets newest first; boards (the trashed one too), cards, files, projects.
        QCOMPARE(seen, QStringList({"以图搜图|系统工具|资料库|visual_search", "备份与恢复|系统工具|设置|backup_restore",
                                    "最近使用的素材|快捷入口|资料库|navigate", "复古方包|素材|资料库|resource",
                                    "托特包|素材|资料库|resource", "春季|灵感板|灵感板|resource",
                                    "旧板|灵感板|灵感板|resource", "色卡|色卡|灵感板 / 春季|resource",
                                    "sample.txt|文件库|文件库|resource", "新款打板|工作流项目|设计工作流|resource"}));
        const QList<QVariantMap> all = f->_global_search_candidates();
        // The indexes follow the list above: 2 is the recent assets entry, 3 the asset 复古方包 and 7
        // the color card.
        QCOMPARE(all[2].value("target").toString(), QString("recent"));
        QCOMPARE(all[3].value("subtitle").toString(), QString("HB-01 链条, 方包"));
        QCOMPARE(all[3].value("resource_type").toString(), QString("asset"));
        QCOMPARE(all[3].value("id").toString(), QString::number(f.other));
        QCOMPARE(all[7].value("resource_type").toString(), QString("color_card"));
        QCOMPARE(all[7].value("id").toString(), card);
    }

    void finding_an_asset_and_a_board() {
        ResourceFixture f;
        QStringList asset_hits, board_hits;
        f->search = [&](GlobalQuickSearchDialog& dialog) {
            // The title 复古方包 contains none of this text. The match comes from the entry's
            // subtitle, "HB-01 链条, 方包", across the space between its two parts.
            dialog.search_edit()->setText("01 链条");
            asset_hits = shown_titles(dialog);
            dialog.search_edit()->setText("春季");
            board_hits = shown_titles(dialog);
        };
        f->_show_global_quick_search();
        QCOMPARE(asset_hits, QStringList({"复古方包"}));
        QCOMPARE(board_hits, QStringList({"春季"}));
    }

    void choosing_carries_out_the_entry_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("nav");
        QTest::addColumn<bool>("previewed");
        QTest::newRow("recent assets") << "最近使用的素材"
                                       << "recent" << false;
        // The query is in lower case while the subtitle has HB-01, so this row also shows that
        // case is ignored. An asset opens in the viewer and leaves the place at "all".
        QTest::newRow("an asset opens the viewer") << "hb-01"
                                                   << "all" << true;
        QTest::newRow("a workflow project") << "新款打板"
                                            << "workflow:projects" << false;
    }
    // Types the query, accepts with the Return key, and checks where the window went.
    void choosing_carries_out_the_entry() {
        QFETCH(QString, query);
        QFETCH(QString, nav);
        QFETCH(bool, previewed);
        ResourceFixture f;
        f->show();
        QCOMPARE(f->current_nav, QString("all"));
        f->search = [&](GlobalQuickSearchDialog& dialog) {
            dialog.search_edit()->setText(query);
            // No result row is selected here, so Return in the search field has to take an entry
            // from the filtered list by itself.
            QTest::keyClick(dialog.search_edit(), Qt::Key_Return);
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        };
        f->_show_global_quick_search();
        QCOMPARE(f->current_nav, nav);
        // Zero means that no asset was previewed, which is what entries other than the asset must
        // leave.
        QCOMPARE(f->previewed, previewed ? f.other : 0);
        if (nav == "recent") QCOMPARE(f->collection_title->text(), QString("最近使用"));
    }
};

QTEST_MAIN(TestMainWindowQuickSearch)
#include "tst_main_window_quick_search.moc"
