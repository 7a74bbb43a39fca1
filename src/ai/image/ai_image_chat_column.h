#pragma once

#include <QList>
#include <QMargins>
#include <QWidget>

// The column the AI image page stacks its chat history in.

namespace qimu {

// Widgets stacked top to bottom at the column's width, each as high as it asks to be at that width,
// with a fixed gap between them; a widget hidden by its owner takes no room. Unlike a box layout
// the column keeps every widget's height and measures again only the widgets that told it they
// changed (and every widget when the width changes), so that adding a batch of older messages to
// a long history costs the batch and not the history. Widgets far from the part on view can be
// set aside: hidden, keeping their room, so that moving and painting them costs nothing.
//
// A widget can also be let go and its room kept as empty space of the same height, and a widget
// put back into that space later: so a long history keeps widgets only near the view.
//
// Its minimum height is what its widgets need, so a resizable scroll area shows all of them.
class AIImageChatColumn : public QWidget {
    Q_OBJECT

public:
    explicit AIImageChatColumn(QWidget* parent = nullptr);

    void set_margins(const QMargins& margins);
    void set_spacing(int spacing);
    int spacing() const { return spacing_; }

    // Takes the widgets in (as children) before position `index`; they are shown unless their
    // owner hid them.
    void insert_widgets(qsizetype index, const QList<QWidget*>& widgets);
    void add_widget(QWidget* widget);
    // The widget stays a child, out of the column.
    void remove_widget(QWidget* widget);
    qsizetype index_of(const QWidget* widget) const;
    qsizetype count() const { return entries_.size(); }
    // None where the place is empty space.
    QWidget* widget_at(qsizetype index) const { return entries_.value(index).widget; }
    // Where the widget or space at `index` was placed by the last layout.
    QRect place_of(qsizetype index) const;
    // Takes every widget out and forgets every space; the widgets stay children.
    QList<QWidget*> take_all();
    // Takes the widget at `index` out (it stays a child) and keeps its room as empty space.
    QWidget* release(qsizetype index);
    // Puts a widget into the space at `index`.
    void restore(qsizetype index, QWidget* widget);

    // Places the widgets now instead of at the next turn of the event loop.
    void lay_out();
    // Shows the widgets set aside that meet the band from `top` to `bottom` (in the column's
    // coordinates) and sets aside those that do not.
    void show_band(int top, int bottom);
    bool set_aside(const QWidget* widget) const;
    // Measurements since the column was made: what a change of the history costs.
    int measurements() const { return measurements_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QWidget* widget = nullptr;
        int y = 0;
        int height = 0;
        int minimum_width = 0;
        bool dirty = true;
        bool aside = false;
    };
    void measure(Entry& entry, int width);
    void take_in(QWidget* widget);
    void request_layout();
    Entry* entry_of(const QObject* widget);

    QList<Entry> entries_;
    QMargins margins_;
    int spacing_ = 0;
    int measured_width_ = -1;
    int content_height_ = 0;
    int minimum_width_ = 0;
    int measurements_ = 0;
    bool setting_aside_ = false;
};

}  // namespace qimu
