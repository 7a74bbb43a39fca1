#pragma once

#include <QCheckBox>
#include <QFontComboBox>
#include <QImage>
#include <QLabel>

namespace qimu {

// The font picker of a free-text card. The drop-down arrow is painted here so that it stays
// legible whatever the platform style does at a large display scale.
class BoardFontComboBox : public QFontComboBox {
    Q_OBJECT
public:
    explicit BoardFontComboBox(const QString& family, QWidget* parent = nullptr);

signals:
    void family_committed(const QString& family);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool initialising_ = true;
};

// The check box of the free-text switches; its tick is painted here for the same reason.
class BoardPropertyCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit BoardPropertyCheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The preview of an image chosen inside a card; a left click opens the image.
class ClickableImagePreview : public QLabel {
    Q_OBJECT
public:
    explicit ClickableImagePreview(const QImage& image, QWidget* parent = nullptr);
    // A better picture of the same image (it arrived from the decoder).
    void set_source(const QImage& image);
    const QImage& source() const { return _source; }

signals:
    void clicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    QImage _source;
};

}  // namespace qimu
