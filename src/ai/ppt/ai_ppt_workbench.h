/*
 * Declares the page that turns a brief into slides, together with the pool job that plans them and
 * the replaceable dialogs and services around it. Editing works on current_, an object separate
 * from the entries in projects_, and dirty_ tracks whether it has unsaved changes. A planning run
 * takes a copy of the request plus a request id, project id and epoch. Its answers come back
 * through a shared signal object carrying the same three values, so the page can tell a late
 * answer from a current one. Generation and export each have their own busy mark, a non-empty
 * generation_id_ and a non-null export_token_, and locked() looks only at the first.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRunnable>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_export.h"
#include "ai/ppt/ai_ppt_models.h"
#include "ai/ppt/ai_ppt_provider.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "ai/ppt/ai_ppt_slide_widgets.h"
#include "views/navigation_vocabulary.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
// Only declared here, yet held in a std::unique_ptr below. Code that destroys such a pointer,
// including a caller of create_ai_ppt_settings, has to include the full QSettings header.
class QSettings;
class QSpinBox;
class QStackedWidget;
class QTabWidget;

namespace qimu {

// Forward declarations are enough for these because the header uses them only through shared or
// raw pointers and as the return type inside a std::function signature. Holding one by value would
// need its full header here.
class AnalysisCancellationToken;
class GeminiCredentialStore;
class InspirationBoardRepository;
struct AssetCatalogSnapshot;
namespace platform {
class Shell;
}

// Inline gives the whole program one object for each key instead of one per source file. The text
// is what is looked up in the stored settings, so changing it makes earlier saved choices
// unfindable and the reader's default takes their place.
inline const QString AI_PPT_SETTINGS_PROVIDER = QStringLiteral("ai_ppt/provider");
inline const QString AI_PPT_SETTINGS_MODEL_TIER = QStringLiteral("ai_ppt/model_tier");

// The per-user INI file ("Qimu", "ai-ppt-workbench") the page keeps its provider and tier in.
std::unique_ptr<QSettings> create_ai_ppt_settings(QObject* parent = nullptr);

// Every box, question and file dialog of the page; tests answer them instead of a user.
struct AiPptDialogs {
    // An unset member is an empty std::function, and calling it throws std::bad_function_call. A
    // test that replaces only a few answers should start from standard() and overwrite those,
    // unless it is sure the others are not reached.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // True only for Yes; No is preselected.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> question;
    // None when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                         const QString& text)>
        text_input;
    // Empty when cancelled; the dialog starts in `start`.
    std::function<QString(QWidget* parent, const QString& title, const QString& start, const QString& filter)>
        open_file;
    // Empty when cancelled; `suggested` is the path offered (a name in the start folder).
    std::function<QString(QWidget* parent, const QString& title, const QString& suggested, const QString& filter)>
        save_file;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> information;
    // A question with Yes preselected; true only for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // Runs a modal dialog of the page (pickers, recommendations, the quality review); its result code.
    std::function<int(QDialog* dialog)> exec;

    static AiPptDialogs standard();
};

// The queued answers of one planning run; shared by the run and the page so that neither outlives
// the other's use of it.
class _GenerationSignals : public QObject {
    Q_OBJECT

signals:
    // The slide type is written with its namespace even inside qimu, because moc records parameter
    // types as spelled and a queued or string-based lookup goes by that name.
    void finished(const QString& request_id, const QString& project_id, int epoch, const QList<qimu::PptSlide>& slides);
    void failed(const QString& request_id, const QString& project_id, int epoch, const QString& message);
    void progress(const QString& request_id, const QString& project_id, int epoch, const QString& message);
};

// Counts the runs a page has handed to the pool, so that it can wait for them before it goes.
class _GenerationTracker {
public:
    // Has to be counted before the pool can start the run. If the count came later, a wait() in
    // between would see 0 and report that all runs had ended. With two runs entered, the first
    // leave() brings the count to 1 and a waiter stays; the second brings it to 0 and the wait can
    // end.
    void enter();
    // Pairs with exactly one enter(). A missing call makes wait() run to its full time and return
    // false, and an extra one lets it return while a run is still working.
    void leave();
    // True when every run ended within the time.
    bool wait(int milliseconds);
    // A momentary value: a run may end right after it is read, so use wait() to decide whether the
    // page can go.
    int running() const;

private:
    // Mutable so that the const running() can lock it too; the count is touched from both the
    // page's thread and pool threads.
    mutable std::mutex mutex_;
    // Waiters sleep here until the count reaches 0. The count must change under mutex_, otherwise
    // a waiter could read the old value, miss the notification and sleep until its time is up.
    std::condition_variable idle_;
    int running_ = 0;
};

// One planning run on a pool thread. Holds only copies and shared ownership, never the page.
class _GenerationWorker : public QRunnable {
public:
    // The provider arrives as a shared pointer, so exchanging the page's planners through
    // set_planning_providers while a run is going does not destroy the one it is using. The
    // request comes by reference but is stored by value.
    _GenerationWorker(QString request_id, QString project_id, int epoch, std::shared_ptr<PptPlanningProvider> provider,
                      const DeckPlanRequest& request, std::function<bool()> permission_check,
                      std::shared_ptr<_GenerationSignals> signals_object, std::shared_ptr<_GenerationTracker> tracker);
    // A queued run can be destroyed without run() ever being called, for instance when the pool is
    // cleared. Its place in the tracker has to be given back on this path as well, or the page
    // would wait for a run that no longer exists.
    ~_GenerationWorker() override;
    // Executes on a pool thread, so it must not touch widgets; results leave through
    // signals_object. Qt does not catch an exception that escapes here and the program would end,
    // so errors have to be turned into failed().
    void run() override;

    const QString request_id;
    const QString project_id;
    const int epoch;
    const std::shared_ptr<PptPlanningProvider> provider;
    // Called on the pool thread, so whatever it captures must be usable from there and must not
    // depend on the page being alive. The shared atomic writable_flag_ meets both conditions.
    const std::function<bool()> permission_check;
    const std::shared_ptr<_GenerationSignals> signals_object;
    // The run's own copy, so edits made in the form after the start do not change what is being
    // planned.
    DeckPlanRequest request;

private:
    std::shared_ptr<_GenerationTracker> tracker_;
    // Both run() and the destructor can be the point where a run ends, while the tracker expects
    // one leave() for each enter(). This marks that the place has already been given back.
    bool left_ = false;
};

// What the page may be handed instead of its own defaults.
struct AiPptWorkbenchOptions {
    bool read_only = false;
    // The caller must keep this object alive for as long as the page, which holds just the raw
    // pointer.
    QSettings* settings = nullptr;  // not owned; none: the page's INI file
    std::shared_ptr<GeminiCredentialStore> credential_store;
    std::shared_ptr<PptPlanningProvider> local_provider;
    std::shared_ptr<PptPlanningProvider> gemini_provider;
    // May be left empty, like the resolver below, so both have to be tested before they are
    // called.
    std::function<AssetCatalogSnapshot()> material_catalog_provider;
    std::function<std::optional<QVariantMap>(qint64)> material_resolver;
    // A raw pointer that the page does not own; null means there are no boards to choose from, and
    // otherwise the repository must outlive the page.
    InspirationBoardRepository* board_repository = nullptr;
    std::optional<AiPptDialogs> dialogs;
    // Opens the folder of a slot's picture; none: the desktop's own.
    std::shared_ptr<platform::Shell> shell;
};

// The AI presentation page: projects, the brief, one background planning run at a time, and the
// editing stage with the slide list, the canvas and the property panel.
class AiPptWorkbench : public QWidget {
    Q_OBJECT

public:
    using Options = AiPptWorkbenchOptions;

    // The options struct sits outside the class because of this default argument: a nested struct
    // with default member values could not be built with {} here, since those values are not
    // usable until the enclosing class is complete.
    explicit AiPptWorkbench(const QString& storage_root, QWidget* parent = nullptr, Options options = {});
    // Has to be defined in a source file that includes QSettings, because destroying own_settings_
    // needs the complete type. Defaulting it in this header would not compile for includers that
    // see only the forward declaration.
    ~AiPptWorkbench() override;

    // --- what the window calls
    void set_read_only(bool read_only);
    void prepare_for_destruction();
    const std::map<QString, PptProject>& projects() const { return projects_; }
    // The planners; in the account mode both are the gateway's.
    void set_planning_providers(std::shared_ptr<PptPlanningProvider> local_provider,
                                std::shared_ptr<PptPlanningProvider> gemini_provider);

    // --- projects and generation
    std::optional<PptProject> new_project(const QString& title = {});
    // std::nullopt means that no title was given, which is different from an empty string passed
    // as the title.
    void rename_project(const std::optional<QString>& new_title = std::nullopt);
    void delete_project(bool confirmed = false);
    void set_current_project(const QString& project_id);
    bool start_generation(bool confirm_overwrite = false);
    void cancel_generation(const QString& message = {});
    // Do not connect a button's clicked(bool) straight to this method: the signal's argument would
    // fill show_success with false for an ordinary button. Connect through a lambda so the default
    // stays true. The other methods with a leading bool parameter take the signal's value in the
    // same way.
    bool save_current_project(bool show_success = true);
    // Writes the current project's unsaved edits, without asking or reporting; the store's
    // error passes on and the edits stay unsaved.
    void write_pending_edits();
    bool import_text_file(const QString& path = {}, const QString& file_filter = {});
    void copy_outline();
    void paste_outline();

    // --- the slide editor
    std::optional<PptSlide> current_slide() const;
    // The editor operations return a copy of the slide, or none when there is no result. Changing
    // the returned object leaves the project as it is.
    std::optional<PptSlide> add_slide();
    std::optional<PptSlide> insert_slide(bool before);
    std::optional<PptSlide> duplicate_slide();
    void delete_slide();
    void restore_slide();
    void move_selection(int offset);
    void set_fit_mode(bool fit);
    void set_zoom(int percent);
    void step_zoom(int direction);
    // The slide list's context menu for the row at `pos`; none when it may not open.
    QMenu* build_slide_context_menu(const QPoint& pos);
    // The drag's two halves, as the list reports them.
    void _begin_reorder();
    // Relies on the snapshot taken by _begin_reorder(), so the two must be called as a pair and in
    // that order.
    void _finish_reorder();

    // --- slide images
    bool undo_image_operation();
    bool redo_image_operation();
    void choose_local_image();
    void choose_library_image();
    void choose_board_image();
    void recommend_image();
    void recommend_deck_images();
    void clear_image();
    void restore_image_placeholder();
    void reveal_image();
    // Refers to the live list, which changes with later image operations; copy it to compare
    // states before and after one.
    const QList<PptProject>& image_undo_stack() const { return image_undo_; }
    const QList<PptProject>& image_redo_stack() const { return image_redo_; }

    // --- quality review
    // The current project's report (an empty one without a project); also kept as the latest.
    QualityReport quality_report();
    QualityReport show_quality_dialog();
    std::optional<OptimizationResult> apply_quality_optimization(const QString& scope = QStringLiteral("all"),
                                                                 bool confirm = true, bool reopen_report = false);
    bool undo_quality_optimization();
    bool redo_quality_optimization();
    const std::optional<QualityReport>& last_quality_report() const { return last_quality_report_; }
    const QList<PptProject>& quality_undo_stack() const { return quality_undo_; }
    const QList<PptProject>& quality_redo_stack() const { return quality_redo_; }

    // --- PPTX export (ai_ppt_workbench_export.cpp)
    // The "导出 PPTX" button: file name, quality gate, export and report; none when it stopped.
    std::optional<AiPptExportResult> export_with_dialog();
    // Exports a copy of the current project without asking; throws on failure.
    AiPptExportResult export_to(const QString& destination);
    void cancel_export();
    // The token doubles as the busy mark, so it must be reset on every way out of an export,
    // including failure and cancellation. A token left behind would make the page look busy for
    // good.
    bool exporting() const { return export_token_ != nullptr; }
    const std::optional<AiPptExportResult>& last_export_result() const { return last_export_result_; }
    QProgressBar* export_progress() const { return export_progress_; }
    QPushButton* cancel_export_button() const { return cancel_export_; }

    // --- state
    bool read_only() const { return read_only_; }
    bool generating() const { return !generation_id_.isEmpty(); }
    // An export does not count here. With read_only_ false, an empty generation_id_ and a live
    // export_token_, this returns false, so code that must also keep out of an export has to ask
    // exporting() as well.
    bool locked() const { return read_only_ || generating(); }
    bool dirty() const { return dirty_; }
    int epoch() const { return epoch_; }
    const QString& generation_id() const { return generation_id_; }
    // Points into the optional itself, so it becomes invalid when current_ is emptied, and its
    // content changes when another project is assigned. Changes made through it do not set dirty_
    // by themselves.
    PptProject* current_project() { return current_ ? &*current_ : nullptr; }
    const PptProject* current_project() const { return current_ ? &*current_ : nullptr; }
    const std::map<QString, PptSlide>& generated_snapshots() const { return generated_snapshots_; }
    int canvas_zoom() const { return canvas_zoom_; }
    bool canvas_fit() const { return canvas_fit_; }
    bool cloud_mode() const;
    // Dereferences without a check, so it is valid only once repository_ has been created.
    PptProjectRepository& repository() { return *repository_; }
    QSettings* settings() const { return settings_; }
    // Waits until every run this page started has ended; true when they did in time.
    bool wait_for_workers(int milliseconds);

    // --- widgets the window and the tests reach
    QListWidget* project_list() const { return project_list_; }
    QLineEdit* title_edit() const { return title_edit_; }
    QLineEdit* purpose_edit() const { return purpose_edit_; }
    QLineEdit* audience_edit() const { return audience_edit_; }
    QSpinBox* page_count_spin() const { return page_count_; }
    QComboBox* aspect_combo() const { return aspect_combo_; }
    QComboBox* theme_combo() const { return theme_combo_; }
    QPlainTextEdit* outline_edit() const { return outline_edit_; }
    QLabel* outline_count() const { return outline_count_; }
    QComboBox* provider_combo() const { return provider_combo_; }
    QComboBox* tier_combo() const { return tier_combo_; }
    QLabel* provider_status() const { return provider_status_; }
    QLabel* generation_state() const { return generation_state_; }
    QLabel* generation_details() const { return generation_details_; }
    QLabel* generation_limitations() const { return generation_limitations_; }
    QPushButton* generate_button() const { return generate_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* export_button() const { return export_button_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* new_button() const { return new_button_; }
    QPushButton* rename_button() const { return rename_button_; }
    QPushButton* delete_button() const { return delete_button_; }
    QLabel* save_state() const { return save_state_; }
    QLabel* bottom_provider() const { return bottom_provider_; }
    QLabel* bottom_summary() const { return bottom_summary_; }
    QLabel* export_details() const { return export_details_; }
    QStackedWidget* center_stack() const { return center_stack_; }
    QPushButton* input_stage_button() const { return input_stage_button_; }
    QPushButton* editor_stage_button() const { return editor_stage_button_; }
    SlideListWidget* slide_list() const { return slide_list_; }
    SlidePreview* preview() const { return preview_; }
    QScrollArea* canvas_scroll() const { return canvas_scroll_; }
    QLabel* canvas_warning() const { return canvas_warning_; }
    QPushButton* previous_button() const { return previous_button_; }
    QPushButton* next_button() const { return next_button_; }
    QCheckBox* fit_box() const { return fit_box_; }
    QComboBox* zoom_combo() const { return zoom_combo_; }
    QPushButton* zoom_out_button() const { return zoom_out_; }
    QPushButton* zoom_in_button() const { return zoom_in_; }
    QTabWidget* property_tabs() const { return property_tabs_; }
    QComboBox* layout_combo() const { return layout_combo_; }
    LayoutSelector* layout_gallery() const { return layout_gallery_; }
    QLabel* layout_description() const { return layout_description_; }
    QLabel* capacity_label() const { return capacity_label_; }
    QLineEdit* slide_title_edit() const { return slide_title_; }
    QLineEdit* slide_subtitle_edit() const { return slide_subtitle_; }
    QPlainTextEdit* bullets_edit() const { return bullets_; }
    QPlainTextEdit* body_edit() const { return body_; }
    QLineEdit* emphasis_edit() const { return emphasis_; }
    QPlainTextEdit* slot_list_edit() const { return slot_list_; }
    QComboBox* slot_combo() const { return slot_combo_; }
    QLabel* image_status() const { return image_status_; }
    QPlainTextEdit* notes_edit() const { return notes_; }
    QLineEdit* background_edit() const { return background_; }
    QLineEdit* accent_edit() const { return accent_; }
    QComboBox* style_theme_combo() const { return style_theme_; }
    QLabel* theme_description() const { return theme_description_; }
    QPushButton* restore_button() const { return restore_button_; }
    QPushButton* add_slide_button() const { return add_slide_button_; }
    QPushButton* duplicate_slide_button() const { return duplicate_slide_button_; }
    QPushButton* delete_slide_button() const { return delete_slide_button_; }
    QPushButton* check_button() const { return check_button_; }
    QLabel* image_preview() const { return image_preview_; }
    QLineEdit* slot_purpose_edit() const { return slot_purpose_; }
    QLineEdit* slot_caption_edit() const { return slot_caption_; }
    QComboBox* crop_combo() const { return crop_combo_; }
    QComboBox* focus_combo() const { return focus_combo_; }
    QLineEdit* alt_text_edit() const { return alt_text_; }
    QLineEdit* attachment_edit() const { return attachment_; }
    QPushButton* library_image_button() const { return library_image_; }
    QPushButton* board_image_button() const { return board_image_; }
    QPushButton* local_image_button() const { return local_image_; }
    QPushButton* recommend_button() const { return recommend_image_; }
    QPushButton* clear_image_button() const { return clear_image_; }
    QPushButton* reveal_image_button() const { return reveal_image_; }
    QPushButton* placeholder_button() const { return placeholder_image_; }
    QPushButton* image_undo_button() const { return image_undo_button_; }
    QPushButton* image_redo_button() const { return image_redo_button_; }
    QPushButton* deck_recommend_button() const { return deck_recommend_; }
    QPushButton* to_image_layout_button() const { return to_image_layout_; }

signals:
    void status_message(const QString& text);
    void project_changed(const QString& project_id);

protected:
    // Returning true swallows the event before the watched widget sees it; events that are not
    // handled here must be passed on to the base class.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Receives the page's events ahead of the specific handlers such as those for painting and
    // resizing, so unhandled ones have to go on to QWidget::event or the page stops reacting to
    // them.
    bool event(QEvent* event) override;

private:
    // --- page shell (ai_ppt_workbench_ui.cpp)
    void _build_ui();
    // The builders return plain pointers. A panel has an owner only once it is placed under a
    // parent, after which Qt deletes it together with that parent.
    QWidget* _build_project_panel();
    QWidget* _build_center_panel();
    QWidget* _build_input_page();
    QWidget* _build_editor_page();
    QWidget* _build_property_panel();
    QWidget* _build_bottom_bar();
    void _set_stage(int index);
    void _stage_changed(int index);

    // --- export controls (ai_ppt_workbench_export.cpp)
    void _setup_export_controls();
    // Keeps the controls an export locks disabled while it runs.
    void _hold_export_controls();

    // --- projects, brief and generation (ai_ppt_workbench.cpp)
    void _load_projects();
    void _refresh_project_list(const QString& select_id = {});
    // When this is fed by the list's currentItemChanged, the item is null whenever no row is
    // current, for example after the list is cleared.
    void _project_row_changed(QListWidgetItem* item);
    // Taken by value, so a caller can pass current_ or an entry of projects_ without the argument
    // changing while current_ is being replaced. None is the state without a project.
    void _show_project(std::optional<PptProject> project);
    void _take_form_into(PptProject& project);
    void _input_changed();
    // A combo box reports index -1 when it becomes empty, so the index handlers cannot assume a
    // valid row.
    void _aspect_changed(int index);
    void _provider_changed(int index);
    void _tier_changed(int index);
    void _refresh_provider_status();
    void _fill_provider_choices();
    bool _key_configured() const;
    QString _default_provider();
    QString _default_tier() const;
    void _refresh_outline_count();
    void _refresh_details();
    void _refresh_bottom_summary();
    void _mark_dirty();
    // Stores the current project as the form shows it; returns the file's name.
    QString _write_current_project();
    void _warn(const QString& title, const QString& message);
    bool _ask(const QString& title, const QString& message);
    void _apply_read_only();
    void _set_save_state(const QString& text);
    // Returns a share rather than a reference, so that the run can keep the planner after the page
    // has switched to another.
    std::shared_ptr<PptPlanningProvider> _provider_for(const PptProject& project) const;
    void _end_generation_controls();
    // Takes the three values a run was started with. The ids alone would not show that the page
    // has moved on within the same project; the epoch is there for that.
    bool _signal_current(const QString& request_id, const QString& project_id, int epoch) const;
    // The slides come from a queued signal, so by the time this runs the user may have cancelled
    // or opened another project. The request must therefore be matched against the page before
    // anything is replaced.
    bool _accept_result(const QString& request_id, const QString& project_id, int epoch,
                        const QList<PptSlide>& slides, bool overwrite, std::shared_ptr<PptPlanningProvider> provider);
    void _generation_failed(const QString& request_id, const QString& project_id, int epoch, const QString& message);
    void _generation_progress(const QString& request_id, const QString& project_id, int epoch,
                              const QString& message);
    void _replace_current(const PptProject& project);

    // --- slide editor (ai_ppt_slide_editor.cpp)
    void _refresh_slide_list(const QString& selected_id = {});
    void _slide_row_changed();
    void _load_slide_properties(const std::optional<PptSlide>& slide);
    void _update_slide_capacity(const PptSlide* slide);
    void _refresh_theme_visuals();
    void _set_property_widgets_enabled(bool enabled);
    // One handler serves several fields, and the source says which one was edited.
    void _property_changed(QObject* source);
    void _gallery_changed(const QString& layout_type);
    void _style_theme_changed(int index);
    void _refresh_slot_choice();
    void _update_image_status(const ImageSlot* slot);
    void _sync_slide_item(const PptSlide& slide);
    void _update_canvas_size();
    void _show_canvas_slide();
    // Gives a pointer for editing in place, unlike current_slide(), which returns a copy. Do not
    // keep it across anything that replaces current_ or adds, removes or moves slides.
    PptSlide* _current_slide_ref();
    bool _can_edit_slides() const;
    std::optional<PptSlide> _finish_slide_operation(const QString& slide_id);

    // --- image tab (ai_ppt_image_tab.cpp, ai_ppt_image_pickers.cpp)
    QWidget* _build_image_tab();
    void _load_slot_fields();
    void _write_slot_fields(PptSlide& slide);
    void _apply_image_controls();
    ImageSlot* _selected_slot_ref();
    bool _image_writable() const;
    // Expects the project as it was before the operation, so the copy has to be taken before the
    // first change; one taken afterwards would make undo a step that restores nothing.
    void _push_image_undo(const PptProject& before);
    void _image_changed(const QString& message);
    // Takes a reference, so a caller restoring an entry from an undo or redo list must copy it out
    // before removing it from the list.
    void _install_project(const PptProject& project);
    bool _place_image(const ImageSource& source, double score = 0.0);
    QList<ImageSource> _library_candidates();
    // A modal dialog runs its own event loop, so queued planning answers and timer ticks can be
    // delivered while it is open. Pointers into the project and earlier checks of its state must
    // be renewed after this returns.
    int _exec(QDialog* dialog);
    bool _confirm(const QString& title, const QString& text);
    // Use this instead of shell_, which is empty when the options brought no shell.
    platform::Shell& _shell();

    // --- quality review (ai_ppt_workbench_quality.cpp)
    void _wire_quality_controls();
    void _reopen_quality_dialog();

    // --- state
    bool read_only_ = false;
    // Holds the settings only when the page made them itself. settings_ is the pointer to use in
    // either case and must not be deleted, as it may belong to the caller.
    std::unique_ptr<QSettings> own_settings_;
    QSettings* settings_ = nullptr;
    std::shared_ptr<GeminiCredentialStore> credential_store_;
    std::unique_ptr<PptProjectRepository> repository_;
    std::unique_ptr<PptImageAssetService> image_assets_;
    std::function<AssetCatalogSnapshot()> material_catalog_provider_;
    std::function<std::optional<QVariantMap>(qint64)> material_resolver_;
    InspirationBoardRepository* board_repository_ = nullptr;
    std::shared_ptr<PptPlanningProvider> local_provider_;
    std::shared_ptr<PptPlanningProvider> gemini_provider_;
    AiPptDialogs dialogs_;
    std::map<QString, PptProject> projects_;
    std::optional<PptProject> current_;
    // Filling the form from code emits the same change signals as a user's typing. The handlers
    // need this flag to tell the two apart, or merely showing a project would mark it as edited.
    bool loading_ = false;
    bool dirty_ = false;
    // A plain int, so it belongs to the page's thread alone; runs carry the value they were given
    // at the start.
    int epoch_ = 0;
    QString generation_id_;
    std::shared_ptr<AnalysisCancellationToken> generation_token_;
    std::optional<PptProject> generation_snapshot_;
    // Check isValid() before reading it, since elapsed() on a timer that was never started is
    // undefined.
    QElapsedTimer generation_clock_;  // invalid until the first start
    // The page's shares of the signal objects. Each run holds its own share, so dropping an entry
    // here does not destroy an object that a run is still emitting from.
    std::map<QString, std::shared_ptr<_GenerationSignals>> workers_;
    // Shared so that a run which outlasts the page can still report its end to a tracker that
    // exists.
    std::shared_ptr<_GenerationTracker> tracker_ = std::make_shared<_GenerationTracker>();
    // Read by the pool's permission checks; the page's only state a worker sees.
    std::shared_ptr<std::atomic<bool>> writable_flag_ = std::make_shared<std::atomic<bool>>(true);
    // Slides kept by value, so later edits to the project do not alter them.
    std::map<QString, PptSlide> generated_snapshots_;
    QList<PptSlide> reorder_snapshot_;
    // Each entry is a whole project rather than a single change, so a step back needs no replay.
    // The price is memory that grows with the size of the deck and the number of steps.
    QList<PptProject> quality_undo_, quality_redo_, image_undo_, image_redo_;
    std::optional<QualityReport> last_quality_report_;
    std::shared_ptr<platform::Shell> shell_;
    std::shared_ptr<ExportCancellationToken> export_token_;
    std::optional<AiPptExportResult> last_export_result_;
    bool delete_after_export_ = false;
    // A percentage. It is stored apart from canvas_fit_, so a new page starts fitted to its window
    // while 75 is already in place as the fixed zoom.
    int canvas_zoom_ = 75;
    bool canvas_fit_ = true;
    QTimer generation_timer_;
    // The page's own members are destroyed before the QWidget base deletes the child widgets, so a
    // signal or filtered event from a child in that phase would meet members that are gone.
    // Connections and filters have to be quiet before then.
    bool destroyed_ = false;

    // --- widgets
    QListWidget* project_list_ = nullptr;
    // The widget pointers from here down do not own anything: Qt deletes the widgets through their
    // parents. They stay null until the page is built, so nothing may use them before _build_ui()
    // has run.
    QPushButton* new_button_ = nullptr;
    QPushButton* rename_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QPushButton* input_stage_button_ = nullptr;
    QPushButton* editor_stage_button_ = nullptr;
    QStackedWidget* center_stack_ = nullptr;
    QLineEdit* title_edit_ = nullptr;
    QLineEdit* purpose_edit_ = nullptr;
    QLineEdit* audience_edit_ = nullptr;
    QSpinBox* page_count_ = nullptr;
    QComboBox* aspect_combo_ = nullptr;
    QLabel* outline_count_ = nullptr;
    QPushButton* clear_outline_ = nullptr;
    QPushButton* paste_outline_ = nullptr;
    QPushButton* import_txt_ = nullptr;
    QPushButton* import_md_ = nullptr;
    QPlainTextEdit* outline_edit_ = nullptr;
    QComboBox* theme_combo_ = nullptr;
    QLabel* theme_summary_ = nullptr;
    QComboBox* provider_combo_ = nullptr;
    QComboBox* tier_combo_ = nullptr;
    QLabel* provider_status_ = nullptr;
    QLabel* generation_state_ = nullptr;
    QLabel* generation_details_ = nullptr;
    QLabel* generation_limitations_ = nullptr;
    QProgressBar* busy_bar_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QLabel* save_state_ = nullptr;
    QLabel* bottom_provider_ = nullptr;
    QLabel* bottom_summary_ = nullptr;
    QLabel* export_details_ = nullptr;
    QPushButton* back_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* check_button_ = nullptr;
    QProgressBar* export_progress_ = nullptr;
    QPushButton* cancel_export_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    SlideListWidget* slide_list_ = nullptr;
    SlidePreview* preview_ = nullptr;
    QScrollArea* canvas_scroll_ = nullptr;
    QLabel* canvas_warning_ = nullptr;
    QPushButton* previous_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QCheckBox* fit_box_ = nullptr;
    QComboBox* zoom_combo_ = nullptr;
    QPushButton* zoom_out_ = nullptr;
    QPushButton* zoom_in_ = nullptr;
    QCheckBox* safe_area_box_ = nullptr;
    QCheckBox* grid_box_ = nullptr;
    QPushButton* add_slide_button_ = nullptr;
    QPushButton* duplicate_slide_button_ = nullptr;
    QPushButton* delete_slide_button_ = nullptr;
    QTabWidget* property_tabs_ = nullptr;
    QComboBox* layout_combo_ = nullptr;
    LayoutSelector* layout_gallery_ = nullptr;
    QLabel* layout_description_ = nullptr;
    QLabel* capacity_label_ = nullptr;
    QLineEdit* slide_title_ = nullptr;
    QLineEdit* slide_subtitle_ = nullptr;
    QPlainTextEdit* bullets_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QLineEdit* emphasis_ = nullptr;
    QPlainTextEdit* slot_list_ = nullptr;
    QComboBox* slot_combo_ = nullptr;
    QLabel* image_status_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QLineEdit* background_ = nullptr;
    QLineEdit* accent_ = nullptr;
    QComboBox* style_theme_ = nullptr;
    QLabel* theme_description_ = nullptr;
    QPushButton* restore_button_ = nullptr;
    QPushButton* replan_button_ = nullptr;
    QPushButton* to_image_layout_ = nullptr;
    QLabel* image_preview_ = nullptr;
    QLineEdit* slot_purpose_ = nullptr;
    QLineEdit* slot_caption_ = nullptr;
    QComboBox* crop_combo_ = nullptr;
    QComboBox* focus_combo_ = nullptr;
    QLineEdit* alt_text_ = nullptr;
    QLineEdit* attachment_ = nullptr;
    QPushButton* library_image_ = nullptr;
    QPushButton* board_image_ = nullptr;
    QPushButton* local_image_ = nullptr;
    QPushButton* recommend_image_ = nullptr;
    QPushButton* clear_image_ = nullptr;
    QPushButton* reveal_image_ = nullptr;
    QPushButton* placeholder_image_ = nullptr;
    QPushButton* image_undo_button_ = nullptr;
    QPushButton* image_redo_button_ = nullptr;
    QPushButton* deck_recommend_ = nullptr;
};

}  // namespace qimu
