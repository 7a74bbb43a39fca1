#pragma once

#include <optional>

#include <QDialog>
#include <QVariantMap>

#include "core/json.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qimu {

// Adds or edits one website bookmark: name, address, group and note. The address is checked
// and normalised before the dialog may close, so an accepted dialog always carries an address
// the bookmark store takes.
class WebsiteBookmarkDialog : public QDialog {
    Q_OBJECT
public:
    // `groups` as the store lists them; `bookmark` holds "name", "url", "note" and "group_id" when
    // an existing bookmark is edited.
    explicit WebsiteBookmarkDialog(const Json& groups, const std::optional<QVariantMap>& bookmark = std::nullopt,
                                   const QString& current_group_id = {}, QWidget* parent = nullptr);

    // "name", "url", "group_id" and "note" as entered (name and note trimmed).
    QVariantMap values() const;

    void accept() override;

    QLineEdit* name_field = nullptr;
    QLineEdit* url_field = nullptr;
    QComboBox* group_combo = nullptr;
    QPlainTextEdit* note_field = nullptr;
    QLabel* error_label = nullptr;
};

}  // namespace qimu
