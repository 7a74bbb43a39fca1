// The project form: main fields, notes, staged images and the project's read-only lists.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUuid>
#include <QVBoxLayout>

#include "core/clipboard_snapshot.h"
#include "core/logging.h"
#include "core/dialog_fit.h"
#include "platform/shell_linux.h"
#include "platform/user_folders.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

namespace qimu {

namespace {

// Edits one project in a tabbed dialog and holds its picture changes back until the caller commits
// them. The constructor lays the stored values over the defaults, builds the tabs and loads the
// stored pictures into entries_, the list behind the image table. New pictures are copied to a
// staging folder, while deletions of stored ones are queued. accept() checks the input without
// saving it; the caller then reads values() and calls commit_project_images() with the project's
// id. That call must come before the dialog is destroyed, because the destructor, like reject(),
// removes the staging folder. The standard message and file boxes are defined here too.
const QString DATE_FORMAT = QStringLiteral("yyyy-MM-dd");
const QString NEW_PROJECT_NAME = QStringLiteral("新建打板项目");
const QStringList CURRENCIES = {QStringLiteral("CNY"), QStringLiteral("USD"), QStringLiteral("EUR"),
                                QStringLiteral("HKD")};
// Project fields that have no editor in this form. The constructor copies them into carried_ and
// values() hands them back trimmed, so saving does not lose them. A key dropped from this list
// would vanish from the result.
const QStringList CARRIED_FIELDS = {
    QStringLiteral("project_name"), QStringLiteral("style_name"),    QStringLiteral("series_name"),
    QStringLiteral("season"),       QStringLiteral("pattern_maker"), QStringLiteral("owner_name"),
    QStringLiteral("dimensions"),   QStringLiteral("color"),         QStringLiteral("hardware"),
    QStringLiteral("closure_type"), QStringLiteral("source_url")};
constexpr QSize THUMB_SIZE{80, 60};
// Leaves 12 pixels around a thumbnail of the full 60 pixel height.
constexpr int IMAGE_ROW_HEIGHT = 72;

// An absent key and a stored null both come out as empty text, so callers need only test
// isEmpty().
QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// Id128 gives 32 hex digits without braces or dashes, which can go straight into a file name.
QString uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

// Text counts as true unless it is blank, "0" or "false" in any letter case, so "no" is true.
// Other types follow QVariant's own conversion.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        return !text.isEmpty() && text != QLatin1String("0") && text != QLatin1String("false");
    }
    return value.toBool();
}

// A list whose stored value is outside its choices shows that value as one more entry, so that
// saving an untouched form gives it back unchanged.
QComboBox* kept_combo(QList<WorkflowChoice> choices, const QString& current, bool keep_unknown, QWidget* parent,
                      const QString& unknown_label = {}) {
    bool known = false;
    for (const auto& choice : choices) known = known || choice.first == current;
    // The extra entry carries the stored value as its data; unknown_label changes just the text on
    // screen. A stored "X" outside the choices is appended as X and is what currentData() returns
    // while it stays selected.
    if (!known && keep_unknown) choices.append({current, unknown_label.isEmpty() ? current : unknown_label});
    return _combo(choices, current, parent);
}

// For choices whose stored value is also their label.
QList<WorkflowChoice> plain(const QStringList& values) {
    QList<WorkflowChoice> choices;
    for (const QString& value : values) choices.append({value, value});
    return choices;
}

// Only the path is lowered, so the entries of the suffix list have to be lower case. This looks at
// the name alone; stage_files() pairs it with decodes() to look at the content.
bool image_suffix(const QString& path) {
    const QString lower = path.toLower();
    for (const QString& suffix : PROJECT_IMAGE_SUFFIXES) {
        if (lower.endsWith(suffix)) return true;
    }
    return false;
}

bool decodes(const QString& path) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.canRead() && reader.size().isValid();
}

// Zero and blank show as an empty field, which cost_value() reads back as 0. Up to 15 significant
// digits are kept without trailing zeros, so 12.50 shows as 12.5. Text that is no number is shown
// as stored, and accept() then refuses it until the user corrects it.
QString cost_text(const QVariant& value) {
    if (value.isNull() || text_of(value).trimmed().isEmpty()) return {};
    bool ok = false;
    const double number = text_of(value).trimmed().toDouble(&ok);
    if (ok && number == 0) return {};
    return ok ? QString::number(number, 'g', 15) : text_of(value);
}

// Empty text is 0; anything that is not a decimal number gives nothing.
std::optional<double> cost_value(const QLineEdit* edit) {
    const QString text = edit->text().trimmed();
    if (text.isEmpty()) return 0.0;
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

QTableWidget* read_only_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

// The cells must follow the header order given to read_only_table(). The table takes ownership of
// the items.
void add_row(QTableWidget* table, const QStringList& cells) {
    const int row = table->rowCount();
    table->insertRow(row);
    for (int column = 0; column < cells.size(); ++column)
        table->setItem(row, column, new QTableWidgetItem(cells[column]));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Standard boxes

WorkflowPrompts WorkflowPrompts::standard() {
    // ProjectDialog opens its message, file and preview boxes through these callbacks, so a caller
    // can put its own in their place. The standard ones are modal and return once the user has
    // closed the box.
    WorkflowPrompts prompts;
    prompts.warn = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    prompts.inform = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    prompts.ask = [](QWidget* parent, const QString& title, const QString& text) {
        // Anything but Yes counts as a refusal, including closing the box with Escape.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    // The project's files are its pictures.
    prompts.open_files = [](QWidget* parent, const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileNames(parent, title,
                                             platform::dialog_start_folder(platform::UserFolder::pictures), filter);
    };
    prompts.save_file = [](QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
        // Cancelling returns an empty string.
        return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    };
    prompts.choose = [](QWidget* parent, const QString& title, const QString& label,
                        const QStringList& items) -> std::optional<int> {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(label);
        dialog.setComboBoxItems(items);
        dialog.setComboBoxEditable(false);
        // Preselects the first entry, so accepting at once returns position 0.
        if (!items.isEmpty()) dialog.setTextValue(items.first());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        // The position of the chosen entry: two entries may read alike.
        auto* combo = dialog.findChild<QComboBox*>();
        if (combo) return combo->currentIndex();
        // Used when no inner combo box is found. Looking up the text gives the first of several
        // equal entries, and text outside the list counts as no choice.
        const int index = static_cast<int>(items.indexOf(dialog.textValue()));
        return index < 0 ? std::nullopt : std::optional<int>(index);
    };
    prompts.run_dialog = [](QDialog& dialog) { return dialog.exec(); };
    prompts.preview = [](QWidget* parent, const QString& path, const QString& title) {
        ProjectImagePreviewDialog dialog(path, title, parent);
        dialog.exec();
    };
    return prompts;
}

// ---------------------------------------------------------------------------------------------
// Picture preview

ProjectImagePreviewDialog::ProjectImagePreviewDialog(const QString& path, const QString& title, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title.isEmpty() ? QStringLiteral("图片预览") : title);
    fit_window_to_screen(this, {900, 700});
    auto* scroll = new QScrollArea(this);
    scroll->setAlignment(Qt::AlignCenter);
    image_label = new QLabel;
    image_label->setAlignment(Qt::AlignCenter);
    QImageReader reader(path);
    // Applies the orientation stored in the picture, so a photo taken with the camera turned
    // appears upright.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    // An unreadable or vanished file still opens the dialog, with a message where the picture
    // would be.
    if (image.isNull()) {
        image_label->setText(QStringLiteral("图片暂时无法加载"));
    } else {
        image_label->setPixmap(QPixmap::fromImage(image));
    }
    // The label must have its content by now. The scroll area is not set to resize its widget, so
    // the label takes its size from its content here, and a picture set later would not enlarge
    // it. The scroll area also becomes the label's owner.
    scroll->setWidget(image_label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so the button box reports it through rejected and not accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addWidget(buttons);
}

// ---------------------------------------------------------------------------------------------
// Project form

ProjectDialog::ProjectDialog(DesignWorkflowRepository* repository, const std::optional<QVariantMap>& project,
                             const QVariantMap& defaults, QWidget* parent, const WorkflowPrompts& given_prompts,
                             platform::Shell* shell)
    : QDialog(parent),
      prompts(given_prompts.warn ? given_prompts : WorkflowPrompts::standard()),
      repository_(repository),
      shell_(shell) {
    // A shell passed in is borrowed and must outlive the dialog. Otherwise the dialog makes one
    // and owns it through own_shell_; shell_ is the pointer used in both cases.
    if (!shell_) {
        own_shell_ = platform::make_shell();
        shell_ = own_shell_.get();
    }
    // A project without a value means a new one, and project_id then stays empty. The new
    // project's id reaches the dialog later, as the argument of commit_project_images().
    is_new = !project.has_value();
    if (project) project_id = text_of(project->value(QStringLiteral("id")));
    setWindowTitle(is_new ? QStringLiteral("新建打板项目") : QStringLiteral("编辑打板项目"));
    setMinimumSize(760, 620);
    fit_window_to_screen(this, {900, 620});

    // QTemporaryDir is used just to create a folder with a unique name. The object ends with this
    // constructor, so automatic removal has to be off or the folder would be gone before the first
    // import. cleanup_staged_images() takes over the removal.
    QTemporaryDir staging(QDir(QDir::tempPath()).filePath(QStringLiteral("qimu-project-images-XXXXXX")));
    staging.setAutoRemove(false);
    // An empty staging_ means that no folder could be made. The form still works, but importing
    // and pasting test for it and stop.
    staging_ = staging.isValid() ? staging.path() : QString();

    // insert() replaces existing keys, so a stored value wins over a default even when it is null
    // or empty. A default survives only where the project has no such key.
    QVariantMap merged = defaults;
    if (project) {
        for (auto it = project->begin(); it != project->end(); ++it) merged.insert(it.key(), it.value());
    }
    for (const QString& key : CARRIED_FIELDS) carried_.insert(key, text_of(merged.value(key)));

    tabs = new QTabWidget(this);
    // This tab has to be added first, because accept() switches to index 0 to show a cost it
    // refuses.
    build_basic_tab(merged);

    auto* notes = new QWidget;
    auto* notes_form = new QFormLayout(notes);
    const auto note = [&](const QString& key) {
        auto* edit = new QPlainTextEdit(text_of(merged.value(key)), notes);
        edit->setMinimumHeight(110);
        return edit;
    };
    problem_edit = note(QStringLiteral("current_problem"));
    revision_edit = note(QStringLiteral("revision_notes"));
    process_edit = note(QStringLiteral("process_notes"));
    notes_form->addRow(QStringLiteral("当前问题"), problem_edit);
    notes_form->addRow(QStringLiteral("修改意见"), revision_edit);
    notes_form->addRow(QStringLiteral("工艺重点"), process_edit);
    tabs->addTab(notes, QStringLiteral("问题与工艺"));

    build_image_tab();
    build_lists();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &ProjectDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProjectDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs, 1);
    layout->addWidget(buttons);

    if (!is_new && repository_) {
        for (const QVariantMap& attachment : repository_->attachments(project_id)) {
            // Attachments that are not pictures by name stay out of entries_; they still appear in
            // the attachment table.
            if (!image_suffix(text_of(attachment.value(QStringLiteral("original_name"))))) continue;
            QVariantMap entry = attachment;
            // This flag decides what happens to an entry later. Stored pictures are updated or
            // queued for deletion by id, while staged ones are added from their file.
            entry.insert(QStringLiteral("staged"), false);
            entry.insert(QStringLiteral("path"),
                         QDir(repository_->attachments_dir)
                             .filePath(text_of(attachment.value(QStringLiteral("relative_path")))));
            // A purpose outside the known types is shown as the last type. The entry is not marked
            // dirty for that, so the repository keeps the old purpose until the user edits the
            // type or description of this row.
            const QString purpose = text_of(attachment.value(QStringLiteral("purpose")));
            entry.insert(QStringLiteral("purpose"),
                         PROJECT_IMAGE_TYPES.contains(purpose) ? purpose : PROJECT_IMAGE_TYPES.last());
            entry.insert(QStringLiteral("description"), text_of(attachment.value(QStringLiteral("description"))));
            entry.insert(QStringLiteral("metadata_dirty"), false);
            entries_.append(entry);
        }
    }
    // Needs the filled entries_ and the finished image tab. It also sets the first state of the
    // image buttons.
    rebuild_images();
    factory_edit->setFocus();
}

// Covers a dialog that was accepted but never committed, and one destroyed without reject().
// Running the cleanup again after an earlier one does nothing, since the folder no longer exists.
ProjectDialog::~ProjectDialog() { cleanup_staged_images(); }

// Creates the editors of the first tab from the merged values. The tab widget must exist, and
// is_new must be set, because it decides which defaults apply and whether unknown values are kept.
void ProjectDialog::build_basic_tab(const QVariantMap& merged) {
    const auto text = [&merged](const char* key) { return text_of(merged.value(QLatin1String(key))); };
    auto* basic = new QWidget;
    auto* form = new QFormLayout(basic);
    factory_edit = new QLineEdit(text("factory_name"), basic);
    style_number_edit = new QLineEdit(text("style_number"), basic);
    bag_type_edit = new QLineEdit(text("bag_type"), basic);
    material_edit = new QLineEdit(text("material"), basic);

    // Legacy single-letter grades show as their pair; a project stored without a grade keeps none
    // until the user picks one. A new project starts on the first choice.
    const QString stored_grade = text("product_grade").trimmed();
    QString grade = stored_grade;
    if (grade == QLatin1String("S") || grade == QLatin1String("A")) grade = QStringLiteral("SA");
    if (grade == QLatin1String("B") || grade == QLatin1String("C")) grade = QStringLiteral("BC");
    if (is_new && !PRODUCT_GRADE_CHOICES.contains(grade)) grade = PRODUCT_GRADE_CHOICES.first();
    // A stored project without a grade gets an extra entry that reads 未设置 but carries empty data.
    // Leaving it selected makes values() return an empty grade again.
    grade_combo = kept_combo(plain(PRODUCT_GRADE_CHOICES), grade, !is_new, basic,
                             grade.isEmpty() ? QStringLiteral("未设置") : grade);

    QList<WorkflowChoice> stages;
    for (const auto& stage : PATTERN_MAIN_STAGES) stages.append({stage.id, stage.label});
    const QString stage =
        merged.contains(QStringLiteral("main_stage")) ? text("main_stage") : QStringLiteral("unassigned");
    // An unlisted stage of a stored project is kept even when it is empty. Version, priority and
    // currency below are kept only when they hold some text.
    stage_combo = kept_combo(stages, stage, !is_new, basic);
    const QString version = text("current_version");
    version_combo = kept_combo(plain(DEFAULT_VERSIONS), version, !is_new && !version.isEmpty(), basic);
    // The default applies when the key is absent. A key that is present but empty stays empty.
    const QString priority = merged.contains(QStringLiteral("priority")) ? text("priority") : QStringLiteral("中");
    priority_combo = kept_combo(plain(PRIORITIES), priority, !is_new && !priority.isEmpty(), basic);

    QString start = text("planned_start_date");
    QString due = text("due_date");
    // Only a new project gets dates filled in: today as the start, and five days after the start
    // as the due date, so a start on the 3rd gives the 8th. A start that cannot be parsed makes
    // the count begin today. Stored projects keep their empty dates.
    if (is_new) {
        const QDate today = QDate::currentDate();
        if (start.isEmpty()) start = today.toString(DATE_FORMAT);
        if (due.isEmpty()) {
            const QDate start_date = QDate::fromString(start, DATE_FORMAT);
            due = (start_date.isValid() ? start_date : today).addDays(5).toString(DATE_FORMAT);
        }
    }
    planned_start_edit = _date_edit(start, basic);
    due_date_edit = _date_edit(due, basic);
    completed_date_edit = _date_edit(text("actual_completed_date"), basic);

    sample_count_spin = new QSpinBox(basic);
    // The range comes before the value because setValue() clamps. With the spin box's initial
    // limit of 99, a stored count of 150 would become 99.
    sample_count_spin->setRange(0, 1000);
    sample_count_spin->setValue(text("sample_count").toInt());
    progress_spin = new QSpinBox(basic);
    progress_spin->setRange(0, 100);
    // Text that is no whole number reads as 0, and a value above 100 is cut to 100.
    progress_spin->setValue(text("progress_percent").toInt());
    target_cost_edit = new QLineEdit(cost_text(merged.value(QStringLiteral("target_cost"))), basic);
    actual_cost_edit = new QLineEdit(cost_text(merged.value(QStringLiteral("actual_cost"))), basic);
    const QString currency = merged.contains(QStringLiteral("currency")) ? text("currency") : QStringLiteral("CNY");
    currency_combo = kept_combo(plain(CURRENCIES), currency, !is_new && !currency.isEmpty(), basic);
    // The form merely passes this choice on through values(); ticking it creates no tasks here.
    default_tasks_check = new QCheckBox(QStringLiteral("新建时自动创建工艺单、纸格、头版确认和成本任务"), basic);
    default_tasks_check->setChecked(truthy(merged.value(QStringLiteral("create_default_tasks"))));

    form->addRow(QStringLiteral("工厂名称"), factory_edit);
    form->addRow(QStringLiteral("商品款号"), style_number_edit);
    form->addRow(QStringLiteral("包型"), bag_type_edit);
    form->addRow(QStringLiteral("材质"), material_edit);
    form->addRow(QStringLiteral("商品级别"), grade_combo);
    form->addRow(QStringLiteral("当前主阶段"), stage_combo);
    form->addRow(QStringLiteral("当前版本"), version_combo);
    form->addRow(QStringLiteral("优先级"), priority_combo);
    form->addRow(QStringLiteral("计划开始"), planned_start_edit);
    form->addRow(QStringLiteral("预计完成"), due_date_edit);
    form->addRow(QStringLiteral("实际完成"), completed_date_edit);
    form->addRow(QStringLiteral("样板次数"), sample_count_spin);
    form->addRow(QStringLiteral("进度 %"), progress_spin);
    form->addRow(QStringLiteral("目标成本"), target_cost_edit);
    form->addRow(QStringLiteral("实际成本"), actual_cost_edit);
    form->addRow(QStringLiteral("币种"), currency_combo);
    form->addRow(QString(), default_tasks_check);
    // Seventeen rows are taller than the dialog on a laptop screen: the tab scrolls instead of
    // squeezing its rows until their text is cut.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(basic);
    tabs->addTab(scroll, QStringLiteral("基本信息"));

    // The kept sub-status: the stored one when it belongs to the stage, else the stage's first.
    const QStringList subs = PATTERN_SUBSTATUSES.value(stage_combo->currentData().toString());
    const QString stored_sub = text("sub_status");
    // value(0) gives empty text when the stage has no sub-statuses, so this works for an unknown
    // stage as well.
    sub_status_ = subs.contains(stored_sub) ? stored_sub : subs.value(0);
    // Connected last, so filling the combo box cannot run stage_changed() before sub_status_ is
    // set.
    connect(stage_combo, &QComboBox::currentIndexChanged, this, &ProjectDialog::stage_changed);
}

// The form has no editor for the sub-status, so it follows the stage. It is kept if the new stage
// lists it too and otherwise becomes that stage's first. Switching away and back therefore does
// not bring a replaced sub-status back.
void ProjectDialog::stage_changed() {
    const QStringList subs = PATTERN_SUBSTATUSES.value(stage_combo->currentData().toString());
    if (!subs.contains(sub_status_)) sub_status_ = subs.value(0);
}

void ProjectDialog::build_image_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    import_button = new QPushButton(QStringLiteral("导入图片"), page);
    paste_button = new QPushButton(QStringLiteral("粘贴图片"), page);
    delete_button = new QPushButton(QStringLiteral("删除所选"), page);
    open_button = new QPushButton(QStringLiteral("打开图片"), page);
    reveal_button = new QPushButton(QStringLiteral("定位原文件"), page);
    for (QPushButton* button : {import_button, paste_button, delete_button, open_button, reveal_button})
        row->addWidget(button);
    row->addStretch(1);
    layout->addLayout(row);
    connect(import_button, &QPushButton::clicked, this, &ProjectDialog::import_images);
    connect(paste_button, &QPushButton::clicked, this, &ProjectDialog::paste_images);
    connect(delete_button, &QPushButton::clicked, this, &ProjectDialog::delete_selected_images);
    connect(open_button, &QPushButton::clicked, this, &ProjectDialog::open_selected_image);
    connect(reveal_button, &QPushButton::clicked, this, &ProjectDialog::reveal_selected_image);

    // The column order is fixed here and used by number in rebuild_images(): thumbnail, name,
    // type, time, description.
    image_table = new QTableWidget(0, 5, page);
    image_table->setHorizontalHeaderLabels({QStringLiteral("缩略图"), QStringLiteral("文件名称"),
                                            QStringLiteral("图片类型"), QStringLiteral("添加时间"),
                                            QStringLiteral("说明")});
    image_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    image_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The cells themselves are not editable. The type and description are changed through the
    // widgets that rebuild_images() puts into columns 2 and 4.
    image_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    image_table->setIconSize(THUMB_SIZE);
    image_table->verticalHeader()->setDefaultSectionSize(IMAGE_ROW_HEIGHT);
    image_table->verticalHeader()->hide();
    QHeaderView* header = image_table->horizontalHeader();
    for (int column : {0, 2, 3}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    for (int column : {1, 4}) header->setSectionResizeMode(column, QHeaderView::Stretch);
    connect(image_table, &QTableWidget::itemSelectionChanged, this, &ProjectDialog::update_image_buttons);
    // The signal's row and column are ignored; the picture opened is the selected one, so a double
    // click with several rows selected opens nothing.
    connect(image_table, &QTableWidget::cellDoubleClicked, this, [this] { open_selected_image(); });
    layout->addWidget(image_table, 1);
    // The page goes into the tab widget directly. keyPressEvent() compares the current tab with
    // the table's parent, so a wrapper such as a scroll area would stop the paste shortcut from
    // working.
    tabs->addTab(page, QStringLiteral("图片与素材"));
}

// Fills the three read-only tables once, when the form opens. They do not follow changes made to
// the pictures in the form, and for a new project they stay empty.
void ProjectDialog::build_lists() {
    task_table = read_only_table(
        {QStringLiteral("任务"), QStringLiteral("状态"), QStringLiteral("优先级"), QStringLiteral("截止日期")}, this);
    attachment_table = read_only_table({QStringLiteral("附件"), QStringLiteral("用途"), QStringLiteral("大小")}, this);
    history_table = read_only_table({QStringLiteral("时间"), QStringLiteral("类型"), QStringLiteral("记录")}, this);
    if (!is_new && repository_) {
        // Maps status ids to labels. An id that is not in the table is shown as it is, through the
        // second argument of value() below.
        QHash<QString, QString> labels;
        for (const auto& [id, label] : TASK_STATUSES) labels.insert(id, label);
        const QVariantMap filter{{QStringLiteral("project_id"), project_id}};
        for (const WorkflowRow& task : repository_->tasks(QStringLiteral("all"), {}, filter)) {
            const QString status = text_of(task.value(QStringLiteral("status")));
            add_row(task_table,
                    {text_of(task.value(QStringLiteral("title"))), labels.value(status, status),
                     text_of(task.value(QStringLiteral("priority"))), text_of(task.value(QStringLiteral("due_date")))});
        }
        // Lists every attachment, pictures included, with the purpose as stored and not the
        // fallback type shown in the image tab.
        for (const QVariantMap& attachment : repository_->attachments(project_id)) {
            add_row(attachment_table, {text_of(attachment.value(QStringLiteral("original_name"))),
                                       text_of(attachment.value(QStringLiteral("purpose"))),
                                       QString::number(attachment.value(QStringLiteral("size_bytes")).toLongLong())});
        }
        for (const QVariantMap& entry : repository_->history(project_id)) {
            add_row(history_table,
                    {text_of(entry.value(QStringLiteral("created_at"))).replace(QLatin1Char('T'), QLatin1Char(' ')),
                     text_of(entry.value(QStringLiteral("action_type"))),
                     text_of(entry.value(QStringLiteral("description")))});
        }
    }
    tabs->addTab(task_table, QStringLiteral("关联任务"));
    tabs->addTab(attachment_table, QStringLiteral("附件"));
    tabs->addTab(history_table, QStringLiteral("历史记录"));
}

// Collects the form's current state without checking it, so it is meant to be read after accept()
// has succeeded. The project's id and its pictures are not part of the map; pictures go through
// commit_project_images().
QVariantMap ProjectDialog::values() const {
    QVariantMap out;
    for (const QString& key : CARRIED_FIELDS) out.insert(key, text_of(carried_.value(key)).trimmed());
    out.insert(QStringLiteral("factory_name"), factory_edit->text().trimmed());
    out.insert(QStringLiteral("style_number"), style_number_edit->text().trimmed());
    out.insert(QStringLiteral("bag_type"), bag_type_edit->text().trimmed());
    out.insert(QStringLiteral("material"), material_edit->text().trimmed());
    out.insert(QStringLiteral("product_grade"), grade_combo->currentData().toString());
    out.insert(QStringLiteral("main_stage"), stage_combo->currentData().toString());
    out.insert(QStringLiteral("sub_status"), sub_status_);
    out.insert(QStringLiteral("current_version"), version_combo->currentData().toString());
    out.insert(QStringLiteral("priority"), priority_combo->currentData().toString());
    out.insert(QStringLiteral("planned_start_date"), _date_value(planned_start_edit));
    out.insert(QStringLiteral("due_date"), _date_value(due_date_edit));
    out.insert(QStringLiteral("actual_completed_date"), _date_value(completed_date_edit));
    out.insert(QStringLiteral("sample_count"), sample_count_spin->value());
    out.insert(QStringLiteral("progress_percent"), progress_spin->value());
    // The fallback matters only when this is read without a successful accept(), which refuses
    // text that is no number. An empty field is a valid 0.
    out.insert(QStringLiteral("target_cost"), cost_value(target_cost_edit).value_or(0.0));
    out.insert(QStringLiteral("actual_cost"), cost_value(actual_cost_edit).value_or(0.0));
    out.insert(QStringLiteral("currency"), currency_combo->currentData().toString());
    // The notes are taken exactly as typed, with their outer spaces and line breaks, unlike the
    // trimmed single-line fields.
    out.insert(QStringLiteral("current_problem"), problem_edit->toPlainText());
    out.insert(QStringLiteral("revision_notes"), revision_edit->toPlainText());
    out.insert(QStringLiteral("process_notes"), process_edit->toPlainText());
    out.insert(QStringLiteral("create_default_tasks"), default_tasks_check->isChecked());
    return out;
}

void ProjectDialog::warn(const QString& title, const QString& text) {
    if (prompts.warn) prompts.warn(this, title, text);
}

// Runs the checks in order and returns at the first that fails, which leaves the dialog open with
// everything typed still in place. Only the last line closes it as accepted.
void ProjectDialog::accept() {
    const QString cannot_save = QStringLiteral("无法保存");
    QString name = text_of(carried_.value(QStringLiteral("project_name"))).trimmed();
    const QString style_name = text_of(carried_.value(QStringLiteral("style_name"))).trimmed();
    // An empty project name falls back to the style name, and for a new project then to a fixed
    // name. The check below can therefore fail only for a stored project that has neither name.
    if (name.isEmpty() && !style_name.isEmpty()) name = style_name;
    if (is_new && name.isEmpty()) name = NEW_PROJECT_NAME;
    // Written back because the name has no editor; values() reads it from carried_.
    carried_.insert(QStringLiteral("project_name"), name);
    if (name.isEmpty()) {
        warn(cannot_save, QStringLiteral("项目名称不能为空。"));
        return;
    }
    // The due date is required for new projects only, so an older project without one can still be
    // saved.
    if (is_new && _date_value(due_date_edit).isEmpty()) {
        warn(cannot_save, QStringLiteral("请填写必填项：") + QStringLiteral("计划完成日期"));
        return;
    }
    // Text that is not a number would otherwise be stored as 0 without a word.
    if (!cost_value(target_cost_edit)) {
        // The tab and focus are set before the warning, because the box blocks. Once it closes,
        // the user is at the field in question.
        tabs->setCurrentIndex(0);
        target_cost_edit->setFocus();
        warn(cannot_save, QStringLiteral("目标成本必须是数字。"));
        return;
    }
    if (!cost_value(actual_cost_edit)) {
        tabs->setCurrentIndex(0);
        actual_cost_edit->setFocus();
        warn(cannot_save, QStringLiteral("实际成本必须是数字。"));
        return;
    }
    const QString style = style_number_edit->text();
    // A blank style number is not compared at all. project_id goes along so that the repository
    // knows which project is being edited; it is empty for a new one.
    if (!style.trimmed().isEmpty() && repository_ &&
        !repository_->duplicate_style_projects(style.trimmed(), project_id).isEmpty()) {
        // Without an ask callback nobody can agree to the duplicate, so saving stops.
        const bool go_on =
            prompts.ask && prompts.ask(this, QStringLiteral("款号重复"),
                                       QStringLiteral("款号“") + style + QStringLiteral("”已存在，仍要继续保存吗？"));
        if (!go_on) return;
    }
    const QString start = _date_value(planned_start_edit);
    const QString due = _date_value(due_date_edit);
    // Compared only when both dates are set. A due date equal to the start passes, and one a day
    // earlier is refused.
    if (!start.isEmpty() && !due.isEmpty() &&
        QDate::fromString(due, DATE_FORMAT) < QDate::fromString(start, DATE_FORMAT)) {
        warn(QStringLiteral("日期无效"), QStringLiteral("预计完成日期不能早于计划开始日期。"));
        return;
    }
    QDialog::accept();
}

// Cancel, Escape and closing the window all arrive here. Staged copies are deleted and queued
// deletions never reach the repository, so the stored pictures stay as they were.
void ProjectDialog::reject() {
    cleanup_staged_images();
    QDialog::reject();
}

void ProjectDialog::cleanup_staged_images() {
    // This test must stay in front: QDir with an empty path means the current working folder, and
    // removeRecursively() would then delete that.
    if (staging_.isEmpty()) return;
    QDir dir(staging_);
    if (dir.exists()) dir.removeRecursively();
}

// Builds the entry for a picture that lies in the staging folder. It must be called before the
// entry is appended, because an empty entries_ is what marks the first picture. Of three pictures
// imported into an empty project, the first gets the first type and auto_main, and the others get
// the last type.
QVariantMap ProjectDialog::staged_entry(const QString& path, const QString& original_name, const QString& source_path) {
    const bool auto_main = entries_.isEmpty();
    return {
        {QStringLiteral("token"), uuid_hex()},
        {QStringLiteral("staged"), true},
        {QStringLiteral("path"), path},
        {QStringLiteral("original_name"), original_name},
        {QStringLiteral("purpose"), auto_main ? PROJECT_IMAGE_TYPES.first() : PROJECT_IMAGE_TYPES.last()},
        {QStringLiteral("auto_main"), auto_main},
        {QStringLiteral("description"), QString()},
        {QStringLiteral("source_path"), source_path},
        {QStringLiteral("created_at"), _now()},
    };
}

// Copies each usable file into the staging folder and adds an entry for it. Unsuitable files are
// skipped and named together in one message at the end, so a single bad file does not stop the
// rest.
void ProjectDialog::stage_files(const QStringList& paths) {
    QStringList unsupported;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // The checks go from cheap to costly; the file is opened only when it exists and has a
        // picture suffix.
        if (!info.isFile() || !image_suffix(path) || !decodes(path)) {
            unsupported << info.fileName();
            continue;
        }
        // A random name keeps files with the same name apart, for example two called front.jpg
        // from different folders. The entry remembers the original name for display and for the
        // commit.
        const QString target = QDir(staging_).filePath(uuid_hex() + QLatin1Char('.') + info.suffix().toLower());
        // With an empty staging_ the target would be a path relative to the working folder, so
        // that case is caught before anything is copied.
        if (staging_.isEmpty() || !QFile::copy(info.absoluteFilePath(), target)) {
            // A failed copy (a full disk, say) stops the staging; what was staged stays.
            get_logger().error(QStringLiteral("Could not stage project image %1").arg(path));
            break;
        }
        QFile copy(target);
        // The copy takes over the original's modification and access times. Qt can set file times
        // only on an open file; if opening fails, the picture is still staged with its own times.
        if (copy.open(QIODevice::ReadWrite)) {
            copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
            copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        }
        // The canonical path has links resolved and is kept so that reveal_selected_image() can
        // find the original later.
        entries_.append(staged_entry(target, info.fileName(), info.canonicalFilePath()));
    }
    // Runs once after the loop, even when a failed copy ended it early, so whatever was staged
    // becomes visible.
    rebuild_images();
    if (!unsupported.isEmpty() && prompts.inform) {
        prompts.inform(
            this, QStringLiteral("部分文件未导入"),
            QStringLiteral("仅支持 PNG、JPG、JPEG、WEBP 和 BMP 图片：\n") + unsupported.join(QLatin1Char('\n')));
    }
}

void ProjectDialog::import_images() {
    // The constructor takes over a caller's prompts as a whole once warn is set, so the other
    // callbacks may be empty and are tested before use.
    if (!prompts.open_files) return;
    const QStringList paths = prompts.open_files(this, QStringLiteral("导入项目图片"),
                                                 QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp)"));
    // An empty list means that the user cancelled.
    if (!paths.isEmpty()) stage_files(paths);
}

void ProjectDialog::paste_images() {
    // Read once, so the file list and the picture below come from the same clipboard state.
    const ClipboardSnapshot clipboard = read_clipboard();
    const QStringList local = clipboard.local_files();
    // Local files come before picture data. They keep their name and source path, which a bare
    // picture does not have.
    if (!local.isEmpty()) {
        stage_files(local);
        return;
    }
    // The picture, from the first picture format the clipboard offers.
    const QImage image = clipboard.image();
    if (image.isNull()) {
        if (prompts.inform)
            prompts.inform(this, QStringLiteral("无法粘贴"),
                           clipboard.answered() ? QStringLiteral("剪贴板中没有可用图片或本地图片文件。")
                                                : CLIPBOARD_NO_ANSWER_MESSAGE);
        return;
    }
    // The time has a resolution of one second, so eight random hex digits keep two quick pastes
    // from getting the same name.
    const QString name =
        QStringLiteral("project-image-%1-%2.png")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")), uuid_hex().left(8));
    const QString target = QDir(staging_).filePath(name);
    if (staging_.isEmpty() || !image.save(target, "PNG")) {
        warn(QStringLiteral("无法粘贴"), QStringLiteral("剪贴板图片保存失败。"));
        return;
    }
    // A pasted picture has no original file, so its source path is empty and revealing it ends in
    // a message.
    entries_.append(staged_entry(target, name, QString()));
    rebuild_images();
}

// Returns the selected rows in ascending order, which selectedRows() does not promise. Since table
// row i shows entries_[i], the numbers also serve as positions in entries_.
QList<int> ProjectDialog::selected_rows() const {
    QList<int> rows;
    for (const QModelIndex& index : image_table->selectionModel()->selectedRows()) rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

void ProjectDialog::delete_selected_images() {
    const QList<int> rows = selected_rows();
    if (rows.isEmpty()) return;
    const QString text =
        QStringLiteral("确定删除选中的 %1 张项目图片？\n只会删除栖木管理的副本，不会删除原始文件。").arg(rows.size());
    if (!prompts.ask || !prompts.ask(this, QStringLiteral("删除项目图片"), text)) return;
    // Goes from the highest row down, so that removing one does not shift those still to come.
    // With rows 1 and 3 selected, taking 3 first leaves 1 where it was.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const QVariantMap entry = entries_.takeAt(*it);
        // A staged copy belongs to this dialog and is deleted at once. A stored picture is only
        // queued by id, so cancelling the form still keeps it.
        if (entry.value(QStringLiteral("staged")).toBool()) {
            QFile::remove(text_of(entry.value(QStringLiteral("path"))));
        } else {
            pending_deletions_ << text_of(entry.value(QStringLiteral("id")));
        }
    }
    rebuild_images();
}

void ProjectDialog::open_selected_image() {
    const QList<int> rows = selected_rows();
    // The button is disabled for other counts, but a double click also leads here, so the count is
    // tested again.
    if (rows.size() != 1 || !prompts.preview) return;
    const QVariantMap& entry = entries_.at(rows.first());
    const QString title = text_of(entry.value(QStringLiteral("original_name")));
    prompts.preview(this, text_of(entry.value(QStringLiteral("path"))),
                    title.isEmpty() ? QStringLiteral("图片预览") : title);
}

void ProjectDialog::reveal_selected_image() {
    const QList<int> rows = selected_rows();
    if (rows.size() != 1) return;
    const QString source = text_of(entries_.at(rows.first()).value(QStringLiteral("source_path")));
    // The original may have been moved or deleted since the import, so its presence is checked
    // now. An empty path and a vanished file end in the same message.
    if (!source.isEmpty() && QFileInfo(source).isFile()) {
        shell_->reveal_in_file_manager(source);
        return;
    }
    if (prompts.inform)
        prompts.inform(this, QStringLiteral("无法定位"), QStringLiteral("该图片没有可定位的原始文件。"));
}

// Rebuilds the whole table from entries_, so that row numbers and list positions agree again. It
// has to run after each addition to or removal from entries_.
void ProjectDialog::rebuild_images() {
    image_table->clearContents();
    image_table->setRowCount(static_cast<int>(entries_.size()));
    for (int row = 0; row < entries_.size(); ++row) {
        const QVariantMap& entry = entries_.at(row);
        const QString path = text_of(entry.value(QStringLiteral("path")));
        auto* thumb = new QTableWidgetItem;
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        // Setting the size before reading gives a small picture instead of the full one: 4000 x
        // 3000 is read as 80 x 60.
        if (size.isValid()) reader.setScaledSize(size.scaled(THUMB_SIZE, Qt::KeepAspectRatio));
        const QImage image = reader.read();
        // The second scaling is needed because rotation happens after the first. A portrait photo
        // stored as 4000 x 3000 is read as 80 x 60, turned to 60 x 80 and then fitted to 45 x 60.
        // An unreadable picture keeps its row, without a thumbnail.
        if (!image.isNull()) {
            thumb->setIcon(
                QIcon(QPixmap::fromImage(image.scaled(THUMB_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
        }
        image_table->setItem(row, 0, thumb);
        QString name = text_of(entry.value(QStringLiteral("original_name")));
        if (name.isEmpty()) name = QFileInfo(path).fileName();
        image_table->setItem(row, 1, new QTableWidgetItem(name));

        QString purpose = text_of(entry.value(QStringLiteral("purpose")));
        if (purpose.isEmpty()) purpose = PROJECT_IMAGE_TYPES.first();
        auto* types = _combo(PROJECT_IMAGE_TYPES, purpose);
        // The table takes ownership of the cell widget, so the combo box needs no parent of its
        // own.
        image_table->setCellWidget(row, 2, types);
        QString created = text_of(entry.value(QStringLiteral("created_at")));
        // Fills the column for display only; the entry itself is left without a time.
        if (created.isEmpty()) created = _now();
        image_table->setItem(row, 3, new QTableWidgetItem(created.replace(QLatin1Char('T'), QLatin1Char(' '))));
        auto* description = new QLineEdit(text_of(entry.value(QStringLiteral("description"))));
        description->setPlaceholderText(QStringLiteral("可填写简短说明"));
        image_table->setCellWidget(row, 4, description);

        // Rows are rebuilt after every change, so the entry is found again by its position.
        const auto write = [this, row](const QString& key, const QString& value) {
            // The row number is captured instead of a reference, because entries_ may move its
            // elements when it changes. The test covers a signal from a row that no longer has an
            // entry.
            if (row >= entries_.size()) return;
            QVariantMap& target = entries_[row];
            target.insert(key, value);
            // Only stored pictures need the mark. Staged ones are sent whole at the commit, with
            // whatever purpose and description they have by then.
            if (!target.value(QStringLiteral("staged")).toBool()) target.insert(QStringLiteral("metadata_dirty"), true);
        };
        // Connected after the combo box has its starting value, so building a row does not mark it
        // as changed.
        connect(types, &QComboBox::currentIndexChanged, this,
                [write, types] { write(QStringLiteral("purpose"), types->currentData().toString()); });
        // textEdited reports typing by the user and not text set by code.
        connect(description, &QLineEdit::textEdited, this,
                [write](const QString& text) { write(QStringLiteral("description"), text); });
    }
    // Clearing the table also drops the selection, so the buttons have to be brought into line.
    update_image_buttons();
}

// Deleting works on any number of rows, while opening and revealing need exactly one, the same
// condition their handlers test.
void ProjectDialog::update_image_buttons() {
    const qsizetype count = image_table->selectionModel()->selectedRows().size();
    delete_button->setEnabled(count >= 1);
    open_button->setEnabled(count == 1);
    reveal_button->setEnabled(count == 1);
}

void ProjectDialog::keyPressEvent(QKeyEvent* event) {
    // The shortcut pastes pictures only on the image tab, and not while a line edit such as a
    // description has the focus, where a paste means text.
    if (event->matches(QKeySequence::Paste) && tabs->currentWidget() == image_table->parentWidget() &&
        !qobject_cast<QLineEdit*>(focusWidget())) {
        paste_images();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Sends the collected picture changes to the repository in one call and returns the ids of the
// added pictures. The project must already be saved, since its id is passed in, and the dialog
// needs a repository. Call it once: the entries stay marked as staged, but their files are gone
// afterwards.
QStringList ProjectDialog::commit_project_images(const QString& id) {
    QList<QVariantMap> additions;
    QList<int> addition_entries;
    QList<QVariantMap> updates;
    for (int i = 0; i < entries_.size(); ++i) {
        const QVariantMap& entry = entries_.at(i);
        if (entry.value(QStringLiteral("staged")).toBool()) {
            // "source" is the staged copy to take in, while "source_path" is the user's original
            // and is empty for a pasted picture.
            additions.append({{QStringLiteral("source"), entry.value(QStringLiteral("path"))},
                              {QStringLiteral("original_name"), entry.value(QStringLiteral("original_name"))},
                              {QStringLiteral("purpose"), entry.value(QStringLiteral("purpose"))},
                              {QStringLiteral("description"), entry.value(QStringLiteral("description"))},
                              {QStringLiteral("source_path"), entry.value(QStringLiteral("source_path"))}});
            // Remembers which entry each addition came from. With one stored picture followed by
            // two staged ones this holds 1 and 2, so the first returned id belongs to entry 1.
            addition_entries << i;
        } else if (entry.value(QStringLiteral("metadata_dirty")).toBool()) {
            updates.append({{QStringLiteral("id"), entry.value(QStringLiteral("id"))},
                            {QStringLiteral("purpose"), entry.value(QStringLiteral("purpose"))},
                            {QStringLiteral("description"), entry.value(QStringLiteral("description"))}});
        }
    }
    const QStringList ids = repository_->commit_project_images(id, additions, updates, pending_deletions_);
    // Relies on the ids coming back in the order of the additions. Stopping at the shorter list
    // avoids reading past the end when fewer ids are returned.
    for (int i = 0; i < addition_entries.size() && i < ids.size(); ++i) {
        // At most one entry carries this mark, since it is given only while the list is empty. It
        // stays even if the user has since chosen another type for the picture.
        if (entries_.at(addition_entries.at(i)).value(QStringLiteral("auto_main")).toBool()) {
            repository_->set_main_image(id, ids.at(i));
        }
    }
    // Must follow the commit, because the additions refer to files in the staging folder.
    cleanup_staged_images();
    return ids;
}

}  // namespace qimu
