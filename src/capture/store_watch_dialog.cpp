/*
 * Shows a form for one shop record and turns its fields back into a record. The constructor builds
 * and fills the widgets, and from then on each change of the shop address runs
 * _sync_store_url_defaults, which adjusts platform and name. Saving runs _accept, which closes the
 * dialog only if the record from values() validates. No finished record is stored: values() reads
 * the widgets afresh on each call, so the caller asks for it after the dialog was accepted.
 */
#include "capture/store_watch_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "core/command_guard.h"

namespace qimu {

// Keeps its own copy of the shop, because values() starts from it. The fields are filled before
// the address signal is connected, so loading a shop does not trigger the sync halfway through.
StoreWatchDialog::StoreWatchDialog(const QList<std::pair<qint64, QString>>& folders,
                                   const std::optional<StoreWatch>& store, QWidget* parent)
    : QDialog(parent), store_(store) {
    setWindowTitle(store ? QStringLiteral("编辑店铺") : QStringLiteral("添加店铺"));
    setModal(true);
    setMinimumWidth(520);

    name_edit = new QLineEdit(this);
    platform_combo = new QComboBox(this);
    platform_combo->addItem(QStringLiteral("淘宝"), QStringLiteral("taobao"));
    platform_combo->addItem(QStringLiteral("天猫"), QStringLiteral("tmall"));
    store_url_edit = new QLineEdit(this);
    store_url_edit->setPlaceholderText(QStringLiteral("https://example.") + taobao_domain() + QLatin1Char('/'));
    listing_url_edit = new QLineEdit(this);
    listing_url_edit->setPlaceholderText(QStringLiteral("可选：商品列表或上新页面"));
    folder_combo = new QComboBox(this);
    // Carries an invalid QVariant, which values() reads as "no folder". It must stay at index 0,
    // the fallback used below for a missing folder.
    folder_combo->addItem(QStringLiteral("未分类"), QVariant());
    for (const auto& [id, path] : folders) folder_combo->addItem(path, id);
    tags_edit = new QLineEdit(this);
    tags_edit->setPlaceholderText(QStringLiteral("空格分隔，例如：春夏 通勤"));
    notes_edit = new QPlainTextEdit(this);
    notes_edit->setMaximumHeight(90);
    enabled_check = new QCheckBox(QStringLiteral("启用监控"), this);
    enabled_check->setChecked(true);
    baseline_check = new QCheckBox(QStringLiteral("首次扫描将当前商品作为基线"), this);
    baseline_check->setChecked(true);

    if (store) {
        name_edit->setText(store->store_name);
        // findData answers -1 for a platform the list does not have; the first entry is then
        // selected.
        const int platform_index = platform_combo->findData(store->platform);
        platform_combo->setCurrentIndex(platform_index >= 0 ? platform_index : 0);
        store_url_edit->setText(store->store_url);
        listing_url_edit->setText(store->listing_url);
        // A folder deleted since the shop was saved shows as uncategorised.
        const int folder_index =
            store->default_folder_id ? folder_combo->findData(QVariant::fromValue(*store->default_folder_id)) : 0;
        folder_combo->setCurrentIndex(folder_index >= 0 ? folder_index : 0);
        tags_edit->setText(store->default_tags.join(QLatin1Char(' ')));
        notes_edit->setPlainText(store->notes);
        enabled_check->setChecked(store->enabled);
        baseline_check->setChecked(store->baseline_on_first_scan);
    }

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("店铺名称"), name_edit);
    form->addRow(QStringLiteral("平台"), platform_combo);
    form->addRow(QStringLiteral("店铺首页 URL"), store_url_edit);
    form->addRow(QStringLiteral("商品列表/上新页 URL"), listing_url_edit);
    form->addRow(QStringLiteral("默认导入资料夹"), folder_combo);
    form->addRow(QStringLiteral("自动标签"), tags_edit);
    form->addRow(QStringLiteral("备注"), notes_edit);
    form->addRow(enabled_check);
    form->addRow(baseline_check);

    auto* hint = new QLabel(
        QStringLiteral("粘贴淘宝/天猫店铺网址后将自动识别平台和店铺；检查上新时请在浏览器中打开商品列表或上新页面。"),
        this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#747c86;"));

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* save = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    save->setDefault(true);
    // Goes through _accept rather than QDialog::accept, so that a record failing validation keeps
    // the dialog open.
    connect(save, &QPushButton::clicked, this, [this] { _accept(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addWidget(buttons);

    connect(store_url_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        run_guarded(this, QStringLiteral("识别店铺网址"), [this, text] { _sync_store_url_defaults(text); });
    });
    // Brings the platform into line with a loaded address. _auto_store_name is still empty here,
    // so a saved name counts as typed and stays, while a blank one is replaced by the host.
    _sync_store_url_defaults(store_url_edit->text());
}

// An address that is not recognised, such as one still being typed, changes nothing. Otherwise the
// name follows the address while it is still the proposed one: after host A was filled in, an
// address on host B changes it to B, but a name typed in between stays. Clearing the name lets it
// be filled again.
void StoreWatchDialog::_sync_store_url_defaults(const QString& raw_url) {
    const QString platform = store_platform_from_url(raw_url);
    const QString host = platform.isEmpty() ? QString() : normalized_store_host(raw_url);
    if (platform.isEmpty() || host.isEmpty()) return;
    const int index = platform_combo->findData(platform);
    if (index >= 0) platform_combo->setCurrentIndex(index);
    const QString name = name_edit->text().trimmed();
    // Only a name this dialog filled in itself follows the address; a typed one stays.
    if (name.isEmpty() || name == _auto_store_name) {
        name_edit->setText(host);
        // Remembered so that the next address change can tell this proposal from a typed name.
        _auto_store_name = host;
    }
}

StoreWatch StoreWatchDialog::values() const {
    // Starting from the edited shop preserves the fields that have no widget here; a new shop
    // starts from the defaults.
    StoreWatch store = store_ ? *store_ : StoreWatch();
    const QString raw_url = store_url_edit->text().trimmed();
    const QString platform = store_platform_from_url(raw_url);
    const QString normalized = normalized_store_url(raw_url);
    store.store_name = name_edit->text().trimmed();
    // The platform recognised from the address wins over the selected one; the selection counts
    // only when the address tells nothing.
    store.platform = platform.isEmpty() ? platform_combo->currentData().toString() : platform;
    store.adapter_type = store.platform;
    // An address that cannot be normalised is kept as typed, so validation and the user see the
    // actual input.
    store.store_url = normalized.isEmpty() ? raw_url : normalized;
    if (store.store_name.isEmpty() && !normalized.isEmpty()) store.store_name = normalized_store_host(normalized);
    store.listing_url = listing_url_edit->text().trimmed();
    const QVariant folder = folder_combo->currentData();
    store.default_folder_id = folder.isValid() ? std::optional<qint64>(folder.toLongLong()) : std::nullopt;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // Any run of whitespace separates tags, and empty parts are skipped, so leading or doubled
    // spaces create no blank tags. Repeated tags are kept.
    store.default_tags = tags_edit->text().split(whitespace, Qt::SkipEmptyParts);
    store.notes = notes_edit->toPlainText().trimmed();
    store.enabled = enabled_check->isChecked();
    store.baseline_on_first_scan = baseline_check->isChecked();
    return store;
}

void StoreWatchDialog::_accept() {
    run_guarded(this, QStringLiteral("保存店铺"), [this] {
        StoreWatch store = values();
        // Only validation errors are handled here; anything else leaves the lambda and reaches
        // run_guarded.
        try {
            store.validate();
        } catch (const StoreRadarValidationError& error) {
            if (warning_handler_) {
                warning_handler_(this, QStringLiteral("店铺信息无效"), error.message());
            } else {
                QMessageBox::warning(this, QStringLiteral("店铺信息无效"), error.message());
            }
            // Leaves the lambda before accept(), so the dialog stays open with its contents for
            // correction.
            return;
        }
        accept();
    });
}

}  // namespace qimu
