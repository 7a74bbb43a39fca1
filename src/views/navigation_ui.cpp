/*
 * Filters a fixed list of candidates as the user types and passes the chosen one to a callback.
 * The constructor fills the model once; from then on each text change runs refresh(), which sets
 * the query, makes the first hit current and refits the columns. Return and double click both end
 * in _activate_current(), which reads the current row, so the row refresh() picked is what lets
 * Return work straight after typing.
 */
#include "views/navigation_ui.h"

#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QVBoxLayout>

#include "core/dialog_fit.h"
#include "library/candidate_list_model.h"
#include "library/candidate_list_view.h"

namespace qimu {

GlobalQuickSearchDialog::GlobalQuickSearchDialog(QList<QVariantMap> candidates, Activate activate, QWidget* parent)
    : QDialog(parent), activate_(std::move(activate)) {
    setWindowTitle(QStringLiteral("全局快捷搜索"));
    fit_window_to_screen(this, {760, 560});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("搜索素材、灵感板、文件、工作流项目和系统工具（Ctrl+K）"), this));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("输入名称、款号、模块或命令"));
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);

    model_ = new CandidateListModel({QStringLiteral("名称"), QStringLiteral("类型"), QStringLiteral("所在模块")}, this);
    // The searchable text runs across the joining blanks, so "01 链条" finds a model number ending
    // in 01 followed by that tag.
    model_->set_candidates(std::move(candidates), [](const QVariantMap& candidate) {
        const QString title = candidate.value(QStringLiteral("title")).toString();
        const QString type_label = candidate.value(QStringLiteral("type_label")).toString();
        const QString module = candidate.value(QStringLiteral("module")).toString();
        // Subtitle and id are searchable but have no column, so a row can match on text it does
        // not show: A, B, C, D and 7 for title, subtitle, type, module and id give "A B C D 7".
        return CandidateListModel::Entry{{title, type_label, module},
                                         title + QLatin1Char(' ') +
                                             candidate.value(QStringLiteral("subtitle")).toString() + QLatin1Char(' ') +
                                             type_label + QLatin1Char(' ') + module + QLatin1Char(' ') +
                                             candidate.value(QStringLiteral("id")).toString()};
    });
    results_ = make_candidate_view(model_, this);
    layout->addWidget(results_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { _activate_current(); });
    connect(results_, &QTreeView::doubleClicked, this, [this] { _activate_current(); });
    search_->setFocus();
    // No text has changed yet, so the first selection must be asked for here.
    refresh();
}

void GlobalQuickSearchDialog::refresh() {
    model_->set_query(fold_search_text(search_->text().trimmed()));
    if (model_->rowCount() > 0) results_->setCurrentIndex(model_->index(0, 0));
    fit_columns();
}

void GlobalQuickSearchDialog::fit_columns() { fit_candidate_columns(results_); }

void GlobalQuickSearchDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The rows in view are known only once the list has its size.
    fit_columns();
    search_->setFocus();
}

void GlobalQuickSearchDialog::_activate_current() {
    const QModelIndex current = results_->currentIndex();
    if (!current.isValid()) return;
    const QVariantMap chosen = model_->candidate(current.row());
    // Runs before accept(), while the dialog is still open; calling an empty std::function would
    // throw.
    if (activate_) activate_(chosen);
    accept();
}

}  // namespace qimu
