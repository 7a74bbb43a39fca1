#include "backup/backup_ui.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "backup/backup_listing.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/shell_linux.h"
#include "platform/user_folders.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

// The package dialogs start in the backup folder; before the first backup made it, in the user's
// documents folder.
QString package_dialog_folder(const BackupPackageService& service) {
    return platform::dialog_start_folder(service.backup_root, platform::UserFolder::documents);
}

struct RetentionPreset {
    QString label;
    QString mode;
    int value;
};

const QList<RetentionPreset>& retention_presets() {
    static const QList<RetentionPreset> presets = {
        {QStringLiteral("最近 7 天"), QStringLiteral("days"), 7},
        {QStringLiteral("最近 30 个备份"), QStringLiteral("count"), 30},
        {QStringLiteral("用户自定义数量"), QStringLiteral("count"), 10},
    };
    return presets;
}
constexpr int CUSTOM_RETENTION = 2;

const QList<QPair<QString, QString>>& frequencies() {
    static const QList<QPair<QString, QString>> items = {
        {QStringLiteral("每天"), QStringLiteral("daily")},
        {QStringLiteral("每次启动后"), QStringLiteral("startup")},
        {QStringLiteral("每次正式版本更新前"), QStringLiteral("before_update")},
    };
    return items;
}

// The widest a text of the list is shown; longer ones are shortened in the middle.
constexpr int LIST_TEXT_WIDTH = 320;
// The columns whose texts come from a package (time or file name, version, type, integrity); the
// others hold counts and a size, which are never long.
constexpr std::array<int, 4> TEXT_COLUMNS = {0, 1, 8, 9};
// What a column takes beside its text: the item's margins, and the header's with its sort mark.
constexpr int ITEM_PADDING_PX = 12;
constexpr int HEADER_PADDING_PX = 24;
// The list at the dialog's smallest width, less its frame and a vertical scroll bar.
constexpr int SMALLEST_LIST_WIDTH_PX = 1120 - 60;

// The widest each text column may be shown so that all ten columns fit `width` px side by side:
// a column narrower than its fair share of what the others leave keeps its texts whole, the wider
// ones share the rest alike, and none is wider than LIST_TEXT_WIDTH.
QList<int> column_text_widths(const QTreeWidget* list, const QList<QStringList>& rows, int width) {
    const int columns = list->columnCount();
    QList<int> natural(columns, 0);
    for (int column = 0; column < columns; ++column) {
        natural[column] = list->header()->fontMetrics().horizontalAdvance(list->headerItem()->text(column)) +
                          HEADER_PADDING_PX - ITEM_PADDING_PX;
    }
    for (const QStringList& row : rows) {
        for (int column = 0; column < columns && column < row.size(); ++column)
            natural[column] = std::max(natural[column], list->fontMetrics().horizontalAdvance(row[column]));
    }
    int left = width - columns * ITEM_PADDING_PX;
    for (int column = 0; column < columns; ++column) {
        if (std::find(TEXT_COLUMNS.begin(), TEXT_COLUMNS.end(), column) == TEXT_COLUMNS.end()) left -= natural[column];
    }
    std::vector<int> by_width(TEXT_COLUMNS.begin(), TEXT_COLUMNS.end());
    std::sort(by_width.begin(), by_width.end(), [&](int a, int b) { return natural[a] < natural[b]; });
    QList<int> widest(columns, LIST_TEXT_WIDTH);
    for (std::size_t i = 0; i < by_width.size(); ++i) {
        const int share = std::max(40, left / int(by_width.size() - i));
        const int column = by_width[i];
        // Only a text wider than its room is shortened; one that fits stays whole.
        widest[column] = natural[column] <= share ? LIST_TEXT_WIDTH : std::min(share, LIST_TEXT_WIDTH);
        left -= std::min(natural[column], widest[column]);
    }
    return widest;
}

const QString PACKAGE_FILTER = QStringLiteral("栖木完整资料库 (*") + BACKUP_SUFFIX + QLatin1Char(')');

QString setting_text(const Json& values, const char* key) {
    return values.contains(key) && values[key].is_string() ? from_std(values[key].get<std::string>()) : QString();
}

std::optional<qint64> setting_number(const Json& values, const char* key) {
    if (!values.contains(key)) return std::nullopt;
    const Json& value = values[key];
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) return static_cast<qint64>(value.get<double>());
    return std::nullopt;
}

bool setting_truth(const Json& values, const char* key) {
    if (!values.contains(key)) return false;
    const Json& value = values[key];
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return false;
}

// A status this build does not know (a manifest without one, or one a later build wrote) is said
// to be unknown in the dialog's words, with what the manifest holds beside it.
QString integrity_text(const QString& status) {
    if (status == QStringLiteral("ok")) return QStringLiteral("清单正常");
    if (status == QStringLiteral("damaged")) return QStringLiteral("损坏");
    if (status == QStringLiteral("source-damaged-preserved")) return status;
    if (status.isEmpty() || status == QStringLiteral("unknown")) return QStringLiteral("未知");
    return QStringLiteral("未知（%1）").arg(visible_text(status));
}

qint64 count_of(const QList<QPair<QString, qint64>>& counts, const QString& key) {
    for (const auto& [name, value] : counts) {
        if (name == key) return value;
    }
    return 0;
}

}  // namespace

// A check running for the dialog. Its worker reaches the dialog only through `dialog`, under the
// mutex, which the dialog clears as it leaves the check behind: a post to a dialog that goes
// afterwards is dropped with it.
struct BackupRestoreDialog::Check {
    std::mutex mutex;
    BackupRestoreDialog* dialog = nullptr;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

BackupDialogHooks BackupDialogHooks::defaults() {
    BackupDialogHooks hooks;
    hooks.ask = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                   QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
        QMessageBox box(icon, title, text, buttons, parent);
        box.setDefaultButton(default_button);
        box.exec();
        return box.standardButton(box.clickedButton());
    };
    hooks.show = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
        box.exec();
    };
    hooks.open_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, start, filter);
    };
    hooks.save_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, start, filter);
    };
    hooks.open_folder = [](const QString& folder) { return platform::make_shell()->open_path(folder); };
    return hooks;
}

BackupRestoreDialog::BackupRestoreDialog(BackupPackageService* service, std::function<void()> close_connections,
                                         QWidget* parent, BackupDialogHooks hooks)
    : QDialog(parent), service_(service), close_connections_(std::move(close_connections)), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("备份与恢复"));
    setMinimumSize(1120, 620);
    auto* layout = new QVBoxLayout(this);

    auto* explanation = new QLabel(QStringLiteral("完整备份包含四个业务数据库、已引用素材与附件、文件库文件、版单、AI "
                                                  "PPT 项目、AI 图片会话、浏览器采集配置和界面设置。"),
                                   this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* form = new QFormLayout();
    enabled_check = new QCheckBox(QStringLiteral("启用自动备份"), this);
    form->addRow(QStringLiteral("自动备份"), enabled_check);
    frequency_combo = new QComboBox(this);
    for (const auto& [label, value] : frequencies()) frequency_combo->addItem(label, value);
    form->addRow(QStringLiteral("频率"), frequency_combo);
    auto* retention_row = new QHBoxLayout();
    retention_combo = new QComboBox(this);
    for (const RetentionPreset& preset : retention_presets()) {
        retention_combo->addItem(preset.label, QVariantList{preset.mode, preset.value});
    }
    retention_spin = new QSpinBox(this);
    retention_spin->setRange(1, 999);
    retention_spin->setSuffix(QStringLiteral(" 个"));
    retention_row->addWidget(retention_combo);
    retention_row->addWidget(retention_spin);
    retention_row->addStretch(1);
    form->addRow(QStringLiteral("保留规则"), retention_row);
    layout->addLayout(form);

    backup_list = new QTreeWidget(this);
    backup_list->setRootIsDecorated(false);
    backup_list->setAlternatingRowColors(true);
    backup_list->setSelectionMode(QAbstractItemView::SingleSelection);
    backup_list->setHeaderLabels({QStringLiteral("备份时间"), QStringLiteral("版本"), QStringLiteral("素材"),
                                  QStringLiteral("灵感板"), QStringLiteral("板卡片"), QStringLiteral("文件库"),
                                  QStringLiteral("工作流"), QStringLiteral("大小"), QStringLiteral("类型"),
                                  QStringLiteral("完整性")});
    // Every column as wide as what it shows: the counts are narrow, so the type with its
    // "（其他资料库）" mark and the time fit the dialog's width unshortened.
    backup_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(backup_list, 1);

    status_label = new QLabel(this);
    status_label->setWordWrap(true);
    layout->addWidget(status_label);

    auto* buttons = new QHBoxLayout();
    auto button = [&](const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    backup_button = button(QStringLiteral("立即备份"));
    restore_button = button(QStringLiteral("恢复此备份"));
    open_folder_button = button(QStringLiteral("打开备份位置"));
    delete_button = button(QStringLiteral("删除选中备份"));
    verify_button = button(QStringLiteral("验证完整性"));
    export_button = button(QStringLiteral("导出完整资料库"));
    import_button = button(QStringLiteral("从完整资料库导入"));
    buttons->addStretch(1);
    close_button = button(QStringLiteral("关闭"));
    layout->addLayout(buttons);

    connect(enabled_check, &QCheckBox::toggled, this, [this] { _save_settings(); });
    connect(frequency_combo, &QComboBox::currentIndexChanged, this, [this] { _save_settings(); });
    connect(retention_combo, &QComboBox::currentIndexChanged, this, [this](int index) { _retention_changed(index); });
    connect(retention_spin, &QSpinBox::valueChanged, this, [this] { _save_settings(); });
    connect(backup_list, &QTreeWidget::itemSelectionChanged, this, [this] { _sync_buttons(); });
    connect(backup_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item) backup_list->setCurrentItem(item);
        _verify_selected();
    });
    connect(backup_button, &QPushButton::clicked, this, [this] { _backup_now(); });
    connect(restore_button, &QPushButton::clicked, this, [this] { _restore_selected(); });
    connect(open_folder_button, &QPushButton::clicked, this, [this] { _open_backup_folder(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { _delete_selected(); });
    connect(verify_button, &QPushButton::clicked, this, [this] { _verify_selected(); });
    connect(export_button, &QPushButton::clicked, this, [this] { _export_package(); });
    connect(import_button, &QPushButton::clicked, this, [this] { _import_package(); });
    connect(close_button, &QPushButton::clicked, this, [this] {
        if (!busy()) {
            accept();
        } else {
            _leave_check();
        }
    });

    _load_settings();
    // Nothing is selected until the list is read: the actions on a package wait for it.
    _sync_buttons();
    // A reading of the folder already under way (the dialog opened again) is good enough.
    _request_list(false);
}

BackupRestoreDialog::~BackupRestoreDialog() {
    // A check still running for the dialog (its window went first) goes on without it.
    if (check_) {
        const std::lock_guard lock(check_->mutex);
        check_->dialog = nullptr;
        *check_->stop = true;
    }
    if (worker_.joinable()) worker_.join();
    // A package of a million members takes its time to be read; closing does not wait for it.
    if (list_ticket_ != 0) backup_listing::withdraw(list_ticket_);
}

QString BackupRestoreDialog::_format_size(qint64 size) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(size);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(size) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// ----- settings -------------------------------------------------------------------------------------

void BackupRestoreDialog::_load_settings() {
    const QSignalBlocker b1(enabled_check), b2(frequency_combo), b3(retention_combo), b4(retention_spin);
    const Json values = service_->settings.snapshot();
    enabled_check->setChecked(setting_truth(values, "automatic_enabled"));
    const int frequency = frequency_combo->findData(setting_text(values, "frequency"));
    frequency_combo->setCurrentIndex(std::max(frequency, 0));
    const QString mode = setting_text(values, "retention_mode");
    const std::optional<qint64> value = setting_number(values, "retention_value");
    int rule = CUSTOM_RETENTION;
    if (mode == QStringLiteral("days") && value == 7) rule = 0;
    if (mode == QStringLiteral("count") && value == 30) rule = 1;
    retention_combo->setCurrentIndex(rule);
    retention_spin->setValue(int(std::clamp<qint64>(value.value_or(retention_presets()[rule].value), 1, 999)));
    retention_spin->setEnabled(rule == CUSTOM_RETENTION);
}

void BackupRestoreDialog::_retention_changed(int index) {
    retention_spin->setEnabled(index == CUSTOM_RETENTION);
    if (index != CUSTOM_RETENTION && index >= 0) {
        const QSignalBlocker blocker(retention_spin);
        retention_spin->setValue(retention_presets()[index].value);
    }
    _save_settings();
}

void BackupRestoreDialog::_save_settings() {
    const int rule = std::max(retention_combo->currentIndex(), 0);
    try {
        // One step against the start-up backup recording its run on its worker.
        service_->settings.update([&](Json& values) {
            values["automatic_enabled"] = enabled_check->isChecked();
            values["frequency"] = to_std(frequency_combo->currentData().toString());
            values["retention_mode"] = to_std(retention_presets()[rule].mode);
            values["retention_value"] =
                rule == CUSTOM_RETENTION ? retention_spin->value() : retention_presets()[rule].value;
        });
    } catch (const std::exception&) {
        status_label->setText(QStringLiteral("无法保存备份设置：") + error_message(std::current_exception()));
    }
}

// ----- list and buttons ----------------------------------------------------------------------------

QString BackupRestoreDialog::selected_path() const {
    const QList<QTreeWidgetItem*> items = backup_list->selectedItems();
    return items.isEmpty() ? QString() : items.first()->data(0, Qt::UserRole).toString();
}

void BackupRestoreDialog::refresh() { _request_list(true); }

void BackupRestoreDialog::_request_list(bool fresh) {
    // Every package's manifest is read: a folder of large packages, or of packages padded on
    // purpose, must not freeze the dialog.
    if (list_ticket_ != 0) backup_listing::withdraw(list_ticket_);
    // Called under the listing's lock, which `withdraw` takes as the dialog goes: the dialog is
    // there while this posts, and Qt drops the call when it goes before it is delivered.
    list_ticket_ = backup_listing::request(
        service_->data_root, service_->app_version, service_->backup_root, fresh,
        [this](quint64 ticket, const QList<BackupSummary>& summaries) {
            QMetaObject::invokeMethod(
                this, [this, ticket, summaries] { _fill_list(ticket, summaries); }, Qt::QueuedConnection);
        },
        hooks_.listing);
}

void BackupRestoreDialog::_fill_list(quint64 ticket, const QList<BackupSummary>& summaries) {
    if (ticket != list_ticket_) return;  // a newer list is on its way
    list_ticket_ = 0;
    const QString selected = selected_path();
    backup_list->clear();
    QTreeWidgetItem* keep = nullptr;
    // What each package shows, whole; then shortened where the columns would not all fit.
    QList<QStringList> rows;
    for (const BackupSummary& summary : summaries) {
        QStringList columns;
        // What a manifest says is shown as any name from a package is.
        columns << visible_text(QString(summary.created_at).replace(QLatin1Char('T'), QLatin1Char(' ')))
                << visible_text(summary.app_version);
        for (const auto& label : COUNT_LABELS()) columns << QString::number(summary.counts.value(label.first, 0));
        // A package of another library sharing the folder: its retention, not this one's, keeps it.
        const bool other_library = !summary.source_data_dir.isEmpty() && !summary.this_library;
        columns << _format_size(summary.size_bytes)
                << visible_text(other_library ? summary.backup_type + QStringLiteral("（其他资料库）")
                                              : summary.backup_type)
                << integrity_text(summary.integrity_status);
        // Retention takes only packages known to be this library's, so a damaged one stays until
        // the user deletes it.
        const bool damaged = summary.integrity_status == QStringLiteral("damaged");
        if (damaged) columns.last() += QStringLiteral("，需手动删除");
        // A damaged package has no time to show: its file name tells one from another.
        if (damaged && columns.first().isEmpty()) columns.first() = visible_text(QFileInfo(summary.path).fileName());
        rows << columns;
    }
    const QList<int> widest =
        column_text_widths(backup_list, rows, std::max(backup_list->viewport()->width(), SMALLEST_LIST_WIDTH_PX));
    for (qsizetype index = 0; index < summaries.size(); ++index) {
        const BackupSummary& summary = summaries[index];
        QStringList& columns = rows[index];
        const bool other_library = !summary.source_data_dir.isEmpty() && !summary.this_library;
        const bool damaged = summary.integrity_status == QStringLiteral("damaged");
        // A long name or text of a package is shortened in its column, so that every column stays
        // on the screen, 完整性 last, and shown whole in the tooltip.
        QStringList whole(columns.size());
        for (qsizetype column = 0; column < columns.size(); ++column) {
            QString& text = columns[column];
            const QString elided =
                backup_list->fontMetrics().elidedText(text, Qt::ElideMiddle, widest.value(column, LIST_TEXT_WIDTH));
            const qsizetype cut = elided.indexOf(QChar(0x2026));
            if (elided == text || cut < 0) continue;
            // Cut where the font's eliding cut, but never inside a mark.
            whole[column] = std::exchange(text, shortened_visible_text(text, cut, elided.size() - cut - 1));
        }
        auto* item = new QTreeWidgetItem(backup_list, columns);
        item->setData(0, Qt::UserRole, summary.path);
        QString tip;
        if (other_library) tip = QStringLiteral("来自另一个资料库：") + visible_text(summary.source_data_dir);
        if (damaged) {
            tip = QStringLiteral(
                "此备份包已损坏，无法读出它属于哪个资料库，自动清理不会删除它；"
                "确认不再需要后请选中它并点击“删除选中备份”。");
        }
        for (int column = 0; column < columns.size(); ++column) {
            const QString text = whole[column].isEmpty() ? tip
                                 : tip.isEmpty()         ? whole[column]
                                                         : whole[column] + QLatin1Char('\n') + tip;
            if (!text.isEmpty()) item->setToolTip(column, text);
        }
        if (summary.path == selected) keep = item;
    }
    if (keep) keep->setSelected(true);
    _sync_buttons();
    emit list_refreshed();
}

void BackupRestoreDialog::_sync_buttons() {
    if (busy() || rollback_incomplete_) return;
    const bool selected = !backup_list->selectedItems().isEmpty();
    restore_button->setEnabled(selected);
    delete_button->setEnabled(selected);
    verify_button->setEnabled(selected);
    open_folder_button->setEnabled(QFileInfo(service_->backup_root).isDir());
}

void BackupRestoreDialog::_set_controls_enabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{enabled_check, frequency_combo, retention_combo, backup_list,
                                                      backup_button, restore_button, open_folder_button, delete_button,
                                                      verify_button, export_button, import_button, close_button}) {
        w->setEnabled(enabled);
    }
    // A half-swapped data root takes no further backup, restore or settings change: only closing.
    if (enabled && rollback_incomplete_) {
        _set_controls_enabled(false);
        close_button->setEnabled(true);
        return;
    }
    if (enabled) {
        retention_spin->setEnabled(retention_combo->currentIndex() == CUSTOM_RETENTION);
        _sync_buttons();
    } else {
        retention_spin->setEnabled(false);
    }
}

// ----- running actions -----------------------------------------------------------------------------

void BackupRestoreDialog::_begin_action(const QString& label) {
    status_label->setText(label);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    _set_controls_enabled(false);
}

void BackupRestoreDialog::_end_action() {
    emit work_ended();
    QApplication::restoreOverrideCursor();
    _set_controls_enabled(true);
}

void BackupRestoreDialog::_run(const QString& label, std::function<Continuation()> work, Continuation on_failure) {
    if (busy()) return;
    _begin_action(label);
    worker_ = std::thread([this, label, work = std::move(work), on_failure = std::move(on_failure)]() mutable {
        Continuation continuation;
        QString error;
        try {
            continuation = work();
        } catch (const BackupError& failure) {
            error = failure.message();
            logger().warning(QStringLiteral("Backup action failed (%1): %2").arg(label, error));
        } catch (...) {
            error = error_message(std::current_exception());
            logger().critical(QStringLiteral("Backup action failed (%1): %2").arg(label, error));
        }
        // A restore holds the plan of its package, which at the member bound is large.
        work = {};
        backup_listing::give_memory_back();
        // The dialog waits for this thread before it goes, so it is still there.
        QMetaObject::invokeMethod(
            this, [this, continuation, error, on_failure] { _finish_run(continuation, error, on_failure); },
            Qt::QueuedConnection);
    });
}

void BackupRestoreDialog::_check(const QString& label, CheckWork work) {
    if (busy()) return;
    _begin_action(label);
    // A check only reads the package: the user may leave it at any time.
    close_button->setEnabled(true);
    auto check = std::make_shared<Check>();
    check->dialog = this;
    check_ = check;
    // Plain values: the dialog and its service may be gone long before the check ends (opening a
    // package at the member bound cannot be stopped half-way).
    const QString data_root = service_->data_root;
    const QString app_version = service_->app_version;
    const QString backup_root = service_->backup_root;
    const int threads = service_->threads;
    BackupProgress relay = [check, hook = hooks_.checking](const QString& message, qint64 current, qint64 total) {
        if (hook) hook(message);
        const std::lock_guard lock(check->mutex);
        BackupRestoreDialog* dialog = check->dialog;
        if (!dialog) return;
        // Told on the GUI thread by the dialog, so that nothing of a check left behind reaches the
        // window's status bar after the dialog ended it.
        QMetaObject::invokeMethod(
            dialog,
            [dialog, check, message, current, total] {
                if (dialog->check_ == check && dialog->service_->progress())
                    dialog->service_->progress()(message, current, total);
            },
            Qt::QueuedConnection);
    };
    backup_listing::leave_behind(
        check->stop, [check, label, work = std::move(work), relay, data_root, app_version, backup_root, threads] {
            Continuation continuation;
            QString error;
            try {
                // A reading of the backup folder holds what opening its packages takes, hundreds
                // of megabytes for one at the member bound: the check begins after it, not beside it.
                while (backup_listing::reading(data_root, backup_root) && !*check->stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (*check->stop) return;
                BackupPackageService own(data_root, app_version, backup_root, relay);
                own.threads = threads;
                continuation = work(own, check->stop.get());
            } catch (const BackupError& failure) {
                error = failure.message();
                if (!*check->stop) logger().warning(QStringLiteral("Backup check failed (%1): %2").arg(label, error));
            } catch (...) {
                error = error_message(std::current_exception());
                logger().critical(QStringLiteral("Backup check failed (%1): %2").arg(label, error));
            }
            const std::lock_guard lock(check->mutex);
            BackupRestoreDialog* dialog = check->dialog;
            if (!dialog) return;
            QMetaObject::invokeMethod(
                dialog,
                [dialog, check, continuation = std::move(continuation), error]() mutable {
                    dialog->_finish_check(check, std::move(continuation), error);
                },
                Qt::QueuedConnection);
        });
}

void BackupRestoreDialog::_finish_run(const Continuation& continuation, const QString& error,
                                      const Continuation& on_failure) {
    if (worker_.joinable()) worker_.join();
    _end_action();
    if (!error.isEmpty()) {
        if (on_failure) on_failure();
        status_label->setText(error);
        hooks_.show(this, QMessageBox::Critical, QStringLiteral("备份与恢复失败"), error);
    } else if (continuation) {
        continuation();
    }
    if (!busy()) emit action_finished();
}

void BackupRestoreDialog::_finish_check(const std::shared_ptr<Check>& check, Continuation continuation,
                                        const QString& error) {
    if (check != check_) return;  // left behind
    check_.reset();
    _end_action();
    if (!error.isEmpty()) {
        status_label->setText(error);
        hooks_.show(this, QMessageBox::Critical, QStringLiteral("备份与恢复失败"), error);
    } else if (continuation) {
        continuation();
    }
    // The plan of a restore the user declined goes now, with the memory it took.
    const bool held = bool(continuation);
    continuation = {};
    if (held && !busy()) backup_listing::give_memory_back();
    if (!busy()) emit action_finished();
}

bool BackupRestoreDialog::_leave_check() {
    if (!check_) return false;
    {
        const std::lock_guard lock(check_->mutex);
        check_->dialog = nullptr;
    }
    *check_->stop = true;
    check_.reset();
    // Whatever the check would have found is not shown.
    _end_action();
    emit action_finished();
    QDialog::reject();
    return true;
}

void BackupRestoreDialog::reject() {
    // A restore must not be left half-way: the dialog stays until its action ends. A check is
    // left behind and the dialog closes at once.
    if (_leave_check()) return;
    if (!busy()) QDialog::reject();
}

void BackupRestoreDialog::closeEvent(QCloseEvent* event) {
    // Closing goes through `reject`, which leaves a check behind; a restore keeps the dialog.
    if (busy() && !check_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ----- actions -------------------------------------------------------------------------------------

void BackupRestoreDialog::_backup_now() {
    _run(QStringLiteral("正在创建完整备份…"), [this]() -> Continuation {
        const QString path = service_->create_backup();
        service_->apply_retention();
        return [this, path] {
            status_label->setText(QStringLiteral("备份完成：") + path);
            refresh();
        };
    });
}

void BackupRestoreDialog::_verify_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) return;
    _check(QStringLiteral("正在逐文件验证 SHA256 和数据库完整性…"),
           [this, path](const BackupPackageService& service, const std::atomic<bool>* stop) -> Continuation {
               // The manifest the check hands back goes here, on the worker, with its memory.
               service.verify_backup(path, stop);
               return [this, path] {
                   status_label->setText(QStringLiteral("验证通过：") + visible_text(QFileInfo(path).fileName()));
                   hooks_.show(this, QMessageBox::Information, QStringLiteral("完整性验证通过"),
                               QStringLiteral("文件清单、大小和 SHA256 均匹配。"));
               };
           });
}

void BackupRestoreDialog::_restore_selected() {
    const QString path = selected_path();
    if (!path.isEmpty()) _restore_path(path);
}

void BackupRestoreDialog::_import_package() {
    const QString path =
        hooks_.open_file(this, QStringLiteral("从完整资料库导入"), package_dialog_folder(*service_), PACKAGE_FILTER);
    if (!path.isEmpty()) _restore_path(path);
}

void BackupRestoreDialog::_export_package() {
    const QString path = hooks_.save_file(
        this, QStringLiteral("导出完整资料库"),
        QDir(package_dialog_folder(*service_)).filePath(QStringLiteral("栖木-完整资料库") + BACKUP_SUFFIX),
        PACKAGE_FILTER);
    if (path.isEmpty()) return;
    _run(QStringLiteral("正在导出完整资料库…"), [this, path]() -> Continuation {
        const QString written = service_->create_backup(QStringLiteral("export"), path);
        return [this, written] {
            status_label->setText(QStringLiteral("完整资料库已导出：") + written);
            hooks_.show(this, QMessageBox::Information, QStringLiteral("导出完成"), written);
        };
    });
}

void BackupRestoreDialog::_delete_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) return;
    const auto answer = hooks_.ask(this, QMessageBox::Question, QStringLiteral("删除备份"),
                                   QStringLiteral("确认删除备份？\n") + visible_text(QFileInfo(path).fileName()),
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _run(QStringLiteral("正在删除选中备份…"), [this, path]() -> Continuation {
        service_->delete_backup(path);
        return [this] {
            status_label->setText(QStringLiteral("备份已删除。"));
            refresh();
        };
    });
}

void BackupRestoreDialog::_open_backup_folder() {
    QDir().mkpath(service_->backup_root);
    if (!hooks_.open_folder(service_->backup_root)) {
        status_label->setText(QStringLiteral("无法打开备份位置：") + service_->backup_root);
    }
    _sync_buttons();
}

void BackupRestoreDialog::_restore_path(const QString& path) {
    _check(QStringLiteral("正在验证备份并生成恢复对比…"),
           [this, path](const BackupPackageService& service, const std::atomic<bool>* stop) -> Continuation {
               auto plan = std::make_shared<RestorePlan>(service.prepare_restore(path, stop));
               return [this, path, plan] { _confirm_restore(path, plan); };
           });
}

void BackupRestoreDialog::_confirm_restore(const QString& path, std::shared_ptr<RestorePlan> plan) {
    QStringList lines;
    for (const auto& [key, label] : COUNT_LABELS()) {
        lines << QStringLiteral("%1：%2 → %3")
                     .arg(label)
                     .arg(count_of(plan->before_counts, key))
                     .arg(count_of(plan->after_counts, key));
    }
    // A package that holds the document folders replaces them whole, work made since included;
    // one of an earlier build leaves them alone.
    QStringList documents;
    for (const QString& folder : backup_service::_covered_documents(plan->manifest))
        documents << document_folder_label(folder);
    const QString replaced =
        documents.isEmpty()
            ? QStringLiteral("恢复会替换四个业务数据库和备份范围内的资料文件。")
            : QStringLiteral("恢复会替换四个业务数据库和备份范围内的资料文件，并以备份中的内容整体替换%1。")
                  .arg(documents.join(QStringLiteral("、")));
    const QString first =
        replaced + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n是否继续？");
    if (hooks_.ask(this, QMessageBox::Warning, QStringLiteral("恢复完整资料库"), first,
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    if (hooks_.ask(this, QMessageBox::Warning, QStringLiteral("二次确认"),
                   QStringLiteral("恢复前将自动创建“恢复前备份”。恢复期间请勿关闭栖木。\n\n确认立即恢复？"),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    // Quieting the program touches its widgets and stores: it runs on the GUI thread while the
    // worker waits.
    std::function<void()> quiet;
    // Set once the program was asked to go quiet: a failure afterwards lets it run again.
    auto quieted = std::make_shared<std::atomic<bool>>(false);
    if (close_connections_) {
        quiet = [this, quieted] {
            QString error;
            QMetaObject::invokeMethod(
                this,
                [this, &error, quieted] {
                    quieted->store(true);
                    try {
                        close_connections_();
                    } catch (...) {
                        error = error_message(std::current_exception());
                    }
                },
                Qt::BlockingQueuedConnection);
            if (!error.isEmpty()) throw RestoreError(error);
        };
    }
    // The plan itself, not a copy: at the member bound its manifest is large.
    auto kept_plan = std::move(plan);
    // Filled on the worker when the restore could not put everything back.
    auto unfinished = std::make_shared<std::optional<RestoreRollbackIncompleteError>>();
    _run(
        QStringLiteral("正在创建恢复前备份并原子替换资料…"),
        [this, path, quiet, kept_plan, unfinished]() -> Continuation {
            RestoreOutcome outcome;
            try {
                outcome = service_->restore_backup(path, quiet, kept_plan.get());
            } catch (const RestoreRollbackIncompleteError& failure) {
                unfinished->emplace(failure);
                throw;
            }
            return [this, outcome] {
                status_label->setText(QStringLiteral("恢复完成；恢复前备份：") + outcome.pre_restore_path);
                restored_pre_restore_path_ = outcome.pre_restore_path;
                // The program lets go of the replaced library before the message waits for the user.
                emit restore_completed(outcome.pre_restore_path);
                hooks_.show(this, QMessageBox::Information, QStringLiteral("恢复完成"),
                            QStringLiteral("恢复后完整性检查通过。栖木将安全重启，以重新打开全部数据库连接。"));
                refresh();
                accept();
            };
        },
        [this, quieted, unfinished] {
            // The pre-restore package of the failed attempt stays in the folder: it is listed.
            refresh();
            if (*unfinished) {
                unfinished_swap_hold_ = (*unfinished)->swap_hold;
                rollback_incomplete_ = true;
                _set_controls_enabled(true);
                emit restore_rollback_incomplete((*unfinished)->previous_data);
            } else if (quieted->load()) {
                emit restore_failed_after_quieting();
            }
        });
}

}  // namespace qimu
