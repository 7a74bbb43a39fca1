#pragma once

#include <optional>

#include <QFrame>
#include <QListView>
#include <QPixmap>
#include <QPair>
#include <QString>
#include <QTextEdit>
#include <QVariantMap>

#include "core/autosave_wait.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMimeData;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace qimu {

// Every list item carries its file id as text under this role.
inline constexpr int FILE_ID_ROLE = Qt::UserRole + 80;

// A category as the page's drop-downs and menus offer it: its " / " path label and its id.
using CategoryEntry = QPair<QString, QString>;

// "0 B", "1.5 KB", … up to TB, one decimal above bytes.
QString _human_size(qint64 value);
// A stored ISO-8601 time in local time as "yyyy-MM-dd HH:mm"; "—" when empty, other text unchanged.
QString _local_time(const QString& value);

// The drag payload of managed files: ASCII ids, one line feed between them, none at the end.
QByteArray managed_files_payload(const QStringList& ids);

// The list of managed files. It never touches the store: drops of local files and context-menu
// requests go out by signal, and the ids it drags out are read by the navigation tree.
class ManagedFileList : public QListView {
    Q_OBJECT
public:
    explicit ManagedFileList(QWidget* parent = nullptr);

    // In the order the selection model reports them.
    QStringList selected_ids() const;
    // What a drag of the selection carries; null with nothing selected.
    QMimeData* drag_data() const;
    // Drops in and drags out follow the page's write gate.
    void set_transfers_enabled(bool enabled);

signals:
    void external_files_dropped(const QStringList& paths);
    void context_menu_requested(const QPoint& position);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// A path shown whole in a narrow panel: read-only, selectable and copyable, wrapped between words
// and, where a folder or file name is wider than the panel, anywhere inside it. Like a word-wrapped
// label its height follows its width, so the layout gives it every line it needs.
class WrappedPathView : public QTextEdit {
    Q_OBJECT
public:
    explicit WrappedPathView(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_height();
};

// The editor of one file's details. Edits are sent as one save map (all five keys) after a
// 450 ms quiet period, so that a burst of keystrokes costs one write.
class FileDetailsPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int AUTOSAVE_DELAY_MS = 450;
    // However long typing goes on, the first unsaved edit is written no later than this.
    static constexpr int AUTOSAVE_MAX_DELAY_MS = 2000;

    explicit FileDetailsPanel(QWidget* parent = nullptr);

    const QString& record_id() const { return record_id_; }
    void set_categories(const QList<CategoryEntry>& entries, const QString& selected);
    void show_record(const QVariantMap& record, const QList<CategoryEntry>& entries);
    void clear(int multiple = 0);
    void set_writable(bool flag);

    // The edit still waiting for its timer, or a name typed but not finished, taken out of the
    // panel (the timer stops), so that the page can write it for its own file before the panel
    // shows something else.
    std::optional<QVariantMap> take_pending();
    // Whether an edit waits for its timer.
    bool has_pending() const;
    // Starts the wait for a name typed but not finished (no Return, the field not left).
    void commit_editors();
    // The map the panel would send now.
    QVariantMap save_map() const;
    QTimer* save_timer() const { return save_timer_; }
    // The wait of that timer: restarted by every edit, never beyond the cap after the first.
    AutosaveWait save_wait{AUTOSAVE_DELAY_MS, AUTOSAVE_MAX_DELAY_MS};

signals:
    void save_requested(const QVariantMap& values);
    void open_requested();
    void locate_requested();

private:
    void schedule_save();
    void timer_fired();
    bool name_typed() const;
    void apply_field_state();

    QString record_id_;
    bool loading_ = false;
    bool writable_ = true;
    QTimer* save_timer_;
    QLabel* preview_;
    // The picture last shown, by thumbnail path, modification time and size: a write to the shown
    // file shows it again, and the same thumbnail is not decoded and scaled once more.
    QString preview_path_;
    qint64 preview_mtime_ms_ = 0;
    qint64 preview_bytes_ = -1;
    QPixmap preview_picture_;
    QLineEdit* name_edit_;
    QLabel* type_label_;
    QComboBox* category_combo_;
    QLabel* size_label_;
    QLabel* created_label_;
    QLabel* modified_label_;
    QLabel* opened_label_;
    WrappedPathView* path_view_;
    WrappedPathView* source_view_;
    QCheckBox* favorite_box_;
    QPlainTextEdit* notes_edit_;
    QPushButton* open_button_;
    QPushButton* locate_button_;
};

}  // namespace qimu
