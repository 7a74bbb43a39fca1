/*
 * Turns a key combination into a global hotkey, grabs the whole desktop, lets the user drag a
 * rectangle over it and offers the cut-out picture in a dialog. ScreenshotController::start()
 * takes the snapshot and covers each screen with an overlay; the overlays pass mouse and key
 * events back to the controller, which holds the one selection they share and tells them what to
 * repaint. Positions travel in pairs: logical ones for drawing, physical ones for cutting the
 * snapshot. A session ends in finish() or cancel(), which hide the overlays and keep them for
 * reuse until a timer drops them.
 */
#include "capture/screen_capture.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

namespace qimu {

// ----- the key ----------------------------------------------------------------------------------

ParsedGlobalHotkey parse_global_hotkey(const QString& sequence_text) {
    // Qt's reading normalises spelling and case and turns what it cannot read into nothing.
    const QString portable =
        QKeySequence::fromString(sequence_text, QKeySequence::PortableText).toString(QKeySequence::PortableText);
    // Empty pieces are dropped, so "Ctrl++" leaves only "Ctrl" and is refused below for having no
    // main key. A sequence of two strokes such as "Ctrl+K, Ctrl+C" splits into "Ctrl", "K, Ctrl"
    // and "C", and fails on the middle piece as an unknown modifier.
    QStringList parts;
    for (const QString& part : portable.split(QLatin1Char('+'))) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    // Text that Qt could not read arrives here as an empty list and gets the same refusal as a key
    // without a modifier.
    if (parts.size() < 2) {
        throw ScreenCaptureValidationError(QStringLiteral("全局快捷键必须包含 Alt、Ctrl、Shift 或 Win 修饰键。"));
    }
    int modifiers = 0;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString folded = parts[i].toCaseFolded();
        if (folded == QLatin1String("alt")) {
            modifiers |= MOD_ALT;
        } else if (folded == QLatin1String("ctrl") || folded == QLatin1String("control")) {
            modifiers |= MOD_CONTROL;
        } else if (folded == QLatin1String("shift")) {
            modifiers |= MOD_SHIFT;
        } else if (folded == QLatin1String("win") || folded == QLatin1String("meta") ||
                   folded == QLatin1String("windows")) {
            modifiers |= MOD_WIN;
        } else {
            throw ScreenCaptureValidationError(QStringLiteral("不支持的快捷键修饰键：") + parts[i]);
        }
    }
    const QString key = parts.last().toUpper();
    int virtual_key = 0;
    // For letters and digits the Windows virtual-key code equals the character code, so "Q" gives
    // 81. Any other single character leaves virtual_key at 0 and is refused below.
    if (key.size() == 1) {
        const char16_t c = key.at(0).unicode();
        if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) virtual_key = c;
    } else if (key.size() <= 3 && key.startsWith(QLatin1Char('F'))) {
        // F1 to F24 have consecutive codes from 112: "F5" gives 112 + 5 - 1 = 116 and "F24" gives
        // 135. The test for a leading zero refuses "F0" and "F05". A lone "F" has one character
        // and was taken as a letter above.
        bool ok = false;
        const int n = key.mid(1).toInt(&ok);
        if (ok && key.at(1) != QLatin1Char('0') && n >= 1 && n <= 24) virtual_key = 112 + n - 1;
    }
    if (!virtual_key) {
        throw ScreenCaptureValidationError(QStringLiteral("全局快捷键主键仅支持字母、数字或 F1-F24。"));
    }
    // MOD_NOREPEAT is part of every result; register_hotkey() strips it again before it calls the
    // backend. The text returned is Qt's normalised spelling, not what the caller passed.
    return {modifiers | MOD_NOREPEAT, virtual_key, portable};
}

WindowsGlobalHotkey::WindowsGlobalHotkey(int hotkey_id, QObject* parent,
                                         std::unique_ptr<platform::GlobalHotkey> backend)
    : QObject(parent), hotkey_id_(hotkey_id), backend_(std::move(backend)) {
    // A caller may pass its own backend; without one the platform's is made.
    if (!backend_) backend_ = platform::make_global_hotkey();
}

WindowsGlobalHotkey::~WindowsGlobalHotkey() { close(); }

void WindowsGlobalHotkey::set_backend(std::unique_ptr<platform::GlobalHotkey> backend) {
    // The key is released through the backend that registered it, so this must come before the
    // exchange. The new backend starts with no key: register_hotkey() has to be called again.
    unregister();
    backend_ = std::move(backend);
}

bool WindowsGlobalHotkey::register_hotkey(const QString& sequence_text) {
    // Parsing throws on bad text before anything changes, so an invalid sequence leaves the
    // earlier key registered. Once parsing has succeeded the earlier key is given up, even if the
    // new one is then refused.
    const ParsedGlobalHotkey parsed = parse_global_hotkey(sequence_text);
    unregister();
    sequence_ = parsed.text;
    if (!backend_) {
        last_result_ = platform::HotkeyResult::Unavailable;
        return false;
    }
    const unsigned modifiers = unsigned(parsed.modifiers & ~MOD_NOREPEAT);
    // The callback may outlive this object or the registration, hence the QPointer and the check
    // of registered_: a press delivered after unregister() is dropped. registered_ is set only
    // after the call returns, so a press during registration is dropped too.
    last_result_ = backend_->register_hotkey(modifiers, unsigned(parsed.virtual_key),
                                             [self = QPointer<WindowsGlobalHotkey>(this)] {
                                                 if (self && self->registered_) emit self->activated();
                                             });
    registered_ = last_result_ == platform::HotkeyResult::Registered;
    return registered_;
}

void WindowsGlobalHotkey::unregister() {
    // The flag makes repeated calls harmless: only a successful registration is undone, and only
    // once.
    if (registered_ && backend_) backend_->unregister_hotkey();
    registered_ = false;
}

void WindowsGlobalHotkey::close() {
    // Must run while the backend still exists. After close() a registration reports Unavailable
    // until set_backend() supplies a new backend.
    unregister();
    // Dropping the backend removes its native event filter from the application.
    backend_.reset();
}

// ----- the desktop ------------------------------------------------------------------------------

DesktopSnapshot grab_virtual_desktop(platform::ScreenGrabber& grabber) {
    QImage grabbed = grabber.grab_virtual_desktop();
    if (grabbed.isNull()) throw ScreenCaptureError(QStringLiteral("无法读取屏幕画面。"));
    // Moved, so that the detach below copies only a picture the grabber keeps sharing.
    QImage image = grabbed.format() == QImage::Format_RGBA8888 ? std::move(grabbed)
                                                                : grabbed.convertToFormat(QImage::Format_RGBA8888);
    // Gives the snapshot pixels of its own, so a grabber that reuses its buffer for a later grab
    // cannot change them.
    image.detach();
    // With a ratio of 1 every coordinate used on this image counts real pixels; at a ratio of 2 Qt
    // would draw it at half the size.
    image.setDevicePixelRatio(1.0);
    return {image, grabber.physical_origin()};
}

DesktopSnapshot grab_virtual_desktop() {
    // The grabber lives only for this call; the snapshot outlasts it because its pixels were
    // detached.
    const std::unique_ptr<platform::ScreenGrabber> grabber = platform::make_screen_grabber();
    return grab_virtual_desktop(*grabber);
}

namespace {

const QColor DIM_COLOUR(10, 12, 16, 105);
const QColor OUTLINE_COLOUR(QStringLiteral("#d1a550"));

QRect corners_rect(const QPoint& a, const QPoint& b) {
    // Orders the corners, so a drag in any direction gives the same rectangle. Both corner pixels
    // belong to it: from (10, 10) to (19, 19) is 10 by 10, and a click without a drag is 1 by 1.
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

// The outline's strip of a selection, with a pixel to spare for antialiasing.
QRegion outline_ring(const QRect& rect) {
    // The strip reaches one pixel outside the selection and four inside. A side of 8 pixels or
    // less leaves no inner part, and the whole outer rectangle is returned.
    if (rect.isEmpty()) return {};
    const QRect outer = rect.adjusted(-1, -1, 1, 1);
    const QRect inner = rect.adjusted(4, 4, -4, -4);
    return inner.isEmpty() ? QRegion(outer) : QRegion(outer).subtracted(QRegion(inner));
}

bool on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// One mebibyte, or 262144 pixels of 4 bytes. A window 1920 pixels wide needs 7680 bytes a row, so
// a band holds 136 rows.
constexpr int BAND_BYTES = 1 << 20;

}  // namespace

ScreenshotController::ScreenshotController(QObject* parent, std::shared_ptr<platform::ScreenGrabber> grabber)
    : QObject(parent), grabber_(std::move(grabber)) {
    // Screenshots tend to come in runs; after a quiet spell their memory goes back.
    spare_expiry_.setSingleShot(true);
    spare_expiry_.setInterval(SPARE_OVERLAY_LIFETIME_MS);
    connect(&spare_expiry_, &QTimer::timeout, this, &ScreenshotController::drop_spare_overlays);
}

ScreenshotController::~ScreenshotController() {
    // Closing moves the open overlays to the spares, so it has to come before the spares are
    // dropped.
    close_overlays();
    drop_spare_overlays();
}

void ScreenshotController::drop_spare_overlays() {
    for (const QPointer<ScreenshotOverlay>& overlay : std::as_const(spare_overlays_)) {
        if (overlay) overlay->deleteLater();
    }
    spare_overlays_.clear();
    // The timer can fire while a new session is open. The unused spares go then too, but the
    // grabber keeps its buffers until no overlay is open.
    if (grabber_ && overlays.isEmpty()) grabber_->release_buffers();
}

void ScreenshotController::set_grabber(std::shared_ptr<platform::ScreenGrabber> grabber) {
    grabber_ = std::move(grabber);
}

QPoint ScreenshotController::physical_cursor() {
    // The grabber is made on first use, here or in start(), if none was supplied.
    if (!grabber_) grabber_ = platform::make_screen_grabber();
    return grabber_->physical_cursor();
}

void ScreenshotController::start() {
    // A second start during an open session is ignored. If the grab below throws, no overlay has
    // been made yet, so start() can simply be called again.
    if (!overlays.isEmpty()) return;
    if (!grabber_) grabber_ = platform::make_screen_grabber();
    // Let go first: the last snapshot's memory then serves the new one.
    snapshot.reset();
    // Before any overlay is shown, so that none of them is in the picture.
    snapshot = grab_virtual_desktop(*grabber_);
    selecting = false;
    for (QScreen* screen : QGuiApplication::screens()) {
        ScreenshotOverlay* overlay = nullptr;
        // Looks for a spare already on this screen and takes it out of the list; the loop stops
        // once one is found. Spares of a screen that has gone stay listed until
        // drop_spare_overlays().
        for (qsizetype i = 0; i < spare_overlays_.size() && !overlay; ++i) {
            if (spare_overlays_[i] && spare_overlays_[i]->screen() == screen) overlay = spare_overlays_.takeAt(i);
        }
        if (overlay) {
            // A reused overlay still has the geometry of its last session and no picture, so both
            // are set again. The constructor does this itself for a new one.
            overlay->cover(screen);
        } else {
            overlay = new ScreenshotOverlay(this, screen);
        }
        overlays << overlay;
        overlay->show();
        overlay->raise();
    }
    if (!overlays.isEmpty()) {
        ScreenshotOverlay* first = overlays.first();
        first->activateWindow();
        first->setFocus(Qt::OtherFocusReason);
        // Past the window manager nothing gives the overlay the keyboard; Escape must still work.
        if (on_x11()) first->grabKeyboard();
    }
}

void ScreenshotController::cancel() {
    // The overlays are gone before the signal is emitted, so a receiver may call start() at once.
    close_overlays();
    selecting = false;
    emit cancelled();
}

QRect ScreenshotController::logical_selection() const {
    // In global logical coordinates. The null rectangle returned without a drag is what
    // local_selection() recognises as no selection.
    return selecting ? corners_rect(logical_start, logical_current) : QRect();
}

void ScreenshotController::begin(const QPoint& logical, const QPoint& physical) {
    // The old selection has to be read before the fields change, as the overlays repaint only the
    // difference between the two.
    const QRect before = logical_selection();
    selecting = true;
    logical_start = logical_current = logical;
    physical_start = physical_current = physical;
    repaint_selection_change(before);
}

void ScreenshotController::update_selection(const QPoint& logical, const QPoint& physical) {
    if (!selecting) return;
    const QRect before = logical_selection();
    logical_current = logical;
    physical_current = physical;
    repaint_selection_change(before);
}

void ScreenshotController::repaint_selection_change(const QRect& before) {
    const QRect after = logical_selection();
    // Every overlay is told, since a drag may cross screens; each clips the rectangles to its own
    // area and skips the repaint if its part is unchanged.
    for (const QPointer<ScreenshotOverlay>& overlay : std::as_const(overlays)) {
        if (overlay) overlay->selection_changed(before, after);
    }
}

void ScreenshotController::finish() {
    if (!selecting || !snapshot) return;
    const QRect physical = corners_rect(physical_start, physical_current);
    // The overlays are hidden before any signal goes out, so a receiver can open a dialog or start
    // again without them on top. The snapshot stays, and the cut below is taken from it.
    close_overlays();
    selecting = false;
    if (physical.width() < MINIMUM_PIXELS || physical.height() < MINIMUM_PIXELS) {
        emit selection_too_small();
        return;
    }
    // Moves the selection from desktop to image coordinates: with a desktop origin of (-1920, 0),
    // a left edge at -1900 becomes column 20. Clipping to the image can shrink the rectangle, so
    // its size is checked a second time.
    const QRect cut = physical.translated(-snapshot->physical_origin).intersected(snapshot->image.rect());
    if (cut.width() < MINIMUM_PIXELS || cut.height() < MINIMUM_PIXELS) {
        emit selection_too_small();
        return;
    }
    // copy() gives the receiver separate pixels, so keeping the result does not keep the whole
    // desktop picture in memory.
    emit captured(snapshot->image.copy(cut));
}

void ScreenshotController::close_overlays() {
    // The member list is emptied before the widgets close, so code that runs during close()
    // already finds no session open.
    const QList<QPointer<ScreenshotOverlay>> open = overlays;
    overlays.clear();
    for (const QPointer<ScreenshotOverlay>& overlay : open) {
        if (!overlay) continue;
        // Cancelling with Escape in the middle of a drag arrives here with the mouse still
        // grabbed, and on X11 start() has also grabbed the keyboard for the first overlay.
        overlay->releaseMouse();
        overlay->releaseKeyboard();
        overlay->close();
        // Kept hidden for the next screenshot: a window the size of a screen and its paint
        // buffer take far longer to make than to show again.
        overlay->release_pictures();
        spare_overlays_ << overlay;
    }
    // Starting a running timer begins its interval anew, so the spares last for a full interval
    // after the latest session.
    spare_expiry_.start();
}

// ----- the overlay ------------------------------------------------------------------------------

ScreenshotOverlay::ScreenshotOverlay(ScreenshotController* controller, QScreen* screen)
    : QWidget(nullptr), controller_(controller) {
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint;
    // Without it a panel or a dock of the window manager stays above the overlay.
    if (on_x11()) flags |= Qt::X11BypassWindowManagerHint;
    setWindowFlags(flags);
    // close() then only hides the widget, which is what lets the controller keep it as a spare.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The overlay paints every pixel itself: no background fill before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName(QStringLiteral("screenshotOverlay"));
    setCursor(Qt::CrossCursor);
    // Moves without a pressed button arrive as well; mouseMoveEvent() ignores them while no
    // selection is under way.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // A screen-sized paint buffer is fresh memory on both sides of the display connection the
    // first time it is painted, which can take seconds on a virtual machine; drawing into the
    // window itself needs only a band's worth.
    on_screen_ = on_x11() && platform::window_surfaces_available();
    if (on_screen_) setAttribute(Qt::WA_PaintOnScreen);
    cover(screen);
}

// Qt expects a widget with WA_PaintOnScreen that draws by other means than QPainter to return no
// engine. When on_screen_ is switched off later, Qt's own engine is returned again.
QPaintEngine* ScreenshotOverlay::paintEngine() const { return on_screen_ ? nullptr : QWidget::paintEngine(); }

void ScreenshotOverlay::cover(QScreen* screen) {
    if (screen) {
        // The geometry has to be set first, because prepare_pictures() reads it to find this
        // screen's part of the snapshot.
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    prepare_pictures(screen);
}

void ScreenshotOverlay::release_pictures() {
    // bright_ may be a bare view into the pixels that snapshot_pixels_ keeps alive, so it goes
    // first. Holding neither lets the controller really free the snapshot at the next start.
    // Nothing drawn earlier counts as current any more.
    bright_ = QImage();
    snapshot_pixels_ = QImage();
    on_screen_now_ = QRegion();
}

// Windows cannot be translucent on X11 without a compositor, so the overlay shows the grabbed
// desktop itself, dimmed around the selection when it paints.
void ScreenshotOverlay::prepare_pictures(QScreen* screen) {
    release_pictures();
    ratio_ = screen ? screen->devicePixelRatio() : 1.0;
    if (!controller_->snapshot) return;
    const DesktopSnapshot& snapshot = *controller_->snapshot;
    const QRect logical = geometry();
    // A screen keeps its top-left corner in physical and logical coordinates; only its size scales.
    const QRect physical(logical.topLeft(), QSize(qRound(logical.width() * ratio_), qRound(logical.height() * ratio_)));
    // In snapshot coordinates from here on. A screen of 1280 by 720 logical pixels at a ratio of
    // 1.5 covers 1920 by 1080 of them.
    const QRect source = physical.translated(-snapshot.physical_origin);
    if (snapshot.image.rect().contains(source) && snapshot.image.format() == QImage::Format_RGBA8888) {
        // Painted straight from the snapshot's own pixels, read as opaque (its alpha always is),
        // so Qt neither copies a whole screen first nor blends what it draws. The handle kept
        // beside the view keeps those pixels alive as long as the view.
        snapshot_pixels_ = snapshot.image;
        // The view starts at the screen's first pixel and keeps the snapshot's line length, so
        // each row skips the other screens. For a screen at column 1920 of a picture 3840 wide
        // without padding, rows start 7680 bytes into lines of 15360 bytes.
        bright_ = QImage(snapshot_pixels_.constBits() + qsizetype(source.y()) * snapshot_pixels_.bytesPerLine() +
                             qsizetype(source.x()) * 4,
                         source.width(), source.height(), snapshot_pixels_.bytesPerLine(), QImage::Format_RGBX8888);
    } else {
        // Used when the screen reaches beyond the snapshot or the format differs: the part that
        // exists is copied and the rest stays black.
        bright_ = QImage(physical.size(), QImage::Format_RGB32);
        bright_.fill(Qt::black);
        QPainter painter(&bright_);
        painter.drawImage(QPoint(0, 0), snapshot.image, source);
    }
}

QRect ScreenshotOverlay::local_selection(const QRect& global) const {
    if (global.isNull()) return {};
    // Converts to this widget's own coordinates; a selection wholly on another screen becomes
    // empty.
    return global.translated(-geometry().topLeft()).intersected(rect());
}

void ScreenshotOverlay::selection_changed(const QRect& before, const QRect& after) {
    const QRect old_local = local_selection(before);
    const QRect new_local = local_selection(after);
    if (old_local == new_local) return;
    // Only pixels that switch between dimmed and bright are repainted, plus the old and the new
    // outline. Widening a selection from 100 to 110 pixels redraws the 10-pixel strip and the two
    // rings, not the inside.
    const QRegion changed =
        QRegion(old_local).xored(QRegion(new_local)).united(outline_ring(old_local)).united(outline_ring(new_local));
    // Without this paint_on_screen() would take the area as already drawn and skip the very update
    // requested on the next line.
    on_screen_now_ -= changed;
    update(changed);
}

bool ScreenshotOverlay::event(QEvent* event) {
    if (event->type() != QEvent::UpdateRequest) return QWidget::event(event);
    // Marks paint events that run inside Qt's own update request, so that paint_on_screen() can
    // tell them from those caused by an expose. The rollback restores the earlier value on return.
    const QScopedValueRollback<bool> updating(qt_update_, true);
    return QWidget::event(event);
}

void ScreenshotOverlay::hideEvent(QHideEvent* event) {
    // A hidden window loses its contents, so the next showing must draw all of it again.
    on_screen_now_ = QRegion();
    QWidget::hideEvent(event);
}

void ScreenshotOverlay::paintEvent(QPaintEvent* event) {
    // A grab of the widget (render) still paints through a painter.
    if (on_screen_ && !redirected(nullptr)) {
        paint_on_screen(event->region());
        return;
    }
    QPainter painter(this);
    paint_area(painter, event->region());
}

void ScreenshotOverlay::paint_area(QPainter& painter, const QRegion& area) const {
    // The target is in logical and the source in physical pixels: at a ratio of 1.5, the area
    // (100, 40) sized 200 by 20 is read from (150, 60) sized 300 by 30. The bright picture goes
    // down first because the dimming is translucent and would darken further if laid over old
    // dimming.
    for (const QRect& r : area) {
        painter.drawImage(QRectF(r), bright_,
                          QRectF(r.x() * ratio_, r.y() * ratio_, r.width() * ratio_, r.height() * ratio_));
    }
    const QRect selection = local_selection(controller_->logical_selection());
    // Leaving the selection out of the clip keeps it bright.
    painter.setClipRegion(selection.isEmpty() ? area : area.subtracted(QRegion(selection)));
    painter.fillRect(rect(), DIM_COLOUR);
    if (selection.isEmpty()) return;
    painter.setClipRegion(area);
    painter.setPen(QPen(OUTLINE_COLOUR, 2));
    painter.setBrush(Qt::NoBrush);
    // A pen 2 wide straddles its line, so moving the line in by one keeps the stroke inside the
    // selection and within the strip outline_ring() repaints.
    painter.drawRect(selection.adjusted(1, 1, -1, -1));
}

void ScreenshotOverlay::paint_on_screen(const QRegion& exposed) {
    // Drawn before the server shows the window, it would be drawn again by the first expose.
    if (!windowHandle() || !windowHandle()->isExposed()) return;
    // What Qt asks to update on its own (on showing, on taking the focus) is on the screen
    // already; what the server exposes was lost there and is drawn again whatever it is.
    const QRegion area = qt_update_ ? exposed.subtracted(on_screen_now_) : exposed;
    if (area.isEmpty()) return;
    // The surface belongs to one native window; if Qt has created another, the id differs and a
    // new surface is needed.
    if (!surface_ || surface_window_ != winId()) {
        surface_window_ = winId();
        surface_ = platform::make_window_surface(surface_window_);
        if (!surface_) {
            // This window cannot take pixels that way: Qt paints it from now on.
            on_screen_ = false;
            setAttribute(Qt::WA_PaintOnScreen, false);
            update();
            return;
        }
    }
    const QRect bounds(QPoint(0, 0), QSize(qRound(width() * ratio_), qRound(height() * ratio_)));
    if (bounds.isEmpty()) return;
    // Bands of about a megabyte: painted and sent one after the other through the same memory.
    const int band_rows = std::max(1, BAND_BYTES / (bounds.width() * 4));
    // The band is kept between paints and made again only when its width or its number of rows
    // changes.
    if (band_.width() != bounds.width() || band_.height() != band_rows) {
        band_ = QImage(bounds.width(), band_rows, QImage::Format_RGB32);
    }
    on_screen_now_ += area;
    for (const QRect& r : area) {
        // Rounded outwards to whole device pixels, so a fractional ratio leaves no gaps: at 1.5,
        // one logical pixel at 1 spans 1.5 to 3 and becomes pixels 1 and 2.
        const QRect device =
            QRectF(r.x() * ratio_, r.y() * ratio_, r.width() * ratio_, r.height() * ratio_).toAlignedRect() & bounds;
        if (device.isEmpty()) continue;
        // A narrow rectangle fits more rows into the same memory: with bands of 136 rows at 1920
        // wide, a rectangle 480 wide gets 544 rows at a time.
        const int rows_per_band = std::max(1, band_rows * bounds.width() / device.width());
        for (int top = device.top(); top <= device.bottom(); top += rows_per_band) {
            const QRect strip(device.left(), top, device.width(), std::min(rows_per_band, device.bottom() + 1 - top));
            // Lines without padding, as the window takes them.
            QImage view(band_.bits(), strip.width(), strip.height(), qsizetype(strip.width()) * 4,
                        QImage::Format_RGB32);
            {
                // The painter's scope ends before the strip is sent, so its drawing is complete by
                // then. The shift counts device pixels and therefore comes before the scale: at
                // 1.5, logical (100, 200) lands on device (150, 300) less the strip's corner.
                QPainter painter(&view);
                painter.translate(-strip.x(), -strip.y());
                painter.scale(ratio_, ratio_);
                // Every pixel of the band is painted, the edges of a rectangle that does not fall
                // on whole pixels included.
                paint_area(painter, QRegion(QRectF(strip.x() / ratio_, strip.y() / ratio_, strip.width() / ratio_,
                                                   strip.height() / ratio_)
                                                .toAlignedRect()));
            }
            surface_->draw(view, strip.topLeft());
        }
    }
}

void ScreenshotOverlay::mousePressEvent(QMouseEvent* event) {
    // Works during a drag as well: cancel() releases the mouse and drops the selection.
    if (event->button() == Qt::RightButton) {
        controller_->cancel();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // The drag may go on over the other screens' overlays.
    grabMouse();
    // The event's position serves for drawing; the cursor is asked for separately in physical
    // pixels because finish() cuts the snapshot with those.
    controller_->begin(event->globalPosition().toPoint(), controller_->physical_cursor());
}

void ScreenshotOverlay::mouseMoveEvent(QMouseEvent* event) {
    if (!controller_->selecting) return;
    controller_->update_selection(event->globalPosition().toPoint(), controller_->physical_cursor());
}

void ScreenshotOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !controller_->selecting) return;
    releaseMouse();
    // The release point becomes the final corner, so it has to be recorded before finish() reads
    // it.
    controller_->update_selection(event->globalPosition().toPoint(), controller_->physical_cursor());
    controller_->finish();
}

void ScreenshotOverlay::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        controller_->cancel();
        return;
    }
    // Enter completes a drag at the last recorded position. The button's later release then finds
    // no selection under way and does nothing.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && controller_->selecting) {
        controller_->finish();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ----- the preview ------------------------------------------------------------------------------

ScreenshotPreviewDialog::ScreenshotPreviewDialog(const QImage& image_, const QList<std::pair<qint64, QString>>& folders,
                                                 std::optional<qint64> default_folder_id, bool read_only,
                                                 QWidget* parent, std::optional<bool> board_writable,
                                                 std::optional<bool> workflow_writable)
    : QDialog(parent), image(image_) {
    setObjectName(QStringLiteral("screenshotPreviewDialog"));
    setWindowTitle(QStringLiteral("截图预览"));
    setMinimumSize(780, 620);
    auto* layout = new QVBoxLayout(this);

    if (read_only) {
        read_only_banner = new QLabel(QStringLiteral("当前为只读状态：可以复制截图，但不能保存到素材库。"), this);
        read_only_banner->setObjectName(QStringLiteral("readOnlyBanner"));
        read_only_banner->setWordWrap(true);
        layout->addWidget(read_only_banner);
    }

    preview_label = new QLabel(this);
    preview_label->setObjectName(QStringLiteral("screenshotPreviewImage"));
    preview_label->setAlignment(Qt::AlignCenter);
    // Only the label shows a scaled copy; the member image keeps its full size for copying. A
    // picture of 1920 by 1080 is shown at 640 by 360, and a smaller one is enlarged to fit. A null
    // image leaves the label empty.
    if (!image.isNull()) {
        preview_label->setPixmap(
            QPixmap::fromImage(image.scaled(QSize(720, 360), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(preview_label);
    layout->addWidget(scroll, 1);

    auto* form = new QFormLayout();
    name_field = new QLineEdit(
        QStringLiteral("Screenshot_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")), this);
    folder_combo = new QComboBox(this);
    description_field = new QLineEdit(this);
    bag_type_field = new QLineEdit(this);
    material_field = new QLineEdit(this);
    color_field = new QLineEdit(this);
    tags_field = new QLineEdit(this);
    notes_field = new QPlainTextEdit(this);
    notes_field->setMaximumHeight(70);
    form->addRow(QStringLiteral("名称"), name_field);
    form->addRow(QStringLiteral("目标文件夹"), folder_combo);
    form->addRow(QStringLiteral("描述"), description_field);
    form->addRow(QStringLiteral("包型"), bag_type_field);
    form->addRow(QStringLiteral("材质"), material_field);
    form->addRow(QStringLiteral("颜色"), color_field);
    form->addRow(QStringLiteral("标签"), tags_field);
    form->addRow(QStringLiteral("备注"), notes_field);
    layout->addLayout(form);

    // The first entry carries an invalid QVariant, which folder_id() reports as no folder. It
    // stays selected when the default folder is not in the list.
    folder_combo->addItem(QStringLiteral("未分类"), QVariant());
    for (const auto& [id, path] : folders) {
        folder_combo->addItem(path, id);
        if (default_folder_id && *default_folder_id == id) folder_combo->setCurrentIndex(folder_combo->count() - 1);
    }

    auto* buttons = new QHBoxLayout();
    auto add_button = [&](const QString& text) {
        auto* button = new QPushButton(text, this);
        // Otherwise Enter in one of the text fields could press a button and close the dialog.
        button->setAutoDefault(false);
        buttons->addWidget(button);
        return button;
    };
    save_button = add_button(QStringLiteral("保存到栖木"));
    save_board_button = add_button(QStringLiteral("保存并加入灵感板"));
    save_task_button = add_button(QStringLiteral("保存并创建待办"));
    save_project_button = add_button(QStringLiteral("保存并加入打板项目"));
    retake_button = add_button(QStringLiteral("重新截图"));
    copy_button = add_button(QStringLiteral("复制到剪贴板"));
    buttons->addStretch(1);
    cancel_button = add_button(QStringLiteral("取消"));
    layout->addLayout(buttons);

    // Without a value of their own, both permissions follow read_only. An explicit true still
    // cannot override it, since each save button also requires the dialog not to be read-only.
    const bool board = board_writable.value_or(!read_only);
    const bool workflow = workflow_writable.value_or(!read_only);
    save_button->setEnabled(!read_only);
    save_board_button->setEnabled(!read_only && board);
    save_task_button->setEnabled(!read_only && workflow);
    save_project_button->setEnabled(!read_only && workflow);

    // Each way of closing has its own result code, by which the caller learns what to do next.
    // Copying is the exception and leaves the dialog open.
    connect(save_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(save_board_button, &QPushButton::clicked, this, [this] { done(SAVE_AND_ADD_TO_BOARD); });
    connect(save_task_button, &QPushButton::clicked, this, [this] { done(SAVE_AND_CREATE_TASK); });
    connect(save_project_button, &QPushButton::clicked, this, [this] { done(SAVE_AND_ADD_TO_PROJECT); });
    connect(retake_button, &QPushButton::clicked, this, [this] { done(RETAKE); });
    connect(copy_button, &QPushButton::clicked, this, [this] { copy_to_clipboard(); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

QVariantMap ScreenshotPreviewDialog::values() const {
    // The folder is not among these values and has to be asked for through folder_id(). Favourite
    // and rating have no field here and are fixed at false and 0.
    return {
        {QStringLiteral("name"), name_field->text().trimmed()},
        {QStringLiteral("description"), description_field->text().trimmed()},
        {QStringLiteral("bag_type"), bag_type_field->text().trimmed()},
        {QStringLiteral("material_tags"), material_field->text().trimmed()},
        {QStringLiteral("color_tags"), color_field->text().trimmed()},
        {QStringLiteral("tags"), tags_field->text().trimmed()},
        {QStringLiteral("notes"), notes_field->toPlainText().trimmed()},
        {QStringLiteral("favorite"), false},
        {QStringLiteral("rating"), 0},
    };
}

std::optional<qint64> ScreenshotPreviewDialog::folder_id() const {
    const QVariant data = folder_combo->currentData();
    if (!data.isValid() || data.isNull()) return std::nullopt;
    return data.toLongLong();
}

void ScreenshotPreviewDialog::copy_to_clipboard() { QGuiApplication::clipboard()->setImage(image); }

}  // namespace qimu
