/*
 * Shows a modal form in which the user stores or removes the Gemini API key held by a credential
 * store. Save and clear each run through run_guarded, change the store, and then rebuild the
 * status text by reading the store again, so the label reflects what the store reports. The typed
 * key goes from the masked field straight to the store, and the dialog keeps no copy in a member.
 * credential_changed tells listeners that a save or clear went through; a caught credential error
 * ends the action before that signal.
 */
#include "ai/services/gemini_credential_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ai/services/gemini_credentials.h"
#include "core/command_guard.h"

namespace qimu {

// The store is held by reference, so it must outlive the dialog.
GeminiCredentialDialog::GeminiCredentialDialog(GeminiCredentialStore& credential_store, QWidget* parent)
    : QDialog(parent), store_(credential_store) {
    setWindowTitle(QStringLiteral("Gemini API Key 配置"));
    setModal(true);
    setMinimumWidth(470);

    status_label_ = new QLabel(this);
    status_label_->setObjectName(QStringLiteral("geminiKeyStatus"));
    status_label_->setWordWrap(true);
    key_edit_ = new QLineEdit(this);
    key_edit_->setObjectName(QStringLiteral("geminiKeyEdit"));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setClearButtonEnabled(true);
    key_edit_->setPlaceholderText(QStringLiteral("粘贴 Google API Key（不会写入项目文件）"));
    // Created without a parent; addLayout below hands it to the dialog's main layout, which then
    // owns it.
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("当前状态"), status_label_);
    form->addRow(QStringLiteral("API Key"), key_edit_);

    auto* hint = new QLabel(
        QStringLiteral("优先保存到当前用户的系统密钥环；若不可用，可设置 GEMINI_API_KEY 环境变量。界面只显示掩码。"),
        this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #6F6A63;"));

    save_button_ = new QPushButton(QStringLiteral("保存 Key"), this);
    clear_button_ = new QPushButton(QStringLiteral("清除 Key"), this);
    auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(save_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch(1);
    buttons->addWidget(close_button);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addLayout(buttons);

    connect(save_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("gemini_key_save"), [this] { _save(); }); });
    connect(clear_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("gemini_key_clear"), [this] { _clear(); }); });
    // Closing accepts the dialog whether or not a key was saved, so the result code says nothing
    // about the credentials.
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    _refresh_status();
    key_edit_->setFocus();
}

void GeminiCredentialDialog::_refresh_status(const QString& message) {
    QString status;
    // Catching everything here lets the constructor finish and a save or clear still emit its
    // signal when the status cannot be read.
    try {
        const GeminiCredentialStatus current = store_.get_status();
        status = current.status_text();
        if (current.masked_key) status += QStringLiteral("（%1）").arg(*current.masked_key);
        if (!current.credential_manager_available) status += QStringLiteral("；系统密钥环当前不可用");
    } catch (...) {
        status = QStringLiteral("凭据状态读取失败");
    }
    // With an empty message the text would start with a line break; trimmed() removes it.
    status_label_->setText((message + u'\n' + status).trimmed());
    // A message adds a line to the status: an open dialog grows to show it whole.
    if (testAttribute(Qt::WA_Resized) || isVisible()) {
        // Recomputes the layout first, since the new text may wrap differently.
        layout()->activate();
        const int needed = layout()->totalHeightForWidth(width());
        // Grows only: at height 230, a needed 260 resizes the dialog, while 200 leaves it alone.
        if (needed > height()) resize(width(), needed);
    }
}

void GeminiCredentialDialog::_save() {
    try {
        store_.save_key(key_edit_->text());
    } catch (const CredentialOperationError&) {
        key_edit_->clear();
        _refresh_status(QStringLiteral("保存失败：无法安全写入 Key"));
        return;
    } catch (const CredentialValueError&) {
        // A rejected key is wiped from the field too, so a retry means pasting it again.
        key_edit_->clear();
        _refresh_status(QStringLiteral("保存失败：无法安全写入 Key"));
        return;
    }
    key_edit_->clear();
    _refresh_status(QStringLiteral("Key 已安全保存"));
    emit credential_changed();
}

void GeminiCredentialDialog::_clear() {
    bool deleted = false;
    try {
        deleted = store_.clear_key();
    } catch (const CredentialOperationError&) {
        // Unlike a failed save, this leaves typed text in the field.
        _refresh_status(QStringLiteral("清除失败：无法访问系统密钥环"));
        return;
    }
    key_edit_->clear();
    _refresh_status(deleted ? QStringLiteral("本机 Key 已清除") : QStringLiteral("本机没有可清除的 Key"));
    // Also emitted when there was no key to delete.
    emit credential_changed();
}

}  // namespace qimu
