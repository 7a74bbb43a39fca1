/*
 * Lets the user change chosen metadata fields and the folder of several assets at once, through a
 * strict preview, confirm and commit sequence. The checked inputs are gathered into a change map,
 * the service turns that into a preview, and only this stored preview can be committed; editing an
 * input discards it. The commit runs on a worker thread while a nested event loop keeps the
 * progress window alive, and its errors are carried back to the calling thread. A second path
 * lists past batches and undoes the newest, asking first about assets changed since. Questions and
 * notices go through one replaceable prompt handler, and service errors of type
 * BatchOperationError end up there as warnings, except when the history is read.
 */
#include "library/batch_metadata_dialog.h"

#include <exception>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/command_guard.h"
#include "core/dialog_fit.h"

namespace qimu {

namespace {

const QString TITLE = QStringLiteral("批量修改元数据");
const QString INVALIDATED = QStringLiteral("修改内容已变化，请重新预览");
// Caps how many assets the suggestions box lists. Later ones are dropped without a closing count,
// unlike the drift list below, which says how many it left out.
constexpr int FILENAME_PREVIEW_LIMIT = 20;
constexpr int DRIFT_LIST_LIMIT = 20;

// The prompt handler a new dialog starts with. Button texts can only be replaced once the box has
// created its standard buttons, and an entry for a button that is not in the box is skipped.
QMessageBox::StandardButton show_message_box(QWidget* parent, const BatchMetadataDialog::Prompt& prompt) {
    QMessageBox box(prompt.icon, prompt.title, prompt.text, prompt.buttons, parent);
    if (!prompt.informative_text.isEmpty()) box.setInformativeText(prompt.informative_text);
    if (prompt.default_button != QMessageBox::NoButton) box.setDefaultButton(prompt.default_button);
    for (auto it = prompt.button_texts.begin(); it != prompt.button_texts.end(); ++it) {
        if (QAbstractButton* button = box.button(it.key())) button->setText(it.value());
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// A status with no translation here is shown as stored, so a new one stays visible in the history.
QString status_text(const QString& status) {
    if (status == QLatin1String("committed")) return QStringLiteral("已提交");
    if (status == QLatin1String("undone")) return QStringLiteral("已撤销");
    if (status == QLatin1String("running")) return QStringLiteral("进行中");
    return status;
}

// An empty list gives an empty object, shown as {}. If a key occurs twice, the later value wins.
Json pairs_to_json(const QList<std::pair<QString, QString>>& pairs) {
    Json out = Json::object();
    for (const auto& [key, value] : pairs) out[to_std(key)] = to_std(value);
    return out;
}

// Searches the editable fields in order and falls back to the raw name, so a drifted field that is
// not editable here still gets a readable entry in the undo question.
QString field_label(const QString& field) {
    for (const BatchField& f : EDITABLE_FIELDS) {
        if (f.name == field) return f.label;
    }
    return field;
}

}  // namespace

QString batch_display_json(const Json& value) {
    return QString::fromUtf8(to_json_text(value, JsonWriteStyle::python_default()));
}

// Ids 3 and 7 give "3, 7".
QString batch_folder_text(const QList<qint64>& folder_ids) {
    if (folder_ids.isEmpty()) return QStringLiteral("未分类");
    QStringList parts;
    for (qint64 id : folder_ids) parts.append(QString::number(id));
    return parts.join(QStringLiteral(", "));
}

// Builds the three tabs and the button row. The input handlers end in _invalidate_preview, which
// touches impact_ and commit_button_, and both are created further down, so no input may emit a
// change before the constructor is done. Widgets belong to their Qt parents, so the member
// pointers are never deleted by hand.
BatchMetadataDialog::BatchMetadataDialog(BatchMetadataService& service, QList<qint64> asset_ids,
                                         QHash<qint64, QVariantMap> records_by_id, QList<QVariantMap> folders,
                                         QWidget* parent)
    : QDialog(parent),
      service_(service),
      asset_ids_(std::move(asset_ids)),
      records_by_id_(std::move(records_by_id)),
      folders_(std::move(folders)),
      prompt_(show_message_box) {
    setWindowTitle(TITLE);
    fit_window_to_screen(this, {950, 680});
    auto* layout = new QVBoxLayout(this);

    // Counts through the member: the parameter of the same meaning has already been moved from.
    header_ = new QLabel(QStringLiteral("已选择 ") + QString::number(asset_ids_.size()) +
                             QStringLiteral(" 项。必须先预览，确认后在单一事务中提交；不会永久删除图片。"),
                         this);
    header_->setWordWrap(true);
    layout->addWidget(header_);

    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_, 1);

    // ---- 修改内容 ----
    auto* edit_page = new QWidget(tabs_);
    auto* edit_layout = new QVBoxLayout(edit_page);
    auto* grid = new QGridLayout();
    int row = 0;
    for (const BatchField& field : EDITABLE_FIELDS) {
        auto* check = new QCheckBox(field.label, edit_page);
        auto* edit = new QLineEdit(edit_page);
        edit->setPlaceholderText(QStringLiteral("新的") + field.label + QStringLiteral("；留空表示设置为空"));
        // The edit opens only with its check box. Unchecking keeps the typed text, but
        // collect_changes then leaves the field out.
        edit->setEnabled(false);
        connect(check, &QCheckBox::toggled, this, [this, edit](bool on) {
            edit->setEnabled(on);
            _invalidate_preview();
        });
        connect(edit, &QLineEdit::textChanged, this, [this] { _invalidate_preview(); });
        grid->addWidget(check, row, 0);
        grid->addWidget(edit, row, 1);
        // Both maps are keyed by field name, and collect_changes dereferences the lookups without
        // a check, so each editable field needs an entry in both.
        checks_.insert(field.name, check);
        edits_.insert(field.name, edit);
        ++row;
    }
    folder_check_ = new QCheckBox(QStringLiteral("文件夹"), edit_page);
    folder_combo_ = new QComboBox(edit_page);
    // The first entry carries an invalid QVariant, which collect_changes passes on as the request
    // to clear the folder; the entries after it carry a folder id.
    folder_combo_->addItem(QStringLiteral("清除文件夹（变为未分类）"), QVariant());
    for (const QVariantMap& folder : folders_) {
        folder_combo_->addItem(folder.value(QStringLiteral("name")).toString(),
                               QVariant::fromValue<qlonglong>(folder.value(QStringLiteral("id")).toLongLong()));
    }
    folder_combo_->setEnabled(false);
    connect(folder_check_, &QCheckBox::toggled, this, [this](bool on) {
        folder_combo_->setEnabled(on);
        _invalidate_preview();
    });
    // Connected after the entries are in: adding the first item moves the current index from -1 to
    // 0, and that signal would reach _invalidate_preview while its widgets are still null.
    connect(folder_combo_, &QComboBox::currentIndexChanged, this, [this] { _invalidate_preview(); });
    grid->addWidget(folder_check_, row, 0);
    grid->addWidget(folder_combo_, row, 1);
    grid->setColumnStretch(1, 1);
    edit_layout->addLayout(grid);
    auto* note = new QLabel(
        QStringLiteral("文件名解析只生成建议，不会覆盖现有字段；批量重命名与自动解析规则未在本轮启用。"), edit_page);
    note->setWordWrap(true);
    edit_layout->addWidget(note);
    filename_button_ = new QPushButton(QStringLiteral("查看文件名解析建议"), edit_page);
    connect(filename_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("文件名解析建议"), [this] { _show_filename_suggestions(); }); });
    auto* filename_row = new QHBoxLayout();
    filename_row->addWidget(filename_button_);
    filename_row->addStretch(1);
    edit_layout->addLayout(filename_row);
    edit_layout->addStretch(1);
    tabs_->addTab(edit_page, QStringLiteral("修改内容"));

    // ---- 影响预览 ----
    auto* preview_page = new QWidget(tabs_);
    auto* preview_layout = new QVBoxLayout(preview_page);
    impact_ = new QLabel(QStringLiteral("尚未预览"), preview_page);
    preview_layout->addWidget(impact_);
    preview_list_ = new QTreeWidget(preview_page);
    preview_list_->setRootIsDecorated(false);
    preview_list_->setAlternatingRowColors(true);
    preview_list_->setHeaderLabels({QStringLiteral("素材"), QStringLiteral("修改前"), QStringLiteral("修改后"),
                                    QStringLiteral("文件夹前"), QStringLiteral("文件夹后")});
    preview_layout->addWidget(preview_list_, 1);
    tabs_->addTab(preview_page, QStringLiteral("影响预览"));

    // ---- 批处理历史 ----
    auto* history_page = new QWidget(tabs_);
    auto* history_layout = new QVBoxLayout(history_page);
    history_list_ = new QTreeWidget(history_page);
    history_list_->setRootIsDecorated(false);
    history_list_->setHeaderLabels(
        {QStringLiteral("时间"), QStringLiteral("状态"), QStringLiteral("影响数量"), QStringLiteral("修改内容")});
    history_layout->addWidget(history_list_, 1);
    undo_button_ = new QPushButton(QStringLiteral("撤销最近一次批处理"), history_page);
    connect(undo_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("撤销批处理"), [this] { _undo_latest(); }); });
    auto* undo_row = new QHBoxLayout();
    undo_row->addWidget(undo_button_);
    undo_row->addStretch(1);
    history_layout->addLayout(undo_row);
    tabs_->addTab(history_page, QStringLiteral("批处理历史"));
    // Tab positions follow the addTab order: 0 edit, 1 preview, 2 history. This test and the jump
    // to tab 1 in _preview both depend on it.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == 2) _refresh_history();
    });

    // ---- buttons ----
    auto* buttons = new QHBoxLayout();
    preview_button_ = new QPushButton(QStringLiteral("预览修改"), this);
    commit_button_ = new QPushButton(QStringLiteral("确认并提交"), this);
    // Stays off until _preview succeeds; _invalidate_preview switches it off again.
    commit_button_->setEnabled(false);
    close_button_ = new QPushButton(QStringLiteral("关闭"), this);
    buttons->addWidget(preview_button_);
    buttons->addWidget(commit_button_);
    buttons->addStretch(1);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);
    connect(preview_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("预览批处理"), [this] { _preview(); }); });
    connect(commit_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("批量修改"), [this] { _commit(); }); });
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);

    // Fills the list once at the start, which also gives the undo button its first enabled state.
    _refresh_history();
}

BatchMetadataDialog::~BatchMetadataDialog() = default;

// The answer is used as soon as this returns, so a handler has to decide synchronously.
QMessageBox::StandardButton BatchMetadataDialog::_ask(const Prompt& prompt) { return prompt_(this, prompt); }

void BatchMetadataDialog::_inform(const QString& title, const QString& text) {
    Prompt prompt;
    prompt.icon = QMessageBox::Information;
    prompt.title = title;
    prompt.text = text;
    _ask(prompt);
}

void BatchMetadataDialog::_warn(const QString& title, const QString& text) {
    Prompt prompt;
    prompt.icon = QMessageBox::Warning;
    prompt.title = title;
    prompt.text = text;
    _ask(prompt);
}

// Keeps the stored preview in step with the inputs: after an edit there is nothing to commit until
// _preview runs again. The sample rows stay in the list, so the label tells the user they are
// outdated.
void BatchMetadataDialog::_invalidate_preview() {
    preview_.reset();
    commit_button_->setEnabled(false);
    impact_->setText(INVALIDATED);
}

// A key is present only when its box is checked, so absent means "leave alone" and an empty string
// means "set to empty". With one field checked and its edit blank, the map holds that single key
// with "".
QVariantMap BatchMetadataDialog::collect_changes() const {
    QVariantMap changes;
    for (const BatchField& field : EDITABLE_FIELDS) {
        if (checks_.value(field.name)->isChecked()) changes.insert(field.name, edits_.value(field.name)->text());
    }
    // The value is a qlonglong id, or an invalid QVariant for the clearing entry; the key is
    // present in both cases.
    if (folder_check_->isChecked()) changes.insert(FOLDER_FIELD, folder_combo_->currentData());
    return changes;
}

// Asks the service first and touches the widgets only on success, so after a failure the list,
// label, stored preview and commit button stay as they were.
void BatchMetadataDialog::_preview() {
    BatchPreview preview;
    try {
        preview = service_.preview(asset_ids_, collect_changes());
    } catch (const BatchOperationError& e) {
        _warn(QStringLiteral("无法预览"), e.message());
        return;
    }
    preview_list_->clear();
    for (const BatchSample& sample : preview.samples) {
        // Constructing the item with the list as parent appends it and hands over ownership.
        auto* item = new QTreeWidgetItem(preview_list_);
        item->setText(0, sample.name);
        item->setText(1, batch_display_json(pairs_to_json(sample.before)));
        item->setText(2, batch_display_json(pairs_to_json(sample.after)));
        item->setText(3, batch_folder_text(sample.folder_ids_before));
        item->setText(4, batch_folder_text(sample.folder_ids_after));
    }
    for (int column = 0; column < preview_list_->columnCount(); ++column) preview_list_->resizeColumnToContents(column);
    // The two numbers can differ: the first is the count of affected assets, the second only the
    // sample rows shown.
    impact_->setText(QStringLiteral("将影响 ") + QString::number(preview.affected_count) +
                     QStringLiteral(" 项；显示前 ") + QString::number(preview.samples.size()) +
                     QStringLiteral(" 项样例。"));
    // Moved last because the rows and the label above still read from it. From here _commit has
    // something to apply, so the button is enabled only after this.
    preview_ = std::move(preview);
    commit_button_->setEnabled(true);
    tabs_->setCurrentIndex(1);
}

// Blocks its caller until the worker has ended, yet keeps handling events. The outcome comes back
// as a returned result or as the worker's own exception, rethrown here so that the catch in
// _commit sees it.
BatchResult BatchMetadataDialog::_apply_with_progress(const BatchPreview& preview) {
    // The apply runs beside the event loop so that the progress window's cancel button is heard
    // while the transaction is still open; the service tests the flag before every asset.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    // Written only by the worker and read here only after wait(), so neither this nor the failure
    // pointer needs a lock.
    auto result = std::make_shared<BatchResult>();
    auto failure = std::make_shared<std::exception_ptr>();
    BatchMetadataService* service = &service_;

    // Minimum and maximum of 0 give a busy indicator, as no progress count is reported.
    QProgressDialog progress(QStringLiteral("正在事务化提交元数据…"), QStringLiteral("取消"), 0, 0, this);
    progress.setWindowTitle(TITLE);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Only raises the flag. The event loop goes on until the worker finishes, so the outcome is
    // still whatever apply returns or throws.
    connect(&progress, &QProgressDialog::canceled, this, [cancel] { cancel->store(true); });
    // Points at a local object, so it has to be cleared before this function returns or throws.
    progress_ = &progress;
    progress.show();

    QEventLoop loop;
    // The lambda holds its own copy of the preview, so the worker does not read preview_ from
    // another thread. The catch-all is needed because an exception leaving a thread's function
    // would end the program.
    std::unique_ptr<QThread> worker(QThread::create([service, preview, cancel, result, failure] {
        try {
            *result = service->apply(preview, preview.preview_token, cancel.get());
        } catch (...) {
            *failure = std::current_exception();
        }
    }));
    // Queued so that quit is handled inside loop.exec(). If the worker finished before the loop
    // started, a direct quit would be lost and the loop would never end.
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    loop.exec();
    // The finished signal comes slightly before the thread is really gone; waiting makes it legal
    // to destroy the QThread and makes its writes visible here.
    worker->wait();
    progress_ = nullptr;
    progress.close();
    // Rethrown only after the progress window is closed and progress_ is cleared, so the warning
    // that follows does not appear beside it.
    if (*failure) std::rethrow_exception(*failure);
    return *result;
}

// Applies the stored preview rather than collecting the inputs again, so what is committed is what
// the user was shown.
void BatchMetadataDialog::_commit() {
    if (!preview_) {
        _inform(QStringLiteral("批量修改"), QStringLiteral("请先生成预览。"));
        return;
    }
    Prompt question;
    question.icon = QMessageBox::Question;
    question.title = QStringLiteral("确认批量修改");
    question.text = QStringLiteral("确认按预览修改 ") + QString::number(preview_->affected_count) +
                    QStringLiteral(" 项？\n操作将保存历史，可撤销最近一次批处理。");
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.default_button = QMessageBox::No;
    // Any answer other than Yes leaves the preview in place, so the user can commit later without
    // a new one.
    if (_ask(question) != QMessageBox::Yes) return;

    BatchResult result;
    try {
        result = _apply_with_progress(*preview_);
    } catch (const BatchOperationError& e) {
        // The dialog stays open with its preview and commit button unchanged.
        _warn(QStringLiteral("批量修改失败"), e.message());
        return;
    }
    // The preview has been used up; dropping it before the notice opens prevents it from being
    // applied a second time.
    preview_.reset();
    commit_button_->setEnabled(false);
    _refresh_history();
    _inform(QStringLiteral("批量修改完成"),
            QStringLiteral("已修改 ") + QString::number(result.affected_count) + QStringLiteral(" 项。"));
    accept();
}

// Works in two steps: the service describes the newest batch and the assets that drifted since,
// then the answer decides which of those are overwritten.
void BatchMetadataDialog::_undo_latest() {
    BatchUndoPreview plan;
    try {
        plan = service_.undo_preview();
    } catch (const BatchOperationError& e) {
        _warn(QStringLiteral("撤销失败"), e.message());
        return;
    }

    Prompt question;
    question.icon = QMessageBox::Question;
    question.title = QStringLiteral("撤销批处理");
    question.text = QStringLiteral("撤销最近一次尚未撤销的批处理？");
    question.default_button = QMessageBox::No;
    // Without drift a plain yes or no is enough. YesToAll is offered only when there are later
    // changes to overwrite.
    if (plan.drifted.isEmpty()) {
        question.buttons = QMessageBox::Yes | QMessageBox::No;
    } else {
        QStringList lines;
        lines.append(QStringLiteral("以下 ") + QString::number(plan.drifted.size()) +
                     QStringLiteral(" 项素材在这次批处理之后又被修改过，默认保持现状："));
        // With 23 drifted assets, 20 get a line of their own and the closing line reports the
        // other 3.
        for (int i = 0; i < plan.drifted.size() && i < DRIFT_LIST_LIMIT; ++i) {
            const BatchDriftedAsset& drift = plan.drifted[i];
            QStringList what;
            for (const QString& field : drift.fields) what.append(field_label(field));
            if (drift.folders) what.append(QStringLiteral("文件夹"));
            lines.append(QStringLiteral("· ") + drift.name + QStringLiteral("（") + what.join(QStringLiteral("、")) +
                         QStringLiteral("）"));
        }
        if (plan.drifted.size() > DRIFT_LIST_LIMIT) {
            lines.append(QStringLiteral("……另有 ") + QString::number(plan.drifted.size() - DRIFT_LIST_LIMIT) +
                         QStringLiteral(" 项"));
        }
        question.informative_text = lines.join(QLatin1Char('\n'));
        question.buttons = QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No;
        question.button_texts = {{QMessageBox::Yes, QStringLiteral("撤销，保留这些素材的现状")},
                                 {QMessageBox::YesToAll, QStringLiteral("全部撤销（覆盖之后的修改）")},
                                 {QMessageBox::No, QStringLiteral("取消")}};
    }
    const auto answer = _ask(question);
    if (answer != QMessageBox::Yes && answer != QMessageBox::YesToAll) return;

    // Holds the drifted assets whose later changes may be overwritten. With 3 drifted, Yes passes
    // an empty set and YesToAll passes all 3 ids.
    QSet<qint64> confirmed;
    if (answer == QMessageBox::YesToAll) {
        for (const BatchDriftedAsset& drift : plan.drifted) confirmed.insert(drift.asset_id);
    }
    BatchResult result;
    try {
        // Passes the id from the plan, tying the request to the batch the user was asked about.
        result = service_.undo_latest(plan.operation_id, confirmed);
    } catch (const BatchOperationError& e) {
        _warn(QStringLiteral("撤销失败"), e.message());
        return;
    }
    _refresh_history();
    QString text =
        QStringLiteral("已恢复 ") + QString::number(result.affected_count) + QStringLiteral(" 项修改前数据。");
    if (result.left_unchanged_count > 0) {
        text += QStringLiteral("\n另有 ") + QString::number(result.left_unchanged_count) +
                QStringLiteral(" 项在批处理之后已被修改，保持现状。");
    }
    _inform(QStringLiteral("撤销完成"), text);
    accept();
}

// Rebuilds the list from scratch. A service error counts as an empty history, without a warning,
// and so also disables the undo button.
void BatchMetadataDialog::_refresh_history() {
    history_list_->clear();
    QList<QVariantMap> rows;
    try {
        rows = service_.history();
    } catch (const BatchOperationError&) {
        rows.clear();
    }
    bool any_committed = false;
    for (const QVariantMap& row : rows) {
        // Prefers the commit time and falls back to the creation time for a row that has none. The
        // T between date and time becomes a space for display.
        QString time = row.value(QStringLiteral("committed_at")).toString();
        if (time.isEmpty()) time = row.value(QStringLiteral("created_at")).toString();
        time.replace(QLatin1Char('T'), QLatin1Char(' '));
        const QString status = row.value(QStringLiteral("status")).toString();
        // One committed row is enough to enable undo; rows that are undone or still running do not
        // count.
        any_committed = any_committed || status == QLatin1String("committed");
        auto* item = new QTreeWidgetItem(history_list_);
        item->setText(0, time);
        item->setText(1, status_text(status));
        item->setText(2, row.value(QStringLiteral("affected_count")).toString());
        item->setText(3, row.value(QStringLiteral("field_changes_json")).toString());
    }
    undo_button_->setEnabled(any_committed);
}

// Only displays what the parser suggests and changes neither the inputs nor the preview. An id
// without a record yields an empty map, so its line shows the id in place of a file name.
void BatchMetadataDialog::_show_filename_suggestions() {
    QStringList lines;
    for (int i = 0; i < asset_ids_.size() && i < FILENAME_PREVIEW_LIMIT; ++i) {
        const qint64 id = asset_ids_[i];
        const QVariantMap record = records_by_id_.value(id);
        QString filename = record.value(QStringLiteral("source_filename")).toString();
        if (filename.isEmpty()) filename = record.value(QStringLiteral("image_path")).toString();
        const FilenameSuggestions suggestions = BatchMetadataService::preview_filename_parse(filename);
        QString shown = QStringLiteral("无建议");
        if (!suggestions.isEmpty()) shown = batch_display_json(pairs_to_json(suggestions));
        lines.append((filename.isEmpty() ? QString::number(id) : filename) + QStringLiteral(" → ") + shown);
    }
    _inform(QStringLiteral("文件名解析建议（只读预览）"),
            lines.isEmpty() ? QStringLiteral("没有可预览的文件名。") : lines.join(QLatin1Char('\n')));
}

}  // namespace qimu
