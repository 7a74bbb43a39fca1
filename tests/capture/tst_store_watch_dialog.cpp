/*
 * Drives the dialog for adding or editing a watched shop through its own fields, without a user.
 * Text set in the address field may change platform and name by signal; values() then builds the
 * StoreWatch, and _accept() either closes the dialog or reports a warning. Warnings go to a
 * handler that collects them, so a refusal can be compared as text. An edit starts from an
 * existing shop, and what the form does not show must come through unchanged.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "capture/store_watch_dialog.h"

using namespace qimu;

namespace {

// The folder box has an entry for no folder in front of these, so index 1 stands for id 3 and
// index 2 for id 8.
const QList<std::pair<qint64, QString>> FOLDERS = {{3, QStringLiteral("皮具/托特")}, {8, QStringLiteral("皮具/钱包")}};

struct Warnings {
    QStringList seen;
    // The returned handler keeps a pointer to this object, which must therefore still exist
    // whenever the dialog reports a warning.
    StoreWatchDialog::WarningHandler handler() {
        return [this](QWidget*, const QString& title, const QString& text) { seen.append(title + ": " + text); };
    }
};

}  // namespace

class TestStoreWatchDialog : public QObject {
    Q_OBJECT
private slots:
    void pasted_address_picks_platform_and_name() {
        StoreWatchDialog dialog(FOLDERS);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("添加店铺"));
        QCOMPARE(dialog.folder_combo->currentText(), QStringLiteral("未分类"));
        dialog.store_url_edit->setText(QStringLiteral("https://www.shop1.tmall.com/category.htm?spm=1"));
        QCOMPARE(dialog.platform_combo->currentData().toString(), QStringLiteral("tmall"));
        QCOMPARE(dialog.name_edit->text(), QStringLiteral("shop1.tmall.com"));
        // The name follows the address while it is still the one filled in.
        dialog.store_url_edit->setText(QStringLiteral("https://shop2.taobao.com/"));
        QCOMPARE(dialog.name_edit->text(), QStringLiteral("shop2.taobao.com"));
        QCOMPARE(dialog.platform_combo->currentData().toString(), QStringLiteral("taobao"));
        // From here on the name is the user's own and differs from the one filled in, so the next
        // address must leave it alone.
        dialog.name_edit->setText(QStringLiteral("我的店"));
        dialog.store_url_edit->setText(QStringLiteral("https://shop3.taobao.com/"));
        QCOMPARE(dialog.name_edit->text(), QStringLiteral("我的店"));

        // Index 1 is tmall, yet the result below is taobao: for an address that is recognised, the
        // address decides and not the box.
        dialog.platform_combo->setCurrentIndex(1);
        // Blanks separate the tags. Those at the ends and the double one in the middle must not
        // produce empty tags.
        dialog.tags_edit->setText(QStringLiteral(" 春夏  通勤 "));
        dialog.folder_combo->setCurrentIndex(2);
        const StoreWatch store = dialog.values();
        QCOMPARE(store.platform, QStringLiteral("taobao"));
        QCOMPARE(store.adapter_type, QStringLiteral("taobao"));
        QCOMPARE(store.store_url, QStringLiteral("https://shop3.taobao.com/"));
        QCOMPARE(store.default_tags, (QStringList{"春夏", "通勤"}));
        QCOMPARE(store.default_folder_id, std::optional<qint64>(8));
    }

    // For a host that belongs to no known platform nothing is filled in: the name stays empty, the
    // chosen platform stands, and the address loses only its outer blanks.
    void unrecognised_address_kept_as_typed() {
        StoreWatchDialog dialog(FOLDERS);
        dialog.platform_combo->setCurrentIndex(1);
        dialog.store_url_edit->setText(QStringLiteral("  https://brand.example/shop  "));
        QCOMPARE(dialog.name_edit->text(), QString());
        QCOMPARE(dialog.platform_combo->currentData().toString(), QStringLiteral("tmall"));
        dialog.name_edit->setText(QStringLiteral("品牌店"));
        Warnings warnings;
        dialog.set_warning_handler(warnings.handler());
        dialog._accept();
        // The empty list shows that _accept() had no complaint; the result code then shows that
        // the dialog really closed as accepted.
        QCOMPARE(warnings.seen, QStringList());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const StoreWatch store = dialog.values();
        QCOMPARE(store.store_url, QStringLiteral("https://brand.example/shop"));
        QCOMPARE(store.platform, QStringLiteral("tmall"));
    }

    // Each row leaves one field empty. The expected text is title and message joined by a colon,
    // as the collecting handler builds it.
    void refusals_keep_the_dialog_open_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty address") << "店"
                                       << ""
                                       << "店铺信息无效: 网址仅允许使用 http 或 https。";
        QTest::newRow("empty name") << ""
                                    << "https://brand.example/"
                                    << "店铺信息无效: 店铺名称不能为空。";
    }
    void refusals_keep_the_dialog_open() {
        QFETCH(QString, name);
        QFETCH(QString, url);
        QFETCH(QString, warning);
        StoreWatchDialog dialog(FOLDERS);
        Warnings warnings;
        dialog.set_warning_handler(warnings.handler());
        // The address goes in first because setting it can fill in the name; the row's name, even
        // an empty one, then has the last word.
        dialog.store_url_edit->setText(url);
        dialog.name_edit->setText(name);
        dialog._accept();
        QCOMPARE(warnings.seen, QStringList{warning});
        // Rejected is also the value a dialog starts with, so this shows that acceptance was never
        // reached.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // A name cleared by hand is no error when the address is recognised: values() falls back to
    // the host. The refusal of an empty name above uses an unknown host, where there is nothing to
    // fall back on.
    void empty_name_takes_the_host() {
        StoreWatchDialog dialog(FOLDERS);
        dialog.store_url_edit->setText(QStringLiteral("https://shop1.taobao.com/"));
        dialog.name_edit->clear();
        QCOMPARE(dialog.values().store_name, QStringLiteral("shop1.taobao.com"));
    }

    // The dialog must begin from the given shop and overwrite only what the form shows. A shop
    // built afresh from the fields would lose its id, counters and check times.
    void editing_keeps_what_is_not_shown() {
        StoreWatch store;
        store.platform = store.adapter_type = QStringLiteral("tmall");
        store.store_name = QStringLiteral("老店");
        store.store_url = QStringLiteral("https://shop7.tmall.com/");
        // No entry of FOLDERS has this id, so the box falls back to the entry for no folder and
        // values() gives nullopt, not 99.
        store.default_folder_id = 99;  // deleted since
        store.default_tags = {QStringLiteral("春夏")};
        store.notes = QStringLiteral("备注");
        store.baseline_initialized = true;
        store.product_count = 40;
        store.new_product_count = 3;
        store.last_checked_at = store.last_success_at = QStringLiteral("2024-06-01T00:00:00+00:00");
        store.enabled = false;

        StoreWatchDialog dialog(FOLDERS, store);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("编辑店铺"));
        QCOMPARE(dialog.name_edit->text(), QStringLiteral("老店"));
        QCOMPARE(dialog.platform_combo->currentData().toString(), QStringLiteral("tmall"));
        QCOMPARE(dialog.folder_combo->currentText(), QStringLiteral("未分类"));
        QCOMPARE(dialog.tags_edit->text(), QStringLiteral("春夏"));
        QVERIFY(!dialog.enabled_check->isChecked());
        // Outer blanks are cut from the notes when the values are read.
        dialog.notes_edit->setPlainText(QStringLiteral("  新备注 "));
        const StoreWatch edited = dialog.values();
        QCOMPARE(edited.store_id, store.store_id);
        QCOMPARE(edited.product_count, qint64(40));
        QCOMPARE(edited.new_product_count, qint64(3));
        QCOMPARE(edited.last_success_at, store.last_success_at);
        QCOMPARE(edited.created_at, store.created_at);
        QVERIFY(edited.baseline_initialized);
        QCOMPARE(edited.default_folder_id, std::nullopt);
        QCOMPARE(edited.notes, QStringLiteral("新备注"));
        QCOMPARE(edited.store_name, QStringLiteral("老店"));
    }
};

// Widgets need a QApplication, which this macro creates when the test is linked with Qt Widgets.
QTEST_MAIN(TestStoreWatchDialog)
#include "tst_store_watch_dialog.moc"
