#pragma once

#include <optional>

#include <QDialog>
#include <QList>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeView;
class QTreeWidget;

namespace qimu {

class CandidateListModel;

// One item the link picker offers, as plain texts: the picker may offer every asset of a large
// library, and a map per item was most of the time its opening took.
struct ResourceCandidate {
    QString type;
    QString id;
    QString title;
    QString module;
    bool trashed = false;

    // The map the window takes back: `type`, `id`, `title`, `module` and `trashed`.
    QVariantMap map() const;
    static ResourceCandidate from_map(const QVariantMap& candidate);
};

// Modal list of the items the user may link to. Candidates are maps with `type`, `id`, `title`,
// `module` and `trashed`; the dialog only reports the pick, the window writes the link. The list
// may hold every asset of the library, so its rows are a view over a model; each row keeps its
// candidate under Qt::UserRole of column 0.
class ResourcePickerDialog : public QDialog {
    Q_OBJECT

public:
    explicit ResourcePickerDialog(QList<ResourceCandidate> candidates, QWidget* parent = nullptr);
    explicit ResourcePickerDialog(const QList<QVariantMap>& candidates, QWidget* parent = nullptr);

    // Empty until the dialog is accepted with a row; then a copy of that row's candidate.
    const std::optional<QVariantMap>& selected_resource() const { return selected_resource_; }

    void refresh();
    void _accept_selected();

    QLineEdit* search_edit() const { return search_; }
    QTreeView* list() const { return list_; }
    CandidateListModel* model() const { return model_; }
    QPushButton* accept_button() const { return accept_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QList<ResourceCandidate> candidates_;
    std::optional<QVariantMap> selected_resource_;
    QLineEdit* search_ = nullptr;
    QTreeView* list_ = nullptr;
    CandidateListModel* model_ = nullptr;
    QPushButton* accept_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// Foldable block of the details panel listing the links of the asset shown there. It holds only
// its rows; every user choice goes out by signal.
class ResourceLinksSection : public QWidget {
    Q_OBJECT

public:
    explicit ResourceLinksSection(QWidget* parent = nullptr);

    void set_links(const QList<QVariantMap>& links, qint64 reverse_count, bool writable);
    void _set_expanded(bool expanded);

    QToolButton* toggle_button() const { return toggle_; }
    QWidget* content() const { return content_; }
    QLabel* reverse_label() const { return reverse_label_; }
    QTreeWidget* list() const { return list_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* open_button() const { return open_button_; }
    QPushButton* locate_button() const { return locate_button_; }
    QPushButton* remove_button() const { return remove_button_; }

signals:
    void add_requested();
    void open_requested(const QString& resource_type, const QString& resource_id);
    void locate_requested(const QString& resource_type, const QString& resource_id);
    void remove_requested(const QString& link_id);

private:
    std::optional<QVariantMap> _current_link() const;
    void _open_current();
    void _locate_current();
    void _remove_current();

    QToolButton* toggle_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* reverse_label_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* locate_button_ = nullptr;
    QPushButton* remove_button_ = nullptr;
};

}  // namespace qimu
