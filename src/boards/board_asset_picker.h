#pragma once

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QDialog>
#include <QHash>
#include <QList>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

namespace qimu {

// A library asset by id as the window last loaded it, with `thumb_path`; nullopt when unknown.
using BoardAssetResolver = std::function<std::optional<QVariantMap>(qint64 asset_id)>;

// The library as the picker sees it: the window's catalogue snapshot in plain values.
struct BoardAssetCatalog {
    QList<QVariantMap> records;                 // non-deleted assets, in display order
    QList<QVariantMap> folders;                 // id, parent_id (null at the top), name
    QHash<qint64, QSet<qint64>> folder_assets;  // folder id -> ids in it or below it

    // From the snapshot map {records, folders, folder_assets}; folder ids may be map keys in text.
    static BoardAssetCatalog from_snapshot(const QVariantMap& snapshot);
};

// Positions of ids in a list. Library ids are mostly dense (row ids), so a table indexed by id
// serves them with one pass over the list; sparse ids are sorted once instead. Either is far
// cheaper to build at 100,000 rows than a hash. An id listed twice answers with its last position.
class IdPositionIndex {
public:
    template <typename Ids, typename IdOf>
    void assign(const Ids& list, IdOf id_of) {
        pairs_.clear();
        table_.clear();
        const size_t count = size_t(list.size());
        if (count == 0) return;
        qint64 low = id_of(list[0]);
        qint64 high = low;
        for (size_t at = 1; at < count; ++at) {
            const qint64 id = id_of(list[at]);
            low = std::min(low, id);
            high = std::max(high, id);
        }
        // The span is compared in unsigned arithmetic: ids at both ends of the 64-bit range overflow it.
        const quint64 span = quint64(high) - quint64(low);
        if (span < quint64(4) * count + 1024) {
            base_ = low;
            table_.assign(size_t(span) + 1, -1);
            for (size_t at = 0; at < count; ++at) table_[size_t(quint64(id_of(list[at])) - quint64(low))] = qint64(at);
            return;
        }
        pairs_.reserve(count);
        for (size_t at = 0; at < count; ++at) pairs_.emplace_back(id_of(list[at]), at);
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The position, or -1 when the id is not listed.
    qint64 find(qint64 id) const {
        if (!table_.empty()) {
            if (id < base_) return -1;
            const quint64 offset = quint64(id) - quint64(base_);
            return offset < table_.size() ? table_[size_t(offset)] : -1;
        }
        auto after = std::upper_bound(pairs_.begin(), pairs_.end(), id,
                                      [](qint64 wanted, const auto& pair) { return wanted < pair.first; });
        if (after == pairs_.begin() || (after - 1)->first != id) return -1;
        return qint64((after - 1)->second);
    }

private:
    qint64 base_ = 0;
    std::vector<qint64> table_;  // by id - base_: the position, -1 for an id not listed
    std::vector<std::pair<qint64, size_t>> pairs_;
};

// The picker's rows: the visible records' ids and positions in the dialog's record list, and the
// icons decoded so far. Texts are read from the records when a row is drawn: a hundred thousand
// labels made up front cost more than the rest of an opening.
class PickerAssetModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int AssetIdRole = Qt::UserRole + 1;
    using QAbstractListModel::QAbstractListModel;

    // `sources` rise: the rows keep the order of the records they show.
    void reset_rows(std::vector<qint64> ids, std::vector<qsizetype> sources);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    qint64 asset_id(int row) const { return ids_.at(size_t(row)); }
    QString text(int row) const { return text_lookup ? text_lookup(sources_.at(size_t(row))) : QString(); }
    // The row showing an asset (its last when listed twice), -1 when none does.
    int row_of(qint64 asset_id) const;
    const std::vector<qint64>& ids() const { return ids_; }

    // The list's text of the record at a position.
    std::function<QString(qsizetype source)> text_lookup;
    // The position of the record an id names (-1 when none).
    std::function<qsizetype(qint64 asset_id)> source_lookup;
    // The icon shown for an asset, from the dialog's bounded cache (null when none).
    std::function<QPixmap(qint64)> icon_lookup;
    void icon_changed(qint64 asset_id);

private:
    std::vector<qint64> ids_;
    std::vector<qsizetype> sources_;
};

// The picker's thumbnail list. A plain left click toggles the item under the mouse alone (it
// clears every other visible selection); Ctrl, Shift, other buttons and presses on empty space
// keep the standard behaviour.
class AssetSelectionListWidget : public QListView {
    Q_OBJECT
public:
    explicit AssetSelectionListWidget(QWidget* parent = nullptr);

    PickerAssetModel* asset_model() const { return model_; }
    // Rows selected now, and a silent selection of exactly the rows whose ids are in `ids`.
    QList<int> selected_rows() const;
    void select_ids_silently(const QSet<qint64>& ids);
    // The visible rows, first to last (for loading icons of what the user sees first).
    std::pair<int, int> visible_row_range() const;

signals:
    void asset_double_clicked(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    PickerAssetModel* model_;
};

// A modal, read-only browser of the library for choosing assets: folders on the left, the
// thumbnail list on the right, a search field above and the count below. It works on a snapshot
// and never opens the library; selections survive folder and search changes.
class BoardAssetPickerDialog : public QDialog {
    Q_OBJECT
public:
    BoardAssetPickerDialog(const QList<QVariantMap>& records, const QList<QVariantMap>& folders,
                           const QHash<qint64, QSet<qint64>>& folder_assets, BoardAssetResolver resolver = {},
                           QWidget* parent = nullptr);
    BoardAssetPickerDialog(const BoardAssetCatalog& catalog, BoardAssetResolver resolver = {},
                           QWidget* parent = nullptr);
    ~BoardAssetPickerDialog() override;

    // The selected ids in the order of the records.
    QList<qint64> selected_asset_ids();

    AssetSelectionListWidget* assets() const { return assets_; }
    QPushButton* add_button() const { return add_button_; }
    QLineEdit* search_field() const { return search_; }
    QTreeWidget* category_tree() const { return tree_; }
    QLabel* count_label() const { return count_label_; }
    // The latest preview window (null when none is open).
    QDialog* preview() const { return preview_; }
    quint64 thumbnail_generation() const { return generation_; }
    bool has_icon(qint64 asset_id) const { return icons_.contains(asset_id); }
    int icons_in_flight() const { return int(icon_in_flight_.size()); }

    // Waits until no icon or preview decode is queued or running (tests and benchmarks).
    bool wait_idle(int timeout_ms);

    static constexpr QSize ICON_SIZE{150, 110};
    static constexpr QSize PREVIEW_BOX{860, 650};

private:
    struct Bridge;
    struct FoldJob;
    struct Entry {
        qint64 id = 0;
        qsizetype record = 0;  // position in records_
    };
    using Entries = std::vector<Entry>;

    void build_ui();
    void build_tree();
    void add_folder_children(QTreeWidgetItem* parent, const QVariant& parent_id, QSet<qint64>& seen);
    void refill();
    bool admitted(size_t entry, const QString& needle) const;
    void selection_changed(const QItemSelection& selected, const QItemSelection& deselected);
    void update_count();
    void double_clicked(int row);
    void schedule_icons();
    void request_icons();
    void dispatch();
    void icon_decoded(quint64 generation, qint64 asset_id, const QImage& image);
    void preview_decoded(quint64 request, const QString& title, const QImage& image);
    std::optional<QVariantMap> record_for(qint64 asset_id) const;
    // The list's text: name, else model number, else "素材 <id>".
    QString label_of(const Entry& entry) const;
    QPixmap cached_icon(qint64 asset_id);

    // Built once by the constructor and never changed after: the fold worker reads them too.
    QList<QVariantMap> records_;  // shares the caller's list
    std::shared_ptr<const Entries> entries_;
    IdPositionIndex entry_index_;
    QList<QVariantMap> folders_;
    QHash<qint64, QSet<qint64>> folder_assets_;
    // Ids in any folder, gathered when "未分类" is first shown.
    std::optional<QSet<qint64>> in_some_folder_;
    BoardAssetResolver resolver_;
    // Each record's case-folded search text, in entry order: folded once per dialog on a pool
    // worker that starts with the dialog; the first search takes the result (waiting if needed).
    std::shared_ptr<FoldJob> fold_job_;
    std::vector<QString> folded_;

    QSet<qint64> selection_;
    QSet<qint64> previous_selection_;

    quint64 generation_ = 0;
    bool icons_scheduled_ = false;
    QList<qint64> icon_queue_;
    QSet<qint64> icon_in_flight_;
    QSet<qint64> icon_failed_;
    QHash<qint64, QPixmap> icons_;
    std::list<qint64> icon_order_;  // least recently shown first
    QHash<qint64, std::list<qint64>::iterator> icon_positions_;
    int max_in_flight_ = 2;
    int previews_in_flight_ = 0;
    quint64 preview_request_ = 0;
    std::shared_ptr<Bridge> bridge_;

    QLineEdit* search_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    AssetSelectionListWidget* assets_ = nullptr;
    QLabel* count_label_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPointer<QDialog> preview_;
};

// Asks where new images come from: the library or the computer.
class BoardImageSourceDialog : public QDialog {
    Q_OBJECT
public:
    explicit BoardImageSourceDialog(QWidget* parent = nullptr);
    // Empty until chosen; then "library" or "computer".
    const QString& source() const { return source_; }

private:
    QString source_;
};

}  // namespace qimu
