#pragma once

#include <functional>
#include <map>

#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class QLineEdit;
class QPlainTextEdit;
class QGridLayout;

namespace qimu {

class BoardCardItem;
class BoardImageHost;

// Kept apart from the card vocabulary, whose entry for a series field has the same name.
namespace board_ui {

// One picture of a series section: a small control that paints itself. A form may show a hundred
// of them, and a tool button costs a style-sheet query of its layout margins when created and a
// full style-sheet polish when shown; this one is drawn the same way under any style sheet.
// Clicked with the left button (or Space, Return) it emits `clicked`; the right button asks for
// the context menu through the usual `customContextMenuRequested`.
class SeriesThumbnail : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize SIZE{82, 66};

    explicit SeriesThumbnail(QWidget* parent = nullptr);
    void set_picture(const QPixmap& picture);
    QPixmap picture() const { return picture_; }

signals:
    void clicked();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPixmap picture_;
    bool pressed_ = false;
    bool hovered_ = false;
};

// One series section's images inline: thumbnails, a menu per thumbnail and "＋ 添加图片". It edits
// its own copies of the lists and hands them to `store` after every change; `on_staged` hears of
// the attachment names created and of the lists before and after, `on_changed` of the change.
class SeriesImageField : public QFrame {
    Q_OBJECT
public:
    using Changed = std::function<void()>;
    using Staged =
        std::function<void(const QStringList& created, const QVariantList& before, const QVariantList& after)>;
    using Store = std::function<void(const QVariantList& primary, const QList<QVariantList>& legacy_lists)>;

    SeriesImageField(BoardImageHost* workspace, const QVariantList& primary, const QString& label, const QString& key,
                     const QList<QVariantList>& legacy_lists = {}, Changed on_changed = {}, Staged on_staged = {},
                     Store store = {}, QWidget* parent = nullptr);

    // The descriptors shown, in order (the lists concatenated, non-maps and repeats left out).
    QVariantList entry_descriptors() const;
    int entry_count() const { return int(entries_.size()); }
    SeriesThumbnail* thumbnail(int entry) const { return thumbnails_.value(entry); }

    void open_entry(int entry);
    void move_entry(int entry, int delta);
    void remove_entry(int entry);
    void add_images();

protected:
    void paintEvent(QPaintEvent* event) override;

    BoardImageHost* workspace = nullptr;
    QVariantList primary;
    QList<QVariantList> legacy_lists;
    QString label;
    QString key;

private:
    struct Entry {
        int list = 0;  // 0: primary, else legacy_lists[list - 1]
        int index = 0;
        QVariantMap descriptor;
    };
    QVariantList& list_of(int list) { return list == 0 ? primary : legacy_lists[list - 1]; }
    void collect();
    void rebuild();
    void finish(bool changed);
    void refresh_icons(const QString& path);

    Changed on_changed_;
    Staged on_staged_;
    Store store_;
    QList<Entry> entries_;
    QList<SeriesThumbnail*> thumbnails_;
    QHash<SeriesThumbnail*, QString> paths_;
    QGridLayout* grid_ = nullptr;
};

}  // namespace board_ui

// The form for one card's text and structured fields, and the image lists of the professional
// kinds. It edits a copy; nothing reaches the card before apply().
class CardEditorDialog : public QDialog {
    Q_OBJECT
public:
    CardEditorDialog(BoardCardItem* item, BoardImageHost* workspace = nullptr, QWidget* parent = nullptr);

    // Writes the form into the card (found again by id when there is a workspace). Throws
    // BoardValidationError for a link that is not http or https, and then changes nothing.
    void apply();
    // Hands created and dropped attachment names to the workspace's session sets.
    void commit_attachment_changes();
    // Opens the gallery of a material, hardware or competitor card.
    void edit_gallery();

    void accept() override;
    void reject() override;

    QString item_id;
    QString kind;
    QLineEdit* title = nullptr;
    QPlainTextEdit* body = nullptr;
    QLineEdit* source = nullptr;
    QList<QPair<QString, QLineEdit*>> fields;
    std::map<QString, board_ui::SeriesImageField*> series_image_fields;
    QVariantMap data;
    QVariantMap _initial_data;
    QStringList _created_attachment_paths;
    BoardImageHost* workspace = nullptr;

private:
    // The checked link, or throws.
    QString checked_link() const;
    BoardCardItem* card() const;
    BoardCardItem* item_ = nullptr;
};

}  // namespace qimu
