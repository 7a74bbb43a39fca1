#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "library/asset_catalog.h"
#include "pattern_sheets/pattern_sheet_editor.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "pattern_sheets/pattern_sheet_pdf.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMimeData;
class QPushButton;
class QScrollArea;
class QShortcut;
class QTabWidget;

namespace qimu {

// The pattern-sheet workspace: the sheets and their trash in two lists, the chosen sheet in the
// editor over its printed form, and the sheet, picture, preview and export commands.
class PatternSheetPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int ACTIVE_TAB = 0;
    static constexpr int TRASH_TAB = 1;

    explicit PatternSheetPage(PatternSheetStore* store, AssetCatalogProvider asset_catalog_provider = {},
                              AssetResolver asset_record_resolver = {}, bool read_only = false,
                              QWidget* parent = nullptr);
    ~PatternSheetPage() override;

    bool read_only() const { return read_only_; }
    void set_read_only(bool flag);
    void refresh_lists(const QString& select_id = {});

    std::optional<PatternSheet> new_sheet(const std::optional<Json>& values = std::nullopt);
    bool save_current();
    std::optional<PatternSheet> save_as(const std::optional<QString>& title = std::nullopt);
    std::optional<PatternSheet> duplicate_current();
    bool rename_current(const std::optional<QString>& title = std::nullopt);
    bool delete_current(bool confirmed = false);
    bool restore_current();

    PatternSheetPrintPreviewDialog* preview_pdf();
    std::optional<QString> export_pdf(const std::optional<QString>& path = std::nullopt);
    // What the export's save dialog proposes for `sheet`: its file name in the documents folder.
    static QString pdf_export_proposal(const PatternSheet& sheet);

    QList<PatternSheetImage> add_image_paths(const QStringList& paths,
                                             const std::optional<QPointF>& drop_point = std::nullopt);
    std::optional<PatternSheetImage> add_clipboard_image(const QImage& image);
    QList<PatternSheetImage> choose_local_images(const std::optional<QStringList>& paths = std::nullopt);
    int paste_images(const QMimeData* mime_data = nullptr);
    int choose_library_images(const std::optional<QList<qint64>>& asset_ids = std::nullopt);

    std::optional<PatternSheet> create_demo_sheet();

    void remove_material_row();
    void zoom_to_entry(int index);
    void zoom_step(int delta);
    // "适合窗口": the zoom that fits the editor into a visible width.
    static int fit_zoom(int visible_width);

    // Whether the editor holds edits that no save has written yet.
    bool has_unsaved_changes() const { return unsaved_; }
    // Asks before unsaved edits would be dropped: true when the caller may go on (saved, or the
    // user chose to drop them, or there was nothing to lose). Edits the user chose to drop stay
    // unsaved until the caller actually replaces them.
    bool confirm_discard_changes();

    const std::optional<PatternSheet>& current_sheet() const { return current_sheet_; }
    PatternSheetEditorCanvas* canvas() const { return canvas_; }
    const PatternSheetRenderer& renderer() const { return renderer_; }
    QPushButton* button(const QString& label) const { return buttons_.value(label); }
    bool active_tab_shown() const { return shown_tab_ == ACTIVE_TAB; }

    QTabWidget* list_tabs = nullptr;
    QListWidget* active_list = nullptr;
    QListWidget* trash_list = nullptr;
    QComboBox* zoom_combo = nullptr;
    QLabel* warning_label = nullptr;
    QLabel* sheet_meta_label = nullptr;
    QLabel* read_only_label = nullptr;
    // Names the sheet files the lists leave out because they cannot be read, and why.
    QLabel* read_failure_label = nullptr;
    QScrollArea* canvas_scroll = nullptr;
    QScrollArea* settings_scroll = nullptr;
    QShortcut* save_shortcut = nullptr;

    // Runs the page's question and warning boxes and returns the button clicked; the window and
    // tests answer through it. Unset: the box is shown modally.
    std::function<QAbstractButton*(QMessageBox& box)> run_box;

signals:
    void status_message(const QString& text);
    void sheet_count_changed(int count);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    // Until the user picks a zoom, the sheet takes the pane's width, at most 100 %.
    void fit_opening_zoom();
    QPushButton* add_button(const QString& label, QWidget* parent, const std::function<void()>& command);
    void update_actions();
    void update_meta_label();
    void refresh_warnings();
    void show_read_failures(const QList<PatternSheetReadFailure>& active,
                            const QList<PatternSheetReadFailure>& trashed);
    void show_warning(const QString& title, const QString& text);
    QMessageBox::StandardButton ask(QMessageBox& box);
    bool load_entry(const QString& sheet_id, bool deleted);
    void clear_current();
    void select_entry(QListWidget* list, const QString& sheet_id);
    void entry_changed(QListWidget* list);
    void tab_changed(int index);
    void editor_changed();
    void apply_editor_mode();
    std::optional<PatternSheet> sheet_from_editor();
    bool can_add_images() const;
    bool writable_sheet() const { return current_sheet_.has_value() && !read_only_ && active_tab_shown(); }

    PatternSheetStore* store_;
    AssetCatalogProvider asset_catalog_provider_;
    AssetResolver asset_record_resolver_;
    bool read_only_ = false;
    PatternSheetRenderer renderer_;
    std::optional<PatternSheet> current_sheet_;
    bool current_deleted_ = false;
    PatternSheetEditorCanvas* canvas_ = nullptr;
    QPointer<PatternSheetPrintPreviewDialog> preview_;
    QHash<QString, QPushButton*> buttons_;
    int shown_tab_ = ACTIVE_TAB;
    bool unsaved_ = false;
    bool loading_ = false;
    QStringList logged_read_failures_;
    bool zoom_chosen_ = false;
};

}  // namespace qimu
