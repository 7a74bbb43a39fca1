/*
 * Builds a flat, read-only, single-selection tree view over a candidate model and fits its columns
 * on request, by the header precision set when the view was made.
 */
#include "library/candidate_list_view.h"

#include <QHeaderView>
#include <QTreeView>

#include "library/candidate_list_model.h"

namespace qimu {

QTreeView* make_candidate_view(CandidateListModel* model, QWidget* parent) {
    auto* view = new QTreeView(parent);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setAlternatingRowColors(true);
    view->setUniformRowHeights(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view does not own the model, so the caller must keep it alive.
    view->setModel(model);
    // 0: only the rows in view count when a column is fitted to its contents.
    view->header()->setResizeContentsPrecision(0);
    return view;
}

void fit_candidate_columns(QTreeView* view) {
    // A view without a model is left alone.
    const int columns = view->model() ? view->model()->columnCount() : 0;
    for (int column = 0; column < columns; ++column) view->resizeColumnToContents(column);
}

}  // namespace qimu
