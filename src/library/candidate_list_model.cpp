/*
 * Backs a searchable table over a list of candidates. Any of the three setters replaces the
 * contents and shows every entry; set_query then fills shown_ with the positions of the matches,
 * and source_row turns a shown row into a position in the full list. search_texts_ is filled
 * whichever setter ran, so its size is the number of entries. Cells come from cells_ or cell_at_,
 * and candidates from candidates_ or candidate_at_, depending on the setter used last.
 */
#include "library/candidate_list_model.h"

#include "core/text.h"

namespace qimu {

// Lower-cases A to Z in place until a character needs the full folding. In "Ab中É" the A is written
// as a, b and 中 pass, and É hands the partly lowered text to case_fold.
void fold_search_text_in_place(QString& text) {
    char16_t* data = nullptr;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') {
                // data() detaches a string that shares its buffer, so it waits for the first
                // capital; the pointer then stays good because the loop never changes the length.
                if (!data) data = reinterpret_cast<char16_t*>(text.data());
                data[i] = static_cast<char16_t>(c + (u'a' - u'A'));
            }
            continue;
        }
        // CJK ideographs, CJK punctuation and the full-width forms without letters fold to themselves.
        const bool unchanged = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F) ||
                               (c >= 0xFF01 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40);
        // Letters lowered so far fold to themselves again.
        if (!unchanged) {
            text = case_fold(text);
            return;
        }
    }
}

QString fold_search_text(const QString& text) {
    QString out = text;
    fold_search_text_in_place(out);
    return out;
}

CandidateListModel::CandidateListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

void CandidateListModel::set_candidates(QList<QVariantMap> candidates, const Describe& describe) {
    beginResetModel();
    candidates_ = std::move(candidates);
    cells_.clear();
    search_texts_.clear();
    cells_.reserve(static_cast<size_t>(candidates_.size()));
    search_texts_.reserve(static_cast<size_t>(candidates_.size()));
    for (const QVariantMap& candidate : std::as_const(candidates_)) {
        Entry entry = describe(candidate);
        fold_search_text_in_place(entry.search_text);
        cells_.push_back(std::move(entry.cells));
        search_texts_.push_back(std::move(entry.search_text));
    }
    // Functions left by set_entries or set_sources would be preferred over the lists just filled.
    candidate_at_ = {};
    cell_at_ = {};
    shown_.clear();
    all_ = true;
    endResetModel();
}

// Keeps no maps: candidate_at_ is asked with a position in `entries`, so the caller's data must
// keep that order while the model uses it.
void CandidateListModel::set_entries(std::vector<Entry> entries, CandidateAt candidate_at) {
    beginResetModel();
    candidates_.clear();
    candidate_at_ = std::move(candidate_at);
    cell_at_ = {};
    cells_.clear();
    search_texts_.clear();
    cells_.reserve(entries.size());
    search_texts_.reserve(entries.size());
    for (Entry& entry : entries) {
        fold_search_text_in_place(entry.search_text);
        cells_.push_back(std::move(entry.cells));
        search_texts_.push_back(std::move(entry.search_text));
    }
    shown_.clear();
    all_ = true;
    endResetModel();
}

// cells_ stays empty here, so `cell_at` must be callable: data() reads cells_ when it is not.
void CandidateListModel::set_sources(std::vector<QString> search_texts, CellAt cell_at, CandidateAt candidate_at) {
    beginResetModel();
    candidates_.clear();
    candidate_at_ = std::move(candidate_at);
    cell_at_ = std::move(cell_at);
    cells_.clear();
    search_texts_ = std::move(search_texts);
    for (QString& text : search_texts_) fold_search_text_in_place(text);
    shown_.clear();
    all_ = true;
    endResetModel();
}

QVariantMap CandidateListModel::candidate_at(int source) const {
    return candidate_at_ ? candidate_at_(source) : candidates_.at(source);
}

// Matching is case-sensitive on text already folded. Entries "oak", "pine" and "oat" with the
// query "oa" give shown_ {0, 2}, so row 1 is entry 2.
void CandidateListModel::set_query(const QString& folded_query) {
    beginResetModel();
    shown_.clear();
    all_ = folded_query.isEmpty();
    if (!all_) {
        for (size_t i = 0; i < search_texts_.size(); ++i) {
            if (search_texts_[i].contains(folded_query)) shown_.push_back(static_cast<int>(i));
        }
    }
    endResetModel();
}

QVariantMap CandidateListModel::candidate(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return candidate_at(source_row(row));
}

int CandidateListModel::rowCount(const QModelIndex& parent) const {
    // Entries have no children; a tree view asks about them with a valid parent.
    if (parent.isValid()) return 0;
    return all_ ? static_cast<int>(search_texts_.size()) : static_cast<int>(shown_.size());
}

int CandidateListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant CandidateListModel::data(const QModelIndex& index, int role) const {
    // source_row does not check its argument, so a row past the end must stop here.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int source = source_row(index.row());
    if (role == Qt::DisplayRole) {
        if (cell_at_) return index.column() < columnCount() ? cell_at_(source, index.column()) : QString();
        const QStringList& cells = cells_[static_cast<size_t>(source)];
        // An entry with fewer cells than there are headers shows empty text in the rest.
        return index.column() < cells.size() ? cells.at(index.column()) : QString();
    }
    // The map is given for the first column only, so callers must ask there whichever column was
    // clicked.
    if (role == Qt::UserRole && index.column() == 0) return candidate_at(source);
    return {};
}

QVariant CandidateListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size()) {
        return headers_.at(section);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace qimu
