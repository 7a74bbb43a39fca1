#pragma once

#include <functional>

#include <QDialog>
#include <QList>
#include <QVariantMap>

class QLineEdit;
class QTreeView;

namespace qimu {

class CandidateListModel;

// One search box over everything the window knows by name. It only filters the candidates it is
// given (maps with `title`, `subtitle`, `type_label`, `module`, `id`; a missing field is empty
// text) and hands the chosen one to `activate`; the window builds the list and carries out the
// choice. The list can hold every asset of the library, so its rows are a view over a model,
// each row keeping its candidate under Qt::UserRole of column 0.
class GlobalQuickSearchDialog : public QDialog {
    Q_OBJECT

public:
    using Activate = std::function<void(const QVariantMap& candidate)>;

    GlobalQuickSearchDialog(QList<QVariantMap> candidates, Activate activate, QWidget* parent = nullptr);

    // Refills the result list from the search text.
    void refresh();
    // Hands the current row's candidate to `activate` and closes as accepted; without a current
    // row nothing happens and the dialog stays.
    void _activate_current();

    QLineEdit* search_edit() const { return search_; }
    QTreeView* results() const { return results_; }
    CandidateListModel* model() const { return model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fit_columns();

    Activate activate_;
    QLineEdit* search_ = nullptr;
    QTreeView* results_ = nullptr;
    CandidateListModel* model_ = nullptr;
};

}  // namespace qimu
