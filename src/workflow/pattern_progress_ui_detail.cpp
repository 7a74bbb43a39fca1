/*
 * Shows one project as an editable form with its attachments and stage history. Edits are not
 * stored here: line edits report when finished, the combo boxes and the spin box on change, and
 * report turns them into field_changed. Loading a project fills the same editors, so set_project
 * raises loading_ to keep its own changes from being reported. Attachment commands do write to the
 * repository, and then emit attachment_added so that the page can be refreshed. What is enabled
 * follows from the project, the write permission and the group boxes, put together in
 * apply_editor_state.
 */
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/flow_layout.h"
#include "core/reload_text.h"
#include "platform/shell_linux.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// A stage without a label is shown by its id.
QString stage_label(const QString& stage) { return PATTERN_MAIN_STAGE_LABELS.value(stage, stage); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attachment list

AttachmentList::AttachmentList(QWidget* parent) : QListWidget(parent) { set_writable(true); }

// The flag is kept beside acceptDrops because pasting by key depends on it too.
void AttachmentList::set_writable(bool writable) {
    writable_ = writable;
    setAcceptDrops(writable);
}

// Web links count as URLs as well and are accepted here; dropEvent picks out the local files.
// Anything without URLs goes to the list's own handling.
void AttachmentList::dragEnterEvent(QDragEnterEvent* event) {
    if (writable_ && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QListWidget::dragEnterEvent(event);
}

void AttachmentList::dragMoveEvent(QDragMoveEvent* event) {
    if (writable_ && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QListWidget::dragMoveEvent(event);
}

void AttachmentList::dropEvent(QDropEvent* event) {
    if (!writable_) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    // A drop of nothing but web links ends here, without a signal.
    if (paths.isEmpty()) return;
    emit files_dropped(paths);
    event->acceptProposedAction();
}

// Takes over the paste key for images alone; with any other clipboard content the key goes on to
// the list. The image leaves as PNG bytes, so no temporary file is needed.
void AttachmentList::keyPressEvent(QKeyEvent* event) {
    if (writable_ && event->matches(QKeySequence::Paste)) {
        const ClipboardSnapshot clipboard = read_clipboard();
        const QImage image = clipboard.image();
        // A holder that did not answer has been waited for once; the key ends here (the read logged it).
        if (!clipboard.answered()) {
            event->accept();
            return;
        }
        if (!image.isNull()) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            emit image_pasted(bytes);
            event->accept();
            return;
        }
    }
    QListWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Detail panel

PatternProjectDetail::PatternProjectDetail(DesignWorkflowRepository* repo, QWidget* parent, platform::Shell* shell)
    : QScrollArea(parent), repository(repo), shell_(shell) {
    // A shell passed in stays the caller's; otherwise own_shell_ keeps the one made here alive for
    // as long as the panel uses it.
    if (!shell_) {
        own_shell_ = platform::make_shell();
        shell_ = own_shell_.get();
    }
    setWidgetResizable(true);
    setMinimumWidth(330);
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    hint = new QLabel(QStringLiteral("选择一个打板项目查看完整资料"), inner);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);

    // The key does three jobs: it names the field in field_changed, finds the value in the project
    // and finds the editor in fields. editingFinished also fires when a field is left untouched,
    // which commit_line filters out.
    auto line = [this](const QString& key, QFormLayout* form, const QString& label, bool read_only = false) {
        auto* edit = new QLineEdit;
        edit->setReadOnly(read_only);
        if (!read_only) connect(edit, &QLineEdit::editingFinished, this, [this, edit, key] { commit_line(key, edit); });
        form->addRow(label, edit);
        fields.insert(key, edit);
    };
    // The items are added before the signal is connected, because the first one moves the index
    // from -1 to 0. Later changes made by code do fire the signal and are stopped by loading_ in
    // report.
    auto combo = [this](const QString& key, QFormLayout* form, const QString& label,
                        const QList<QPair<QString, QString>>& choices) {
        auto* box = new QComboBox;
        for (const auto& [value, text] : choices) box->addItem(text, value);
        connect(box, &QComboBox::currentIndexChanged, this, [this, box, key] {
            QString value = box->currentData().toString();
            // A stage with an empty id goes out by name, so this box does not report a blank
            // stage.
            if (key == QLatin1String("main_stage") && value.isEmpty()) value = QStringLiteral("unassigned");
            report(key, value);
        });
        form->addRow(label, box);
        fields.insert(key, box);
    };
    // For choices whose stored value is also the text shown.
    auto plain = [](const QStringList& values) {
        QList<QPair<QString, QString>> choices;
        for (const QString& v : values) choices << qMakePair(v, v);
        return choices;
    };
    // Captures by reference and so may run only inside this constructor. The handlers passed to
    // connect in these helpers outlive it and capture by value.
    auto group = [&](const QString& title) {
        auto* box = new QGroupBox(title, inner);
        box->setCheckable(true);
        box->setChecked(true);
        // Checking a box enables every child it did not see disabled; the panel's own state decides.
        connect(box, &QGroupBox::toggled, this, &PatternProjectDetail::apply_editor_state);
        layout->addWidget(box);
        return box;
    };

    // Built on the group box, so editors added to the form become children of that box;
    // apply_editor_state relies on this to find an editor's group.
    auto* basic = new QFormLayout(group(QStringLiteral("A. 基本信息")));
    line(QStringLiteral("factory_name"), basic, QStringLiteral("工厂名称"));
    line(QStringLiteral("style_number"), basic, QStringLiteral("商品款号"));
    line(QStringLiteral("bag_type"), basic, QStringLiteral("包型"));
    line(QStringLiteral("material"), basic, QStringLiteral("材质"));
    combo(QStringLiteral("product_grade"), basic, QStringLiteral("商品级别"), plain(PRODUCT_GRADE_CHOICES));

    auto* progress = new QFormLayout(group(QStringLiteral("B. 进度信息")));
    QList<QPair<QString, QString>> stages;
    for (const WorkflowLabelledColor& stage : PATTERN_MAIN_STAGES) stages << qMakePair(stage.id, stage.label);
    combo(QStringLiteral("main_stage"), progress, QStringLiteral("当前主阶段"), stages);
    combo(QStringLiteral("current_version"), progress, QStringLiteral("当前版本"), plain(DEFAULT_VERSIONS));
    combo(QStringLiteral("priority"), progress, QStringLiteral("优先级"), plain(PRIORITIES));
    auto* spin = new QSpinBox;
    spin->setRange(0, 100);
    // Without tracking, typing 75 reports 75 once instead of 7 and then 75.
    spin->setKeyboardTracking(false);
    connect(spin, &QSpinBox::valueChanged, this,
            [this](int value) { report(QStringLiteral("progress_percent"), value); });
    progress->addRow(QStringLiteral("当前进度"), spin);
    fields.insert(QStringLiteral("progress_percent"), spin);
    line(QStringLiteral("current_problem"), progress, QStringLiteral("问题说明"));

    auto* dates = new QFormLayout(group(QStringLiteral("C. 时间信息")));
    line(QStringLiteral("planned_start_date"), dates, QStringLiteral("开始日期"));
    line(QStringLiteral("due_date"), dates, QStringLiteral("计划完成日期"));
    // This key and updated_at are also named in apply_editor_state, which sets the read-only state
    // anew each time; a further read-only line has to be added there too.
    line(QStringLiteral("deadline_label"), dates, QStringLiteral("剩余天数"), true);
    line(QStringLiteral("actual_completed_date"), dates, QStringLiteral("实际完成日期"));
    line(QStringLiteral("updated_at"), dates, QStringLiteral("最后更新时间"), true);

    auto* files = new QVBoxLayout(group(QStringLiteral("D. 图片及附件")));
    main_image = new QLabel(QStringLiteral("无主图"));
    main_image->setAlignment(Qt::AlignCenter);
    main_image->setMinimumHeight(130);
    files->addWidget(main_image);
    attachment_list = new AttachmentList;
    files->addWidget(attachment_list);
    // Five buttons are wider than the panel at its least width: they continue on a second line.
    auto* row = new FlowLayout(nullptr, 6, 6);
    // The text is both the caption and the key in buttons, and the test below compares against it,
    // so a caption has to be changed in both places.
    const QList<QPair<QString, std::function<void()>>> commands = {
        {QStringLiteral("添加"),
         [this] {
             const QStringList paths = prompts.open_files(this, QStringLiteral("添加打板附件"));
             add_files(paths);
         }},
        {QStringLiteral("打开"), [this] { open_selected(); }},
        {QStringLiteral("定位"), [this] { reveal_selected(); }},
        {QStringLiteral("设为主图"), [this] { set_selected_as_main(); }},
        {QStringLiteral("删除"), [this] { delete_selected(); }},
    };
    for (const auto& [text, command] : commands) {
        auto* button = new QPushButton(text);
        connect(button, &QPushButton::clicked, this, command);
        row->addWidget(button);
        buttons.insert(text, button);
        // Collects the commands that change the record. One left out here would stay enabled on a
        // read-only project.
        if (text == QStringLiteral("添加") || text == QStringLiteral("设为主图") || text == QStringLiteral("删除")) {
            write_buttons << button;
        }
    }
    files->addLayout(row);
    connect(attachment_list, &AttachmentList::files_dropped, this, &PatternProjectDetail::add_files);
    connect(attachment_list, &AttachmentList::image_pasted, this, &PatternProjectDetail::paste_image);

    auto* history_box = new QVBoxLayout(group(QStringLiteral("阶段历史")));
    history_list = new QListWidget;
    history_box->addWidget(history_list);
    layout->addStretch(1);
    setWidget(inner);
    // Begins in the empty state: the hint shows, and the editors are blank and disabled.
    set_project(std::nullopt);
}

PatternProjectDetail::~PatternProjectDetail() = default;

// The owner's flag and the repository must both allow writing; without a repository nothing is
// writable.
bool PatternProjectDetail::writable() const { return writable_ && repository && repository->writable(); }

// isModified is set by typing and not by setText, so a field that was merely entered and left
// reports nothing. Blanks at the ends are cut from what is reported.
void PatternProjectDetail::commit_line(const QString& key, QLineEdit* edit) {
    if (!edit->isModified()) return;
    // Cleared before the report, because a receiver may refresh the panel straight away:
    // set_project skips fields still marked as modified, and a second editingFinished would report
    // the same text again.
    edit->setModified(false);
    report(key, edit->text().trimmed());
}

// Catches typing that has not been finished with Return or by leaving the field. Combo boxes are
// left out because they report as soon as they change.
void PatternProjectDetail::commit_editors() {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (auto* edit = qobject_cast<QLineEdit*>(it.value()); edit && !edit->isReadOnly()) {
            commit_line(it.key(), edit);
        } else if (auto* spin = qobject_cast<QSpinBox*>(it.value())) {
            // Digits typed without Return count only once interpreted; a change reports itself.
            spin->interpretText();
        }
    }
}

// The single way out for edits. It holds back changes made while a project is being loaded, and
// those with no project to name.
void PatternProjectDetail::report(const QString& key, const QVariant& value) {
    if (loading_ || project_id.isEmpty() || !repository || !repository->writable()) return;
    emit field_changed(project_id, key, value);
}

// Serves both to show another project and to refresh the current one, and same_project tells the
// two apart: a refresh keeps unfinished typing, a switch reports it first. An empty id never
// counts as the same project.
void PatternProjectDetail::set_project(const std::optional<QVariantMap>& project) {
    const QString next_id = project ? text_of(project->value(QStringLiteral("id"))) : QString();
    const bool same_project = !next_id.isEmpty() && next_id == project_id;
    // What was typed for the project shown so far is reported for it before another one shows.
    if (!same_project) commit_editors();
    // Raised after commit_editors, whose reports would otherwise be dropped. project_id also
    // changes after it, so those reports still carry the earlier project's id.
    loading_ = true;
    // Lowers the flag on every way out, the early return and an exception from the repository
    // included; a flag left up would silence all later edits.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{loading_};
    project_id = next_id;
    hint->setVisible(!project);
    if (!project) {
        // Nothing of the last project may stay on show: an edit typed there would belong to no record.
        project_id.clear();
        for (QWidget* editor : std::as_const(fields)) {
            if (auto* box = qobject_cast<QComboBox*>(editor)) {
                // No choice at all, so the box shows blank instead of its first entry.
                box->setCurrentIndex(-1);
            } else if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
                spin->setValue(0);
                // Empties the text while the value stays 0, so the field looks blank and not like
                // a progress of 0.
                spin->clear();
            } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
                edit->clear();
                // clear() is an edit that can be undone, so without this the emptied field could
                // pass for typing at the next commit_editors.
                edit->setModified(false);
            }
        }
        attachment_list->clear();
        main_image_path_.clear();
        show_main_image();
        history_list->clear();
        apply_editor_state();
        return;
    }
    apply_editor_state();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QVariant value = project->value(it.key());
        if (auto* box = qobject_cast<QComboBox*>(it.value())) {
            QString wanted = text_of(value);
            if (it.key() == QLatin1String("product_grade")) {
                // The grades are offered in pairs, so a stored "S" or "A" selects "SA" and "B" or
                // "C" selects "BC". The record keeps its own letter, since loading reports
                // nothing.
                if (wanted == QLatin1String("S") || wanted == QLatin1String("A")) wanted = QStringLiteral("SA");
                if (wanted == QLatin1String("B") || wanted == QLatin1String("C")) wanted = QStringLiteral("BC");
            }
            const int index = box->findData(wanted);
            // A value that is not among the choices shows the first one. That is display alone:
            // the stored value stays until the user picks another entry.
            box->setCurrentIndex(index < 0 ? 0 : index);
        } else if (auto* spin = qobject_cast<QSpinBox*>(it.value())) {
            // A missing value reads as 0, and the spin box limits the rest to its range.
            spin->setValue(value.toInt());
        } else if (auto* edit = qobject_cast<QLineEdit*>(it.value())) {
            // A refresh of the same project keeps what is being typed; it is reported when done.
            if (same_project && edit->isModified()) continue;
            // After its own save the field already holds the stored text: the caret and the undo
            // history of the field the user is in stay.
            if (same_project) {
                reload_text(edit, text_of(value));
            } else {
                edit->setText(text_of(value));
            }
            // Marks the loaded text as unedited, so leaving the field does not send it back.
            edit->setModified(false);
        }
    }
    // Rebuilt on every call, refreshes included, so the selection is lost and has to be made again
    // before the next attachment command. Showing a project requires a repository.
    attachment_list->clear();
    for (const QVariantMap& attachment : repository->attachments(project_id)) {
        auto* item = new QListWidgetItem(text_of(attachment.value(QStringLiteral("purpose"))) + QStringLiteral(" · ") +
                                         text_of(attachment.value(QStringLiteral("original_name"))));
        // The whole record travels with the item; the commands take its id, path and name from
        // here without another query.
        item->setData(Qt::UserRole, attachment);
        attachment_list->addItem(item);
    }
    main_image_path_ = text_of(project->value(QStringLiteral("main_image_path")));
    show_main_image();
    history_list->clear();
    for (const QVariantMap& entry : repository->stage_history(project_id)) {
        // ISO timestamps put a T between date and time; a blank is easier to read.
        QString when = text_of(entry.value(QStringLiteral("created_at")));
        when.replace(QLatin1Char('T'), QLatin1Char(' '));
        // Reads as time, old stage/status, arrow, new stage/status, source. Stage ids are turned
        // into labels, while the sub statuses appear as stored.
        history_list->addItem(when + QStringLiteral(" · ") + stage_label(text_of(entry.value("old_main_stage"))) +
                              QStringLiteral("/") + text_of(entry.value("old_sub_status")) + QStringLiteral(" → ") +
                              stage_label(text_of(entry.value("new_main_stage"))) + QStringLiteral("/") +
                              text_of(entry.value("new_sub_status")) + QStringLiteral(" · ") +
                              text_of(entry.value("source")));
    }
}

// The old cache is disconnected first, or its pictures would go on triggering redraws. Passing
// null returns to loading files directly. The picture on show is not redrawn here.
void PatternProjectDetail::set_image_cache(PatternImageCache* images) {
    if (images_) disconnect(images_, nullptr, this, nullptr);
    images_ = images;
    if (images_) {
        connect(images_, &PatternImageCache::image_ready, this, [this](const QString& path) {
            if (!main_image_path_.isEmpty() && QFileInfo(main_image_path_).absoluteFilePath() == path)
                show_main_image();
        });
    }
}

// With a cache the answer may be Loading, and image_ready then calls this again. Without one the
// file is read at once, holding up the window meanwhile, and scaled to fit 300 x 150 with its
// proportions kept: 1200 x 400 becomes 300 x 100.
void PatternProjectDetail::show_main_image() {
    QPixmap picture;
    auto state = PatternImageCache::State::Missing;
    if (images_) {
        state = images_->find(main_image_path_, QSize(300, 150), &picture);
    } else if (!main_image_path_.isEmpty() && QFileInfo(main_image_path_).isFile() && picture.load(main_image_path_)) {
        picture = picture.scaled(300, 150, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        state = PatternImageCache::State::Ready;
    }
    switch (state) {
        case PatternImageCache::State::Ready:
            main_image->setPixmap(picture);
            break;
        case PatternImageCache::State::Loading:
            main_image->clear();
            break;
        case PatternImageCache::State::Missing:
            main_image->clear();
            main_image->setText(QStringLiteral("无主图"));
            break;
    }
}

void PatternProjectDetail::set_writable(bool on) {
    writable_ = on;
    apply_editor_state();
}

// Works out every state anew from the project, the permission and the group boxes, so it can be
// called at any time and in any order with the changes that lead to it.
void PatternProjectDetail::apply_editor_state() {
    const bool shown = !project_id.isEmpty();
    const bool can = shown && writable();
    // A read-only project keeps its line edits enabled so that their text can still be selected.
    const auto enable = [](QWidget* widget, bool on) {
        const auto* group = qobject_cast<QGroupBox*>(widget->parentWidget());
        // An unchecked group keeps its widgets disabled whatever the project allows. A widget
        // whose parent is not a group box follows the first condition alone.
        widget->setEnabled(on && (!group || group->isChecked()));
    };
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (auto* edit = qobject_cast<QLineEdit*>(it.value())) {
            const bool always_read_only =
                it.key() == QLatin1String("deadline_label") || it.key() == QLatin1String("updated_at");
            edit->setReadOnly(always_read_only || !can);
            enable(edit, shown);
        } else {
            enable(it.value(), can);
        }
    }
    // Opening and locating a file change nothing, so they need just a project on show.
    for (QPushButton* button : std::as_const(buttons)) enable(button, write_buttons.contains(button) ? can : shown);
    // Stops drops and pasting, while entries can still be selected for the open and locate
    // commands.
    attachment_list->set_writable(can);
}

// Runs a repository command and shows a status text from the guard as a warning titled with the
// action, in place of the status bar. Callers take true to mean that the command went through.
bool PatternProjectDetail::guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this, action](const QString& text, int) {
        if (prompts.warn) prompts.warn(this, action, text);
    };
    return run_guarded(this, action, command, options);
}

void PatternProjectDetail::add_files(const QStringList& paths) {
    if (project_id.isEmpty() || !writable()) return;
    // Copied so that the calls and the signal name the same project, even if a warning box lets
    // events through and another one is shown meanwhile.
    const QString id = project_id;
    QString current;
    const bool ok = guarded(QStringLiteral("添加附件"), [&] {
        for (const QString& path : paths) {
            // Folders and paths that no longer exist are skipped without a message; the remaining
            // files are still added.
            if (!QFileInfo(path).isFile()) continue;
            current = path;
            try {
                repository->add_attachment(path, id);
            } catch (const Error& e) {
                // Say which file stopped the drop; the ones before it are stored.
                throw WorkflowError(QFileInfo(path).fileName() + QStringLiteral("：") + e.message(), e.kind());
            }
        }
    });
    Q_UNUSED(ok);
    // Files added before a failure are stored, so the page refreshes either way.
    emit attachment_added(id);
}

// The name is built from the day, so two pastes on one day pass the same name to the repository.
// This is a single write, so unlike add_files the signal waits for success.
void PatternProjectDetail::paste_image(const QByteArray& png) {
    if (project_id.isEmpty() || !writable()) return;
    const QString id = project_id;
    const QString name = QStringLiteral("粘贴图片-") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                         QStringLiteral(".png");
    if (guarded(QStringLiteral("粘贴图片"),
                [&] { repository->add_attachment_bytes(png, name, id, {}, QStringLiteral("确认截图")); })) {
        emit attachment_added(id);
    }
}

// The current item stays current when its selection is taken away, so both are checked; otherwise
// a command could hit an entry that is not marked.
std::optional<QVariantMap> PatternProjectDetail::selected_attachment() const {
    QListWidgetItem* item = attachment_list->currentItem();
    if (!item || !item->isSelected()) return std::nullopt;
    return item->data(Qt::UserRole).toMap();
}

// Joins the stored path to the attachment folder without checking that the file exists.
QString PatternProjectDetail::attachment_file(const QVariantMap& attachment) const {
    return QDir(repository->attachments_dir).filePath(text_of(attachment.value(QStringLiteral("relative_path"))));
}

void PatternProjectDetail::open_selected() {
    const auto attachment = selected_attachment();
    if (!attachment) return;
    shell_->open_path(attachment_file(*attachment));
}

void PatternProjectDetail::reveal_selected() {
    const auto attachment = selected_attachment();
    if (!attachment) return;
    shell_->reveal_in_file_manager(attachment_file(*attachment));
}

// Emits attachment_added although nothing was added: the signal serves as the general request to
// refresh the page, here and after a deletion.
void PatternProjectDetail::set_selected_as_main() {
    const auto attachment = selected_attachment();
    if (!attachment || project_id.isEmpty() || !writable()) return;
    const QString id = project_id;
    if (guarded(QStringLiteral("设为主图"),
                [&] { repository->set_main_image(id, text_of(attachment->value(QStringLiteral("id")))); })) {
        emit attachment_added(id);
    }
}

void PatternProjectDetail::delete_selected() {
    const auto attachment = selected_attachment();
    if (!attachment || !writable()) return;
    // The id and the attachment are copies taken before the question, so a refresh while the box
    // is open does not change what gets deleted or which project the signal names.
    const QString id = project_id;
    const QString text = QStringLiteral("确定删除“") + text_of(attachment->value(QStringLiteral("original_name"))) +
                         QStringLiteral("”？");
    // Asked outside guarded, so declining ends the command without a warning, a write or a signal.
    if (!prompts.ask(this, QStringLiteral("删除附件"), text)) return;
    if (guarded(QStringLiteral("删除附件"),
                [&] { repository->delete_attachment(text_of(attachment->value(QStringLiteral("id")))); })) {
        emit attachment_added(id);
    }
}

}  // namespace qimu
