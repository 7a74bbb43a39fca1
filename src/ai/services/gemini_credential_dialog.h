#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qimu {

class GeminiCredentialStore;

// The one editor of the user's Gemini API key. Only the key's mask is ever shown; the field is
// emptied after every save attempt and every successful clear.
class GeminiCredentialDialog : public QDialog {
    Q_OBJECT

public:
    explicit GeminiCredentialDialog(GeminiCredentialStore& credential_store, QWidget* parent = nullptr);

    QLabel* status_label() const { return status_label_; }
    QLineEdit* key_edit() const { return key_edit_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* clear_button() const { return clear_button_; }

signals:
    void credential_changed();

private:
    void _refresh_status(const QString& message = {});
    void _save();
    void _clear();

    GeminiCredentialStore& store_;
    QLabel* status_label_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
};

}  // namespace qimu
