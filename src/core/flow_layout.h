#pragma once

#include <QLayout>
#include <QList>

namespace qimu {

// A row of controls that continues on a new line when the width runs out, so that a narrow pane
// shows every control whole instead of squeezing or cutting them. Items from `trailing_from` on
// keep to the right edge of their line, as they would after a stretch in a box layout. Items that
// trade width for height (word-wrapped labels) take the line's width when they do not fit beside
// the others; items that expand sideways share what their line leaves over.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontal_spacing = 6, int vertical_spacing = 6);
    ~FlowLayout() override;

    // Items added from now on keep to the right edge.
    void begin_trailing() { trailing_from_ = items_.size(); }

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    qsizetype trailing_from_ = -1;
    int horizontal_spacing_;
    int vertical_spacing_;
};

}  // namespace qimu
