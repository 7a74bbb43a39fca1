#include "library/candidate_list_model.h"

#include "core/text.h"

namespace qimu {

QString fold_search_text(const QString& text) {
    QString out = text;
    char16_t* data = nullptr;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') {
                if (!data) data = reinterpret_cast<char16_t*>(out.data());
                data[i] = static_cast<char16_t>(c + (u'a' - u'A'));
            }
            continue;
        }
        // CJK ideographs, CJK punctuation and the full-width forms without letters fold to themselves.
        const bool unchanged = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F) ||
                               (c >= 0xFF01 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40);
        if (!unchanged) return case_fold(text);
    }
    return out;
}

CandidateListModel::CandidateListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

void CandidateListModel::set_candidates(QList<QVariantMap> candidates, const Describe& describe) {
    beginResetModel();
    candidates_ = std::move(candidates);
    entries_.clear();
    entries_.reserve(static_cast<size_t>(candidates_.size()));
    for (const QVariantMap& candidate : std::as_const(candidates_)) {
        Entry entry = describe(candidate);
        entry.search_text = fold_search_text(entry.search_text);
        entries_.push_back(std::move(entry));
    }
    candidate_at_ = {};
    shown_.clear();
    all_ = true;
    endResetModel();
}

void CandidateListModel::set_entries(std::vector<Entry> entries, CandidateAt candidate_at) {
    beginResetModel();
    candidates_.clear();
    candidate_at_ = std::move(candidate_at);
    entries_ = std::move(entries);
    for (Entry& entry : entries_) entry.search_text = fold_search_text(entry.search_text);
    shown_.clear();
    all_ = true;
    endResetModel();
}

QVariantMap CandidateListModel::candidate_at(int source) const {
    return candidate_at_ ? candidate_at_(source) : candidates_.at(source);
}

void CandidateListModel::set_query(const QString& folded_query) {
    beginResetModel();
    shown_.clear();
    all_ = folded_query.isEmpty();
    if (!all_) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].search_text.contains(folded_query)) shown_.push_back(static_cast<int>(i));
        }
    }
    endResetModel();
}

QVariantMap CandidateListModel::candidate(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return candidate_at(source_row(row));
}

int CandidateListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return all_ ? static_cast<int>(entries_.size()) : static_cast<int>(shown_.size());
}

int CandidateListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant CandidateListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int source = source_row(index.row());
    if (role == Qt::DisplayRole) {
        const QStringList& cells = entries_[static_cast<size_t>(source)].cells;
        return index.column() < cells.size() ? cells.at(index.column()) : QString();
    }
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
