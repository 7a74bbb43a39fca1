/*
 * Drives the visual search dialog as a user would, against a real index built from small pictures
 * in a temporary directory. For each test, init writes five related image files and indexes them,
 * and open() shows a TestDialog over that index and the current records. TestDialog overrides the
 * dialog's modal hooks, so message boxes, menus and the folder chooser are answered from fields
 * the test sets beforehand and can be inspected later. The tests then click, search and compare
 * what the cards, list, details and status texts show. Indexing and preview loading finish in the
 * background, so their results are awaited with QTRY checks, and cleanup waits for index tasks
 * before it drops the index and the files.
 */
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "core/settings_store.h"
#include "test_support.h"
#include "visual_search/visual_search_ui.h"
#include "visual_test_images.h"

using namespace qimu;

namespace {

// The values are copied because the box is only lent to _exec_box, while the tests look at them
// afterwards.
struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon;
};

// Keeps settings in a hash, so a test can plant a value before the dialog opens and read back
// exactly what the dialog wrote. A key that was never set gives the caller's fallback.
class MemoryPreferences : public SettingsStore {
public:
    QHash<QString, QString> values;
    QString get(const QString& key, const QString& fallback) const override { return values.value(key, fallback); }
    void set(const QString& key, const QString& value) override { values.insert(key, value); }
};

// The dialog with its modal parts answered by the test.
class TestDialog : public VisualSearchDialog {
public:
    using VisualSearchDialog::VisualSearchDialog;
    QList<SeenBox> boxes;
    // NoButton stands for a box closed without a choice; _exec_box then returns null instead of a
    // button.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    QString menu_choice;  // the menu entry to trigger
    QStringList menu_entries;
    int scope_answer = QDialog::Rejected;
    QSet<qint64> scope_checks;

protected:
    // Notes the box and answers at once instead of running it, as a modal loop would block the
    // test. An answer for which the box has no button also comes back as null.
    QAbstractButton* _exec_box(QMessageBox& box) override {
        boxes.append({box.windowTitle(), box.text(), box.icon()});
        return answer == QMessageBox::NoButton ? nullptr : box.button(answer);
    }
    // Answers immediately with an empty path, so no file chooser can hold up the run.
    QString _ask_open_file(const QString&, const QString&) override { return {}; }
    // Sets each folder's check state from scope_checks, clearing those not listed, so the outcome
    // does not depend on what was checked before. The return value takes the place of the one from
    // exec().
    int _exec_folder_scope(FolderScopeDialog& dialog) override {
        QTreeWidget* tree = dialog.tree();
        // Without MatchRecursive only top-level items would be found, and folder 2, a child of
        // folder 1, could never be checked.
        QList<QTreeWidgetItem*> items = tree->findItems(QStringLiteral("*"), Qt::MatchWildcard | Qt::MatchRecursive);
        for (QTreeWidgetItem* item : items) {
            const bool check = scope_checks.contains(item->data(0, Qt::UserRole).toLongLong());
            item->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
        }
        return scope_answer;
    }
    // Records the entries in menu order without separators, then triggers the one whose text
    // equals menu_choice. If none matches, nothing is triggered, as when a menu is dismissed. The
    // trigger comes last because its action may close the dialog.
    void _exec_menu(QMenu& menu, const QPoint&) override {
        menu_entries.clear();
        QAction* chosen = nullptr;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) continue;
            menu_entries << action->text();
            if (action->text() == menu_choice) chosen = action;
        }
        if (chosen) chosen->trigger();
    }
};

}  // namespace

// Each test function, and each data row, gets its own directory, pictures, records and index from
// init, so tests may delete or overwrite files freely.
class TestVisualSearchDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataRoot> root_;
    // Shared with the dialogs that open() creates, which is why a test can pause the index or
    // count its features from outside.
    std::shared_ptr<VisualSearchIndex> index_;
    // Asset ids are the position plus one: records_[0] is asset 1 and records_[2] is asset 3.
    QList<QVariantMap> records_;
    QString jpeg_copy_;

    // Writes a 160 × 120 picture and returns its path. The directory is created first because
    // saving an image does not create one. Different seeds are used to get different pictures.
    QString picture(const QString& name, quint32 seed) {
        const QString path = root_->file(QStringLiteral("images/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        test::photo_like(160, 120, seed).save(path);
        return path;
    }

    // Built from records_ on each call, so a record appended before open() is known to the dialog.
    VisualSearchRecords records() const {
        VisualSearchRecords set;
        for (const QVariantMap& record : records_) set.records.append(AssetRecord(record));
        return set;
    }

    // The defaults give a writable dialog with no current asset, resolver, callbacks or
    // preferences. The preferences are passed as a plain pointer, so the caller must keep them
    // alive longer than the dialog.
    std::unique_ptr<TestDialog> open(std::optional<qint64> current = std::nullopt, VisualScopeResolver resolver = {},
                                     VisualSearchCallbacks callbacks = {}, SettingsStore* preferences = nullptr,
                                     bool writable = true) {
        auto dialog = std::make_unique<TestDialog>(index_, records(), folders(), current, std::move(resolver),
                                                   std::move(callbacks), preferences, writable);
        // Shown because several tests check whether the dialog is still visible and send clicks to
        // its widgets.
        dialog->show();
        return dialog;
    }

    // A root folder, a child of it, and a folder whose parent 99 is not in the list.
    static QList<QVariantMap> folders() {
        return {{{QStringLiteral("id"), 1},
                 {QStringLiteral("name"), QStringLiteral("包袋")},
                 {QStringLiteral("parent_id"), QVariant()}},
                {{QStringLiteral("id"), 2},
                 {QStringLiteral("name"), QStringLiteral("托特")},
                 {QStringLiteral("parent_id"), 1}},
                {{QStringLiteral("id"), 3},
                 {QStringLiteral("name"), QStringLiteral("孤儿")},
                 {QStringLiteral("parent_id"), 99}}};
    }

    // Waits until no card shows the loading text any more. A card that ended without a preview
    // counts as done too. The lambda is called inside the macro's expression so that the cards are
    // looked at again on each try.
    static void wait_for_previews(TestDialog& dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (VisualResultCard* card : dialog.result_grid->cards()) {
                    if (card->preview_text() == QStringLiteral("正在加载预览…")) return false;
                }
                return true;
            }(),
            10000);
    }

private slots:
    // Files come first, then the records that name them, then the index run that reads them.
    // Assets 1, 4 and 5 show the same picture as PNG, byte copy and JPEG; assets 2 and 3 come from
    // other seeds.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        const QString a = picture(QStringLiteral("a.png"), 11);
        const QString b = picture(QStringLiteral("b.png"), 12);
        const QString c = picture(QStringLiteral("c.png"), 13);
        const QString copy = root_->file(QStringLiteral("images/a-copy.png"));
        // Copied byte for byte, so asset 4 is an exact duplicate of asset 1.
        QFile::copy(a, copy);
        jpeg_copy_ = root_->file(QStringLiteral("images/a.jpg"));
        // The same picture compressed with loss: its bytes differ from the PNG, which makes asset
        // 5 a near copy and not an exact one.
        QImage(a).save(jpeg_copy_, "JPEG", 80);
        const QString thumb = root_->file(QStringLiteral("thumbs/2.png"));
        QDir().mkpath(QFileInfo(thumb).absolutePath());
        // Scaled to 40 × 30 so that a test can tell by size whether a preview came from the
        // thumbnail or from the 160 × 120 image.
        QImage(b).scaled(40, 30).save(thumb);
        // Only asset 1 has a folder text; the others leave it empty and are shown as 未分类.
        auto record = [](qint64 id, const QString& path, const QString& name, const QString& thumb_path,
                         const QString& created) {
            return QVariantMap{{QStringLiteral("id"), id},
                               {QStringLiteral("image_path"), path},
                               {QStringLiteral("thumb_path"), thumb_path},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("model_no"), QStringLiteral("M-%1").arg(id)},
                               {QStringLiteral("folder_display"), id == 1 ? QStringLiteral("包袋") : QString()},
                               {QStringLiteral("deleted"), 0},
                               {QStringLiteral("created_at"), created}};
        };
        // The thumbnail named for asset 1 is never written, which forces its preview to fall back
        // to the image.
        records_ = {record(1, a, QStringLiteral("甲"), root_->file("thumbs/1-missing.png"), "2026-01-01 10:00:00"),
                    record(2, b, QStringLiteral("乙"), thumb, "2026-01-02 10:00:00"),
                    record(3, c, QStringLiteral("丙"), {}, "2026-01-03 10:00:00"),
                    record(4, copy, QStringLiteral("甲副本"), {}, "2026-01-04 10:00:00"),
                    record(5, jpeg_copy_, QStringLiteral("甲压缩"), {}, "2026-01-05 10:00:00")};
        index_ = std::make_shared<VisualSearchIndex>(root_->file(VISUAL_SEARCH_DATABASE_NAME),
                                                     root_->file(VISUAL_SEARCH_CONFIG_NAME), true);
        index_->set_extraction_threads(1);
        const IndexRunSummary summary = index_->index_records(records_);
        // A failed check in init makes Qt Test skip the test function, so no test runs on a partly
        // filled index.
        QCOMPARE(summary.failed, 0);
        // The clipboard belongs to the application and outlives a single test; a picture left
        // there would spoil the empty clipboard row.
        QApplication::clipboard()->clear();
    }

    void cleanup() {
        // Index tasks may still be using the index and the files, so they have to end before
        // either is released. The index goes before the directory because its database lies inside
        // it.
        QVERIFY(wait_for_index_tasks(10000));
        index_.reset();
        root_.reset();
    }

    void layout_and_initial_state() {
        auto dialog = open();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("以图搜图（本地离线）"));
        // Without a current asset there is nothing for this button to use.
        QVERIFY(!dialog->use_current_button->isEnabled());
        QVERIFY(!dialog->scope_button->isEnabled());
        QCOMPARE(dialog->threshold_label->text(), QStringLiteral("65%"));
        QCOMPARE(dialog->limit_combo->currentText(), QStringLiteral("50"));
        QCOMPARE(dialog->summary_label->text(), QStringLiteral("尚未搜索"));
        QCOMPARE(dialog->detail_text(QStringLiteral("总相似度")), QStringLiteral("—"));
        // The index size in the middle of the text can vary, so only the parts before and after it
        // are compared. The 5/5 comes from the run in init.
        QVERIFY(dialog->index_status->text().startsWith(QStringLiteral("已就绪 5/5 张，索引 ")));
        QVERIFY(dialog->index_status->text().endsWith(QStringLiteral(" KB；算法 basic-v1，无视觉模型。")));
        QVERIFY(dialog->repair_button->isEnabled());
        QVERIFY(!dialog->pause_button->isEnabled());
        // Entry 2 is the scope of chosen folders, the one for which the folder button makes sense.
        dialog->scope_combo->setCurrentIndex(2);
        QVERIFY(dialog->scope_button->isEnabled());
    }

    void query_errors_keep_the_previous_query_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing file") << "missing"
                                      << "查询图片不可用"
                                      << "请选择有效的图片文件。";
        QTest::newRow("dropped non-image") << "drop"
                                           << "查询图片不可用"
                                           << "该文件无法作为图片打开。";
        QTest::newRow("empty clipboard") << "paste"
                                         << "剪贴板"
                                         << "剪贴板中没有图片。";
    }
    void query_errors_keep_the_previous_query() {
        QFETCH(QString, how);
        QFETCH(QString, title);
        QFETCH(QString, text);
        auto dialog = open();
        // Puts a valid query in place first, so the test can tell whether a failed attempt leaves
        // it alone.
        QVERIFY(dialog->set_query_path(records_[1][QStringLiteral("image_path")].toString()));
        const QString before = dialog->query_path();
        if (how == QLatin1String("missing")) {
            dialog->set_query_path(root_->file(QStringLiteral("images/none.png")));
        } else if (how == QLatin1String("drop")) {
            // A text file with an image suffix: the drag is still accepted, and the error only
            // comes when the dropped file is opened as a picture.
            const QString notes = test::write_file(root_->file(QStringLiteral("notes.png")), "not a picture");
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(notes)});
            // The events are sent straight to the drop area, entering first and then dropping, as
            // in a real drag but without the window system.
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(dialog->drop_area, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(dialog->drop_area, &drop);
        } else {
            dialog->paste_button->click();
            // A paste that finds no picture must not leave a temporary file behind.
            QVERIFY(dialog->temporary_query_files().isEmpty());
        }
        // Exactly one box per failure: the user is told, and told only once.
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].title, title);
        QCOMPARE(dialog->boxes[0].text, text);
        QCOMPARE(dialog->query_path(), before);
    }

    void pasted_query_is_private_and_gone_at_close() {
        auto dialog = open();
        QApplication::clipboard()->setImage(test::photo_like(64, 48, 5));
        dialog->paste_button->click();
        QCOMPARE(dialog->temporary_query_files().size(), 1);
        const QString pasted = dialog->temporary_query_files().first();
        QCOMPARE(dialog->query_path(), pasted);
        QVERIFY(QFileInfo(pasted).fileName().startsWith(QStringLiteral("qimu-visual-query-")));
        QVERIFY(pasted.endsWith(QStringLiteral(".png")));
        // Masks out three permissions and expects none of them to be set: reading by the group,
        // and reading or writing by others.
        QCOMPARE(QFileInfo(pasted).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                 QFileDevice::Permissions());
        QVERIFY(!QImage(pasted).isNull());
        // Closing the dialog is what removes the temporary file, so it has to exist up to this
        // point and be gone right after.
        dialog->reject();
        QVERIFY(!QFileInfo::exists(pasted));
    }

    void searching_without_a_query_informs() {
        auto dialog = open();
        dialog->search_button->click();
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].title, QStringLiteral("以图搜图"));
        QCOMPARE(dialog->boxes[0].text, QStringLiteral("请先拖入、粘贴或选择查询图片。"));
        // The search stops before it touches the summary, so the text is still the initial one.
        QCOMPARE(dialog->summary_label->text(), QStringLiteral("尚未搜索"));
    }

    void scope_reaches_the_resolver() {
        QList<QPair<QString, QSet<qint64>>> calls;
        // The two kinds of answer mean different things: nullopt puts no limit on the search,
        // while an empty set allows no asset at all. The search with scope "all" therefore finds
        // results and the next one finds none.
        auto resolver = [&calls](const QString& scope, const QSet<qint64>& ids) -> std::optional<QSet<qint64>> {
            calls.append({scope, ids});
            if (scope == QLatin1String("all")) return std::nullopt;
            return QSet<qint64>{};
        };
        auto dialog = open(1, resolver);
        dialog->_use_current();
        dialog->search();
        // Asset 1 itself, its byte copy and its JPEG are enough to reach three.
        QVERIFY(dialog->result_ids().size() >= 3);

        dialog->scope_combo->setCurrentIndex(1);
        dialog->search();
        QCOMPARE(dialog->summary_label->text(), QStringLiteral("找到 0 项达到阈值的结果"));
        QVERIFY(dialog->result_ids().isEmpty());
        // An empty result has to clear what the previous search left: the selection, the details
        // and the list rows.
        QVERIFY(!dialog->selected_result_id());
        QCOMPARE(dialog->detail_text(QStringLiteral("图片路径")), QStringLiteral("—"));
        QCOMPARE(dialog->result_list->topLevelItemCount(), 0);

        // The scope is chosen before the click because the folder button is disabled for the other
        // scopes, and a disabled button ignores click().
        dialog->scope_combo->setCurrentIndex(2);
        dialog->scope_checks = {2, 3};
        dialog->scope_answer = QDialog::Accepted;
        dialog->scope_button->click();
        QCOMPARE(dialog->scope_button->text(), QStringLiteral("已选 2 个"));
        dialog->search();
        // Three searches make three calls, so choosing the folders does not consult the resolver
        // by itself.
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls[1].first, QStringLiteral("current"));
        QCOMPARE(calls[2].first, QStringLiteral("folders"));
        QCOMPARE(calls[2].second, (QSet<qint64>{2, 3}));
    }

    void folder_scope_dialog_builds_the_tree() {
        FolderScopeDialog dialog(folders(), {2});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("指定搜索文件夹"));
        QCOMPARE(dialog.tree()->topLevelItemCount(), 2);  // 包袋 and the folder whose parent is unknown
        QTreeWidgetItem* bags = dialog.tree()->topLevelItem(0);
        QCOMPARE(bags->childCount(), 1);
        QCOMPARE(bags->child(0)->checkState(0), Qt::Checked);
        QCOMPARE(dialog.selected_ids(), QSet<qint64>{2});
        // Checking the parent adds its own id and leaves the child as it was, so {2} becomes {1,
        // 2}.
        bags->setCheckState(0, Qt::Checked);
        QCOMPARE(dialog.selected_ids(), (QSet<qint64>{1, 2}));
    }

    void results_cards_list_and_selection() {
        auto dialog = open(1);
        dialog->_use_current();
        // Lowered from the initial 65 so that weaker matches can join the list as well.
        dialog->threshold_slider->setValue(30);
        dialog->search();
        const QList<qint64> ids = dialog->result_ids();
        QVERIFY(ids.size() >= 3);
        QCOMPARE(ids.first(), 1);  // identical bytes score 1.0 and ties go by id
        QCOMPARE(dialog->summary_label->text(), QStringLiteral("找到 %1 项达到阈值的结果").arg(ids.size()));
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(1));
        QCOMPARE(dialog->result_grid->cards().first()->badge_text(), QStringLiteral("当前素材"));
        // Second comes asset 4, the byte copy: its score ties with asset 1 and its id is higher.
        QCOMPARE(dialog->result_grid->cards()[1]->badge_text(), QStringLiteral("完全重复"));
        QCOMPARE(dialog->result_list->topLevelItem(0)->text(9), QStringLiteral("160 × 120"));

        // The list's row chosen by the user selects the same result in the grid.
        dialog->result_list->setCurrentItem(dialog->result_list->topLevelItem(2));
        // Row and card positions both follow result_ids, so index 2 means the same asset in the
        // list, the grid and ids. The size check above guarantees that it exists.
        const qint64 third = ids[2];
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(third));
        QVERIFY(dialog->result_grid->cards()[2]->is_selected());
        QVERIFY(!dialog->result_grid->cards()[0]->is_selected());
        // A card pressed selects it in the list.
        QTest::mouseClick(dialog->result_grid->cards()[1], Qt::LeftButton);
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(ids[1]));
        QCOMPARE(dialog->result_list->currentItem(), dialog->result_list->topLevelItem(1));

        // A new search keeps a selection that is still found, else falls back to the first.
        dialog->search();
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(ids[1]));
        dialog->select_result(ids.last());
        // The selection must be an asset that the strict search below drops, otherwise the
        // fallback to the first result would not be tested.
        QVERIFY(ids.last() != 1 && ids.last() != 4);
        dialog->mode_combo->setCurrentIndex(4);
        // At 100 only identical pictures pass, which leaves asset 1 and its byte copy.
        dialog->threshold_slider->setValue(100);
        dialog->search();
        QCOMPARE(dialog->result_ids(), (QList<qint64>{1, 4}));
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(1));
        // Asset 3 is not among the results now. Selecting an unknown id clears the selection in
        // dialog, list and details instead of keeping the old one.
        dialog->select_result(3);
        QVERIFY(!dialog->selected_result_id());
        QCOMPARE(dialog->result_list->currentItem(), nullptr);
        QCOMPARE(dialog->detail_text(QStringLiteral("总相似度")), QStringLiteral("—"));
    }

    void details_of_a_compressed_copy() {
        auto dialog = open();
        // The query is given by path alone, with no current asset set.
        dialog->set_query_path(records_[0][QStringLiteral("image_path")].toString());
        dialog->threshold_slider->setValue(30);
        dialog->search();
        dialog->select_result(5);
        QCOMPARE(dialog->selected_result_id(), std::optional<qint64>(5));
        const QString duplicate = dialog->detail_text(QStringLiteral("重复概率"));
        QVERIFY2(duplicate.endsWith(QStringLiteral("（压缩版本）")), qPrintable(duplicate));
        // The exact probability of the JPEG is left open; only the form is fixed, digits with one
        // decimal and then the bracket, as in 97.3%（.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d%（")).match(duplicate).hasMatch());
        QCOMPARE(dialog->detail_text(QStringLiteral("文件夹")), QStringLiteral("未分类"));
        QCOMPARE(dialog->detail_text(QStringLiteral("图片路径")), jpeg_copy_);
        // Asset 1 is the query file itself, so both of its values are exactly 100.0%.
        dialog->select_result(1);
        QCOMPARE(dialog->detail_text(QStringLiteral("重复概率")), QStringLiteral("100.0%（完全重复）"));
        QCOMPARE(dialog->detail_text(QStringLiteral("总相似度")), QStringLiteral("100.0%"));
        QCOMPARE(dialog->detail_text(QStringLiteral("文件夹")), QStringLiteral("包袋"));
    }

    void previews_fall_back_and_load_once_per_path() {
        // A second asset on c's image file: one task serves both.
        QVariantMap twin = records_[2];
        // The twin keeps asset 3's image path. It is added to records_ for the dialog and indexed
        // again for the search, since a result needs both.
        twin[QStringLiteral("id")] = 6;
        records_.append(twin);
        index_->index_records(records_);
        auto dialog = open();
        dialog->set_query_path(records_[0][QStringLiteral("image_path")].toString());
        dialog->threshold_slider->setValue(30);
        dialog->limit_combo->setCurrentIndex(3);
        dialog->search();
        QVERIFY(dialog->result_ids().contains(6));
        // Six cards share five paths: assets 3 and 6 both need c.png. Counting tasks instead of
        // cards shows that the shared file is loaded once.
        QCOMPARE(dialog->thumbnail_tasks_started(), 5);  // a, b's thumbnail, c, the copy, the JPEG
        wait_for_previews(*dialog);
        for (VisualResultCard* card : dialog->result_grid->cards()) {
            QVERIFY2(!card->preview_source().isNull(), qPrintable(QString::number(card->asset_id())));
        }
        // Asset 1's thumbnail does not exist: its card shows the image itself, not the 40 × 30 thumbnail.
        const auto card_of = [&](qint64 id) {
            // The cards are read from the grid on each call, so the same lambda also works after
            // the second search.
            for (VisualResultCard* card : dialog->result_grid->cards()) {
                if (card->asset_id() == id) return card;
            }
            // The cast gives both return statements the same type, which the lambda needs to
            // deduce its result.
            return static_cast<VisualResultCard*>(nullptr);
        };
        QCOMPARE(card_of(1)->preview_source().size(), QSize(160, 120));
        QCOMPARE(card_of(2)->preview_source().size(), QSize(40, 30));
        // The list icons also arrive later, so the first one is awaited.
        QTRY_VERIFY(!dialog->result_list->topLevelItem(0)->icon(0).isNull());

        // A file gone meanwhile: no preview and no icon; the rest comes from the cache.
        QFile::remove(records_[2][QStringLiteral("image_path")].toString());
        dialog->search();
        // The count stays at five: the remaining files are served from the cache, and the missing
        // one starts no task.
        QCOMPARE(dialog->thumbnail_tasks_started(), 5);
        QCOMPARE(card_of(3)->preview_text(), QStringLiteral("暂无可用预览"));
        for (int i = 0; i < dialog->result_list->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = dialog->result_list->topLevelItem(i);
            const qint64 id = row->data(0, Qt::UserRole).toLongLong();
            // Asset 6 loses its icon together with asset 3 because both point at the deleted file.
            QCOMPARE(row->icon(0).isNull(), id == 3 || id == 6);
        }
    }

    // A stored value is matched without regard to case, and one that is not known leads to the
    // grid.
    void stored_result_view_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("capitals") << "LIST"
                                  << "list";
        QTest::newRow("unknown") << "table"
                                 << "grid";
        QTest::newRow("grid") << "grid"
                              << "grid";
    }
    void stored_result_view() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // Declared before the dialog, so it is destroyed after it; the dialog holds only a
        // pointer.
        MemoryPreferences preferences;
        preferences.values.insert(QStringLiteral("visual_search_result_view"), stored);
        auto dialog = open(std::nullopt, {}, {}, &preferences);
        QCOMPARE(dialog->result_view(), shown);
        QCOMPARE(dialog->list_view_button->isChecked(), shown == QLatin1String("list"));
        QCOMPARE(dialog->grid_view_button->isChecked(), shown == QLatin1String("grid"));
        QCOMPARE(dialog->result_stack->currentWidget() == dialog->result_list, shown == QLatin1String("list"));
        // Opening the dialog does not write the setting back: LIST and table stay as they were
        // until the user picks a view.
        QCOMPARE(preferences.values.value(QStringLiteral("visual_search_result_view")), stored);
        // In the LIST row this button is already checked, and the click must still replace the
        // stored text with list.
        dialog->list_view_button->click();
        QCOMPARE(preferences.values.value(QStringLiteral("visual_search_result_view")), QStringLiteral("list"));
        dialog->grid_view_button->click();
        QCOMPARE(preferences.values.value(QStringLiteral("visual_search_result_view")), QStringLiteral("grid"));
    }

    void locate_closes_only_when_found_data() {
        QTest::addColumn<bool>("found");
        QTest::newRow("gone") << false;
        QTest::newRow("found") << true;
    }
    void locate_closes_only_when_found() {
        QFETCH(bool, found);
        QList<qint64> asked;
        VisualSearchCallbacks callbacks;
        // The returned flag decides whether the dialog closes. It is captured by reference along
        // with the id list, and both live longer than the dialog.
        callbacks.locate_library = [&](qint64 id) {
            asked << id;
            return found;
        };
        auto dialog = open(std::nullopt, {}, callbacks);
        dialog->set_query_path(records_[0][QStringLiteral("image_path")].toString());
        dialog->search();
        dialog->menu_choice = QStringLiteral("定位到资料库");
        // The menu acts on the selected result, which after a search with no earlier selection is
        // the first one, asset 1.
        dialog->show_result_menu(QPoint(10, 10));
        QCOMPARE(dialog->menu_entries,
                 (QStringList{"打开素材", "定位到资料库", "定位原图文件", "复制图片", "复制文件路径", "查看相似素材"}));
        QCOMPARE(asked, QList<qint64>{1});
        // With false the dialog stays open and is not accepted, so the user can go on with the
        // results; with true it closes as accepted.
        QCOMPARE(dialog->isVisible(), !found);
        QCOMPARE(dialog->result() == QDialog::Accepted, found);
    }

    void open_reveal_and_copy_from_a_result() {
        QList<qint64> opened, revealed;
        VisualSearchCallbacks callbacks;
        callbacks.open_preview = [&](qint64 id) { opened << id; };
        callbacks.reveal_file = [&](qint64 id) { revealed << id; };
        auto dialog = open(std::nullopt, {}, callbacks);
        // The query is asset 2's own file, so asset 2 comes first in the results and is the one
        // selected.
        dialog->set_query_path(records_[1][QStringLiteral("image_path")].toString());
        dialog->search();
        QTest::mouseDClick(dialog->result_grid->cards().first(), Qt::LeftButton);
        // The signal is emitted directly, so no row position is needed. Together with the card's
        // double click it gives two calls for asset 2.
        emit dialog->result_list->itemDoubleClicked(dialog->result_list->topLevelItem(0), 0);
        dialog->menu_choice = QStringLiteral("定位原图文件");
        dialog->show_result_menu({});
        QCOMPARE(opened, (QList<qint64>{2, 2}));
        QCOMPARE(revealed, QList<qint64>{2});

        dialog->menu_choice = QStringLiteral("复制文件路径");
        dialog->show_result_menu({});
        QCOMPARE(QApplication::clipboard()->text(), records_[1][QStringLiteral("image_path")].toString());
        dialog->menu_choice = QStringLiteral("复制图片");
        dialog->show_result_menu({});
        // The size shows that the original was copied: asset 2 also has a 40 × 30 thumbnail.
        QCOMPARE(QApplication::clipboard()->image().size(), QSize(160, 120));
        QFile::remove(records_[1][QStringLiteral("image_path")].toString());
        // menu_choice still names 复制图片, so this repeats the copy now that the file is gone.
        dialog->show_result_menu({});
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].text, QStringLiteral("原图不可用，无法复制。"));
    }

    void similar_to_a_vanished_file_changes_nothing() {
        auto dialog = open(1);
        dialog->_use_current();
        dialog->threshold_slider->setValue(30);
        dialog->search();
        const QList<qint64> ids = dialog->result_ids();
        dialog->select_result(3);
        // Deleted after the search, so the result is still listed and selected while its image can
        // no longer be opened.
        QFile::remove(records_[2][QStringLiteral("image_path")].toString());
        dialog->menu_choice = QStringLiteral("查看相似素材");
        dialog->show_result_menu({});
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].text, QStringLiteral("请选择有效的图片文件。"));
        // The failed attempt must leave query, current asset and results together as they were;
        // changing only one of them would mix two searches.
        QCOMPARE(dialog->query_path(), records_[0][QStringLiteral("image_path")].toString());
        QCOMPARE(dialog->current_asset_id(), std::optional<qint64>(1));
        QCOMPARE(dialog->result_ids(), ids);

        // From an existing file: it becomes the query and the current asset, and the search runs.
        dialog->select_result(2);
        // The same menu entry again, now on asset 2, whose file exists.
        dialog->show_result_menu({});
        QCOMPARE(dialog->current_asset_id(), std::optional<qint64>(2));
        QCOMPARE(dialog->result_ids().first(), 2);
        QCOMPARE(dialog->result_grid->cards().first()->badge_text(), QStringLiteral("当前素材"));
    }

    void declined_rebuild_does_nothing() {
        auto dialog = open();
        // Answering No and closing the box are both refusals. The second case has no button at
        // all, so the dialog must not take null for consent.
        dialog->answer = QMessageBox::No;
        dialog->rebuild_button->click();
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].title, QStringLiteral("重建全部索引"));
        QVERIFY(!dialog->index_running());
        // The five indexed entries are still there, so nothing was deleted ahead of the answer.
        QCOMPARE(index_->feature_count(), 5);
        dialog->answer = QMessageBox::NoButton;  // the box closed
        dialog->rebuild_button->click();
        QVERIFY(!dialog->index_running());
    }

    void accepted_rebuild_runs_to_the_end() {
        auto dialog = open();
        dialog->answer = QMessageBox::Yes;
        dialog->rebuild_button->click();
        QVERIFY(dialog->index_running());
        QVERIFY(!dialog->rebuild_button->isEnabled());
        QVERIFY(dialog->cancel_button->isEnabled());
        // A second start during a run must be refused with a message and must not replace the
        // first run.
        dialog->start_index(false, true);
        QCOMPARE(dialog->boxes.last().text, QStringLiteral("已有索引任务正在运行。"));
        // Waiting here also processes events, which lets the dialog take in the end of the run.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->index_running(), 20000);
        // A rebuild extracts all five again although no file has changed, hence 5 updated and 0
        // skipped.
        QVERIFY2(dialog->index_status->text().startsWith(
                     QStringLiteral("索引完成：新增/更新 5，跳过 0，失败 0\n已就绪 5/5")),
                 qPrintable(dialog->index_status->text()));
        QCOMPARE(dialog->index_progress->value(), 5);
        QVERIFY(dialog->rebuild_button->isEnabled());
        QVERIFY(!dialog->pause_button->isEnabled());
    }

    void pause_and_continue() {
        // Pausing before the start keeps the test free of races: five unchanged records might
        // otherwise be done before the button is clicked.
        index_->pause();  // the run waits at its first record until the dialog resumes it
        auto dialog = open();
        dialog->start_index(false, false);
        QVERIFY(dialog->pause_button->isEnabled());
        // The first click switches the dialog to its paused state and the second one continues,
        // after which the run can finish.
        dialog->pause_button->click();
        QCOMPARE(dialog->pause_button->text(), QStringLiteral("继续"));
        QCOMPARE(dialog->index_status->text(), QStringLiteral("索引已暂停"));
        dialog->pause_button->click();
        QCOMPARE(dialog->pause_button->text(), QStringLiteral("暂停"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->index_running(), 20000);
        // An ordinary run passes over unchanged records, so all five are skipped, unlike in the
        // rebuild.
        QVERIFY(dialog->index_status->text().startsWith(QStringLiteral("索引完成：新增/更新 0，跳过 5，失败 0")));
    }

    void escape_during_a_repair_run_cancels_it() {
        // Holds the run open so that it is certain to be active when Escape is pressed.
        index_->pause();
        auto dialog = open();
        QApplication::clipboard()->setImage(test::photo_like(40, 30, 8));
        dialog->paste_button->click();
        const QString pasted = dialog->temporary_query_files().value(0);
        QVERIFY(QFileInfo::exists(pasted));
        dialog->start_index(false, true);
        // The test keeps its own reference so that the signals object stays alive for the spies
        // while the dialog closes. The spies can be attached after the start because the paused
        // run does not complete in between.
        const std::shared_ptr<IndexSignals> run = dialog->index_task_signals();
        QVERIFY(run);
        QSignalSpy failed(run.get(), &IndexSignals::failed);
        QSignalSpy finished(run.get(), &IndexSignals::finished);
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        // Closing with Escape removes the pasted file even though an index run is still active.
        QVERIFY(!QFileInfo::exists(pasted));
        // Paused at a record it fails as cancelled; not begun yet it ends with a cancelled summary.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size() + finished.size(), 1, 10000);
        if (failed.isEmpty()) {
            QVERIFY(finished.first().first().value<IndexRunSummary>().cancelled);
        } else {
            QCOMPARE(failed.first().first().toString(), QStringLiteral("索引已取消"));
        }
        QVERIFY(!dialog->index_running());
    }

    void read_only_dialog_searches_but_does_not_index() {
        auto dialog = open(std::nullopt, {}, {}, nullptr, false);
        QVERIFY(!dialog->repair_button->isEnabled());
        QVERIFY(!dialog->rebuild_button->isEnabled());
        // Called directly because the buttons are disabled; the method has to refuse by itself and
        // say why in the status line.
        dialog->start_index(false, true);
        QCOMPARE(dialog->index_status->text(), QStringLiteral("只读模式：可使用已有索引搜索，不能修复或重建索引。"));
        QVERIFY(!dialog->index_running());
        dialog->set_query_path(records_[0][QStringLiteral("image_path")].toString());
        dialog->search();
        // Searching only needs the index that init filled, so it still works without write access.
        QVERIFY(!dialog->result_ids().isEmpty());
    }

    void search_error_keeps_the_results() {
        auto dialog = open();
        dialog->set_query_path(records_[0][QStringLiteral("image_path")].toString());
        dialog->search();
        const QList<qint64> ids = dialog->result_ids();
        QVERIFY(!ids.isEmpty());
        // The query file is replaced by something that is no picture after it was chosen.
        test::write_file(records_[0][QStringLiteral("image_path")].toString(), "broken");
        // The file was valid when it was chosen, so the failure comes up in the search itself and
        // not in set_query_path.
        dialog->search();
        QCOMPARE(dialog->boxes.size(), 1);
        QCOMPARE(dialog->boxes[0].title, QStringLiteral("搜索失败"));
        // The message gives the file name without its directory; what follows it is not compared.
        QVERIFY(dialog->boxes[0].text.startsWith(QStringLiteral("无法读取图片 a.png")));
        // A failed search keeps the earlier results on screen, so nothing may be cleared before
        // the query picture has been read.
        QCOMPARE(dialog->result_ids(), ids);
    }
};

QTEST_MAIN(TestVisualSearchDialog)
#include "tst_visual_search_dialog.moc"
