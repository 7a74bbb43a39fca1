#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QDialog>
#include <QList>

#include "capture/store_radar_models.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace qimu {

// Adds or edits one watched shop. A pasted marketplace address picks the platform and proposes
// the shop's host as its name; storing the record is the caller's business.
class StoreWatchDialog : public QDialog {
    Q_OBJECT
public:
    // `folders` as (folder id, path text) pairs of the library; `store` is the shop to edit, or
    // none to add one.
    explicit StoreWatchDialog(const QList<std::pair<qint64, QString>>& folders,
                              const std::optional<StoreWatch>& store = std::nullopt, QWidget* parent = nullptr);

    // The record as the fields describe it; never fails for the field contents.
    StoreWatch values() const;

    using WarningHandler = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
    // Tests answer the warning box here instead of a modal box.
    void set_warning_handler(WarningHandler handler) { warning_handler_ = std::move(handler); }

    void _sync_store_url_defaults(const QString& raw_url);
    void _accept();

    QLineEdit* name_edit = nullptr;
    QComboBox* platform_combo = nullptr;
    QLineEdit* store_url_edit = nullptr;
    QLineEdit* listing_url_edit = nullptr;
    QComboBox* folder_combo = nullptr;
    QLineEdit* tags_edit = nullptr;
    QPlainTextEdit* notes_edit = nullptr;
    QCheckBox* enabled_check = nullptr;
    QCheckBox* baseline_check = nullptr;

private:
    std::optional<StoreWatch> store_;
    QString _auto_store_name;
    WarningHandler warning_handler_;
};

}  // namespace qimu
