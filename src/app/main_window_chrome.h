#pragma once

#include <QDialog>
#include <QIconEngine>
#include <QSize>

class QDialogButtonBox;
class QLabel;
class QPushButton;

namespace qimu {

// The visual-search glyph (a framed picture under a magnifier) drawn as strokes on a 20-unit
// grid, so it stays sharp at every scale without an image file.
class ImageSearchIconEngine : public QIconEngine {
public:
    QIconEngine* clone() const override;
    QString key() const override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
};

// The icon of the toolbar's visual search button.
QIcon visual_search_icon();

// Contact QR image shipped with the program, relative to its resource folder.
inline const QString CONTACT_QR_RESOURCE = QStringLiteral("assets/contact_qr.png");

class ContactSupportDialog : public QDialog {
    Q_OBJECT
public:
    // `qr_path` empty: the shipped image.
    explicit ContactSupportDialog(QWidget* parent = nullptr, const QString& qr_path = {});

    QLabel* title_label = nullptr;
    QLabel* description_label = nullptr;
    QString qr_path;
    QLabel* qr_label = nullptr;
    bool qr_loaded = false;
    QSize qr_source_size;
    QSize qr_display_size;
    QLabel* scan_label = nullptr;
    QDialogButtonBox* button_box = nullptr;
    QPushButton* close_button = nullptr;
};

}  // namespace qimu
