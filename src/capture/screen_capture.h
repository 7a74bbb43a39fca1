#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include "core/error.h"
#include "platform/platform.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScreen;

// Region screenshots: the system-wide key that starts one, the dimmed overlays on which the user
// drags the region, the grab of the whole desktop it is cut from, and the preview where the cut
// is named before the window stores it.

namespace qimu {

class ScreenCaptureError : public Error {
public:
    using Error::Error;
};
using ScreenCaptureValidationError = KindError<ScreenCaptureError, ErrorKind::Validation>;

// Modifier flags of a parsed key; the no-repeat flag is always part of the result.
inline constexpr int MOD_ALT = 1;
inline constexpr int MOD_CONTROL = 2;
inline constexpr int MOD_SHIFT = 4;
inline constexpr int MOD_WIN = 8;
inline constexpr int MOD_NOREPEAT = 16384;
inline constexpr int DEFAULT_SCREENSHOT_HOTKEY_ID = 64612;

struct ParsedGlobalHotkey {
    int modifiers = 0;    // MOD_* flags with MOD_NOREPEAT
    int virtual_key = 0;  // A-Z and 0-9 as their character codes, F1-F24 as 112-135
    QString text;         // Qt's portable spelling ("Alt+Q")
};

// Throws ScreenCaptureValidationError with the sentence to show the user.
ParsedGlobalHotkey parse_global_hotkey(const QString& sequence_text);

// The screenshot key, registered with the desktop. The class keeps the name the rest of the
// program knows it by; it sits over whatever the platform layer offers (an X11 key grab here).
class WindowsGlobalHotkey : public QObject {
    Q_OBJECT
public:
    // Without a backend the platform's own is used (which needs the application object).
    explicit WindowsGlobalHotkey(int hotkey_id = DEFAULT_SCREENSHOT_HOTKEY_ID, QObject* parent = nullptr,
                                 std::unique_ptr<platform::GlobalHotkey> backend = {});
    ~WindowsGlobalHotkey() override;

    int hotkey_id() const { return hotkey_id_; }
    // The portable text of the last key given to `register_hotkey`, also when it was refused.
    const QString& sequence() const { return sequence_; }
    bool registered() const { return registered_; }
    // Why the last registration failed (Taken or Unavailable); Registered after a success.
    platform::HotkeyResult last_result() const { return last_result_; }

    // A parse error is thrown before the current registration is touched. False when the desktop
    // refused the key.
    bool register_hotkey(const QString& sequence_text);
    void unregister();
    // Unregisters for good; the window calls it when it closes.
    void close();
    void set_backend(std::unique_ptr<platform::GlobalHotkey> backend);

signals:
    void activated();

private:
    int hotkey_id_;
    QString sequence_;
    bool registered_ = false;
    platform::HotkeyResult last_result_ = platform::HotkeyResult::Unavailable;
    std::unique_ptr<platform::GlobalHotkey> backend_;
};

// The whole virtual desktop in physical pixels (RGBA8888) and the physical desktop coordinate of
// its top-left pixel.
struct DesktopSnapshot {
    QImage image;
    QPoint physical_origin;
};

DesktopSnapshot grab_virtual_desktop(platform::ScreenGrabber& grabber);
DesktopSnapshot grab_virtual_desktop();

class ScreenshotOverlay;

// One region screenshot at a time: the desktop is grabbed first, then every screen is covered by
// an overlay. The drag is painted in logical coordinates and cut in physical pixels, taken from
// the physical pointer, so the cut is right at any scale factor.
class ScreenshotController : public QObject {
    Q_OBJECT
public:
    static constexpr int MINIMUM_PIXELS = 8;

    // Without a grabber the platform's own is used.
    explicit ScreenshotController(QObject* parent = nullptr, std::shared_ptr<platform::ScreenGrabber> grabber = {});
    ~ScreenshotController() override;

    void set_grabber(std::shared_ptr<platform::ScreenGrabber> grabber);

    // Does nothing while overlays are shown. A failed grab throws before any overlay exists.
    void start();
    void cancel();
    void begin(const QPoint& logical, const QPoint& physical);
    void update_selection(const QPoint& logical, const QPoint& physical);
    void finish();
    // The drag in logical global coordinates, both corner pixels included; null when none.
    QRect logical_selection() const;
    QPoint physical_cursor();

    std::optional<DesktopSnapshot> snapshot;
    // Non-empty exactly while a screenshot is in progress.
    QList<QPointer<ScreenshotOverlay>> overlays;
    bool selecting = false;
    QPoint logical_start, logical_current;
    QPoint physical_start, physical_current;

signals:
    void captured(const QImage& image);
    void cancelled();
    void selection_too_small();

private:
    static constexpr int SPARE_OVERLAY_LIFETIME_MS = 120000;

    void close_overlays();
    void drop_spare_overlays();
    void repaint_selection_change(const QRect& before);

    std::shared_ptr<platform::ScreenGrabber> grabber_;
    // Closed overlays, hidden, for the next start.
    QList<QPointer<ScreenshotOverlay>> spare_overlays_;
    QTimer spare_expiry_;
};

// Covers one screen with its part of the grabbed desktop, dimmed, and the selection undimmed.
class ScreenshotOverlay : public QWidget {
    Q_OBJECT
public:
    ScreenshotOverlay(ScreenshotController* controller, QScreen* screen);

    ScreenshotController* controller() const { return controller_; }
    // Takes the screen's geometry and its part of the controller's snapshot.
    void cover(QScreen* screen);
    // Lets go of the snapshot while the overlay waits hidden for another screenshot.
    void release_pictures();
    // Repaints only the strips where the selection changed from `before` to `after` (global
    // logical rectangles, null for none).
    void selection_changed(const QRect& before, const QRect& after);

    QPaintEngine* paintEngine() const override;

protected:
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The selection in this overlay's own coordinates, clipped to it.
    QRect local_selection(const QRect& global) const;
    void prepare_pictures(QScreen* screen);
    // Draws `area` (own logical coordinates) with `painter` set up for logical coordinates.
    void paint_area(QPainter& painter, const QRegion& area) const;
    void paint_on_screen(const QRegion& exposed);

    ScreenshotController* controller_;
    // The snapshot's part on this screen, undimmed, in physical pixels; it may read the pixels of
    // `snapshot_pixels_`.
    QImage bright_;
    QImage snapshot_pixels_;
    qreal ratio_ = 1.0;
    // On X11 the overlay draws band by band straight into its window, past Qt's paint buffer.
    bool on_screen_ = false;
    std::unique_ptr<platform::WindowSurface> surface_;
    WId surface_window_ = 0;
    QImage band_;
    // What the window shows of the current picture and selection, and whether Qt's own update
    // request is being handled.
    QRegion on_screen_now_;
    bool qt_update_ = false;
};

// The preview after a region screenshot, where the user names the cut, picks its folder and
// chooses what happens to it. It only collects the choice; the window does the rest.
class ScreenshotPreviewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int RETAKE = 2;
    static constexpr int SAVE_AND_ADD_TO_BOARD = 3;
    static constexpr int SAVE_AND_CREATE_TASK = 4;
    static constexpr int SAVE_AND_ADD_TO_PROJECT = 5;

    // `folders`: (folder id, folder path text). Board and workflow writing follow `read_only`
    // when not given.
    ScreenshotPreviewDialog(const QImage& image, const QList<std::pair<qint64, QString>>& folders,
                            std::optional<qint64> default_folder_id, bool read_only, QWidget* parent = nullptr,
                            std::optional<bool> board_writable = std::nullopt,
                            std::optional<bool> workflow_writable = std::nullopt);

    QVariantMap values() const;
    std::optional<qint64> folder_id() const;
    void copy_to_clipboard();

    QImage image;
    QLabel* read_only_banner = nullptr;
    QLabel* preview_label = nullptr;
    QLineEdit* name_field = nullptr;
    QLineEdit* description_field = nullptr;
    QLineEdit* bag_type_field = nullptr;
    QLineEdit* material_field = nullptr;
    QLineEdit* color_field = nullptr;
    QLineEdit* tags_field = nullptr;
    QPlainTextEdit* notes_field = nullptr;
    QComboBox* folder_combo = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* save_board_button = nullptr;
    QPushButton* save_task_button = nullptr;
    QPushButton* save_project_button = nullptr;
    QPushButton* retake_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* cancel_button = nullptr;
};

}  // namespace qimu
