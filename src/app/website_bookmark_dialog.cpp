/*
 * Shows a form for one website bookmark and lets it close with Save only once the name is filled
 * in and the address has been normalised. The constructor fills the fields from the given
 * bookmark, or leaves them empty for a new one. Save runs through accept(), which either shows an
 * error and keeps the dialog open or writes the normalised address back into its field, where
 * values() picks it up.
 */
#include "app/website_bookmark_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "library/website_bookmarks.h"

namespace qimu {

WebsiteBookmarkDialog::WebsiteBookmarkDialog(const Json& groups, const std::optional<QVariantMap>& bookmark,
                                             const QString& current_group_id, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(bookmark ? QStringLiteral("编辑网址") : QStringLiteral("添加网址"));
    setMinimumWidth(480);
    const QVariantMap initial = bookmark.value_or(QVariantMap());

    name_field = new QLineEdit(initial.value(QStringLiteral("name")).toString(), this);
    url_field = new QLineEdit(initial.value(QStringLiteral("url")).toString(), this);
    url_field->setPlaceholderText(QStringLiteral("example.com 或 https://example.com"));
    group_combo = new QComboBox(this);
    if (groups.is_array()) {
        for (const Json& group : groups) {
            group_combo->addItem(json_string(group, "name"), json_string(group, "id"));
        }
    }
    QString wanted = current_group_id;
    // The caller's group wins; the bookmark's own group counts only when none was passed.
    if (wanted.isEmpty() && bookmark) wanted = initial.value(QStringLiteral("group_id")).toString();
    const int found = group_combo->findData(wanted);
    // An id that is not in the list gives -1 and falls back to the first group. With no groups at
    // all the index stays -1, and values() then returns an empty "group_id".
    group_combo->setCurrentIndex(found >= 0 ? found : (group_combo->count() ? 0 : -1));
    note_field = new QPlainTextEdit(this);
    note_field->setPlainText(initial.value(QStringLiteral("note")).toString());
    note_field->setMaximumHeight(90);

    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("名称"), name_field);
    form->addRow(QStringLiteral("网址"), url_field);
    form->addRow(QStringLiteral("分组"), group_combo);
    form->addRow(QStringLiteral("备注"), note_field);

    error_label = new QLabel(this);
    error_label->setObjectName(QStringLiteral("errorLabel"));
    error_label->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Save arrives at the override below, so its checks run before the dialog can close; Cancel
    // skips them.
    connect(buttons, &QDialogButtonBox::accepted, this, &WebsiteBookmarkDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &WebsiteBookmarkDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(error_label);
    layout->addWidget(buttons);
}

QVariantMap WebsiteBookmarkDialog::values() const {
    return {
        {QStringLiteral("name"), name_field->text().trimmed()},
        {QStringLiteral("url"), url_field->text().trimmed()},
        {QStringLiteral("group_id"), group_combo->currentData().toString()},
        {QStringLiteral("note"), note_field->toPlainText().trimmed()},
    };
}

void WebsiteBookmarkDialog::accept() {
    if (name_field->text().trimmed().isEmpty()) {
        error_label->setText(QStringLiteral("名称不能为空。"));
        return;
    }
    QString normalized;
    try {
        // An address that cannot be used is reported by an exception, whose message goes under the
        // form while the typed text stays for correction.
        normalized = normalize_website_url(url_field->text());
    } catch (const Error& failure) {
        error_label->setText(failure.message());
        return;
    }
    // This has to come before the dialog closes, since values() reads the field and would
    // otherwise return the address as typed.
    url_field->setText(normalized);
    error_label->clear();
    QDialog::accept();
}

}  // namespace qimu
