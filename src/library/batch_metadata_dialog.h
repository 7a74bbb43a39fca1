#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <QDialog>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QVariantMap>

#include "library/batch_metadata_service.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace qimu {

// Modal editor of several selected assets at once: pick fields, preview the effect, commit in one
// transaction, browse the history and take back the newest batch.
class BatchMetadataDialog : public QDialog {
    Q_OBJECT

public:
    // One message box the dialog wants answered; tests answer them without showing a window.
    struct Prompt {
        QMessageBox::Icon icon = QMessageBox::Information;
        QString title;
        QString text;
        QString informative_text;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
        QMap<QMessageBox::StandardButton, QString> button_texts;
    };
    using PromptHandler = std::function<QMessageBox::StandardButton(QWidget* parent, const Prompt&)>;

    BatchMetadataDialog(BatchMetadataService& service, QList<qint64> asset_ids,
                        QHash<qint64, QVariantMap> records_by_id, QList<QVariantMap> folders,
                        QWidget* parent = nullptr);
    ~BatchMetadataDialog() override;

    void set_prompt_handler(PromptHandler handler) { prompt_ = std::move(handler); }

    QVariantMap collect_changes() const;
    const std::optional<BatchPreview>& current_preview() const { return preview_; }

    void _preview();
    void _commit();
    void _undo_latest();
    void _refresh_history();
    void _show_filename_suggestions();

    QLabel* header_label() const { return header_; }
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* field_check(const QString& field) const { return checks_.value(field); }
    QLineEdit* field_edit(const QString& field) const { return edits_.value(field); }
    QCheckBox* folder_check() const { return folder_check_; }
    QComboBox* folder_combo() const { return folder_combo_; }
    QLabel* impact_label() const { return impact_; }
    QTreeWidget* preview_list() const { return preview_list_; }
    QTreeWidget* history_list() const { return history_list_; }
    QPushButton* undo_button() const { return undo_button_; }
    QPushButton* preview_button() const { return preview_button_; }
    QPushButton* commit_button() const { return commit_button_; }
    QPushButton* filename_button() const { return filename_button_; }
    QPushButton* close_button() const { return close_button_; }
    // The progress window while a commit runs, else null.
    QProgressDialog* progress_dialog() const { return progress_; }

private:
    void _invalidate_preview();
    BatchResult _apply_with_progress(const BatchPreview& preview);
    QMessageBox::StandardButton _ask(const Prompt& prompt);
    void _inform(const QString& title, const QString& text);
    void _warn(const QString& title, const QString& text);

    BatchMetadataService& service_;
    QList<qint64> asset_ids_;
    QHash<qint64, QVariantMap> records_by_id_;
    QList<QVariantMap> folders_;
    std::optional<BatchPreview> preview_;
    PromptHandler prompt_;

    QLabel* header_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QMap<QString, QCheckBox*> checks_;
    QMap<QString, QLineEdit*> edits_;
    QCheckBox* folder_check_ = nullptr;
    QComboBox* folder_combo_ = nullptr;
    QPushButton* filename_button_ = nullptr;
    QLabel* impact_ = nullptr;
    QTreeWidget* preview_list_ = nullptr;
    QTreeWidget* history_list_ = nullptr;
    QPushButton* undo_button_ = nullptr;
    QPushButton* preview_button_ = nullptr;
    QPushButton* commit_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QProgressDialog* progress_ = nullptr;
};

// The text a map of field values shows in the preview list: JSON with ", " and ": ", non-ASCII kept.
QString batch_display_json(const Json& value);
// Folder ids joined by ", ", or "未分类" for none.
QString batch_folder_text(const QList<qint64>& folder_ids);

}  // namespace qimu
