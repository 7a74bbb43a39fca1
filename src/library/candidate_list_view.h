#pragma once

class QTreeView;
class QWidget;

namespace qimu {

class CandidateListModel;

// A flat list over a candidate model: no root decoration, alternating rows, rows of one height
// (so a hundred thousand rows lay out without asking each for its size), and column widths taken
// from the rows in view.
QTreeView* make_candidate_view(CandidateListModel* model, QWidget* parent);

// Sizes every column to its contents, measured on the rows in view rather than on all of them.
void fit_candidate_columns(QTreeView* view);

}  // namespace qimu
