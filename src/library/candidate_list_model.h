#pragma once

#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace qimu {

// The rows of a searchable list of string-keyed candidates (the link picker, the quick search).
// Each candidate's cells and its folded search text are made once, when the list is handed over;
// a search only picks the candidates that match, so a keystroke over a hundred thousand candidates
// builds no item per row and folds no text again.
class CandidateListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    struct Entry {
        QStringList cells;    // one text per column
        QString search_text;  // as it is; folded when the list is set
    };
    using Describe = std::function<Entry(const QVariantMap& candidate)>;
    // The candidate behind entry `source`, made when it is asked for.
    using CandidateAt = std::function<QVariantMap(qsizetype source)>;
    // The text of one cell of the candidate at `source`, made when its row is drawn.
    using CellAt = std::function<QString(qsizetype source, int column)>;

    explicit CandidateListModel(QStringList headers, QObject* parent = nullptr);

    void set_candidates(QList<QVariantMap> candidates, const Describe& describe);
    // The entries as they are (search texts folded here); the caller keeps what the candidates
    // are made from. A hundred thousand maps made up front cost more than the rest of an opening.
    void set_entries(std::vector<Entry> entries, CandidateAt candidate_at);
    // Candidates the caller keeps whole: one search text each (folded here, in place), their cells
    // read when drawn. A list of cells per candidate made up front was most of the opening of a
    // list of a hundred thousand.
    void set_sources(std::vector<QString> search_texts, CellAt cell_at, CandidateAt candidate_at);
    // Shows the candidates, in their order, whose search text contains `folded_query` (trimmed and
    // folded by the caller); every candidate for an empty query.
    void set_query(const QString& folded_query);

    // The candidate shown in `row`; empty outside the rows.
    QVariantMap candidate(int row) const;
    qsizetype candidate_count() const { return static_cast<qsizetype>(search_texts_.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    int source_row(int row) const { return all_ ? row : shown_[static_cast<size_t>(row)]; }

    QStringList headers_;
    QVariantMap candidate_at(int source) const;

    QList<QVariantMap> candidates_;
    CandidateAt candidate_at_;
    CellAt cell_at_;
    std::vector<QStringList> cells_;      // unless cell_at_ reads them
    std::vector<QString> search_texts_;  // folded
    std::vector<int> shown_;
    bool all_ = true;
};

// `case_fold` with a fast path for the texts these lists hold: ASCII and CJK ideographs, whose
// folding is plain lower-casing and nothing. Any other character takes the full folding.
QString fold_search_text(const QString& text);
// The same folding of a text the caller owns, without a copy where only A to Z change.
void fold_search_text_in_place(QString& text);

}  // namespace qimu
