// The screenshot hotkey and the desktop grab on an X11 display: a passive key grab on the root
// window, the root window's pixels through shared memory (else through Qt), and the pointer as
// the X server sees it. Off X11 (Wayland, headless) both answer that the desktop does not offer
// them.

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QList>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QSysInfo>

#include "core/error.h"
#include "platform/allocator.h"
#include "platform/platform.h"

namespace qimu::platform {

namespace {

// Keysyms of the main keys the settings accept (X11/keysymdef.h).
constexpr xcb_keysym_t KEYSYM_F1 = 0xffbe;
constexpr xcb_keysym_t KEYSYM_NUM_LOCK = 0xff7f;
constexpr uint8_t X11_BAD_ACCESS = 10;

const char* const GRAB_UNAVAILABLE = "当前桌面不支持截图（需要 X11）。";

xcb_connection_t* x11_connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

xcb_window_t x11_root(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    return screens.rem > 0 ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

// Alt+Q and the like: letters go through their lower-case keysym, which every layout maps.
xcb_keysym_t keysym_for(unsigned virtual_key) {
    if (virtual_key >= 'A' && virtual_key <= 'Z') return virtual_key - 'A' + 'a';
    if (virtual_key >= '0' && virtual_key <= '9') return virtual_key;
    if (virtual_key >= 112 && virtual_key <= 135) return KEYSYM_F1 + (virtual_key - 112);
    return 0;
}

uint16_t x11_modifiers(unsigned modifiers) {
    uint16_t mask = 0;
    if (modifiers & HOTKEY_MOD_ALT) mask |= XCB_MOD_MASK_1;
    if (modifiers & HOTKEY_MOD_CONTROL) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & HOTKEY_MOD_SHIFT) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & HOTKEY_MOD_WIN) mask |= XCB_MOD_MASK_4;
    return mask;
}

// The modifier bit NumLock sets in this server's keymap (Mod2 almost everywhere).
uint16_t num_lock_mask(xcb_connection_t* connection, xcb_key_symbols_t* symbols) {
    uint16_t mask = 0;
    xcb_keycode_t* num_lock = xcb_key_symbols_get_keycode(symbols, KEYSYM_NUM_LOCK);
    xcb_get_modifier_mapping_reply_t* mapping =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (num_lock && mapping) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int per_modifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
            for (int j = 0; j < per_modifier && !mask; ++j) {
                const xcb_keycode_t code = codes[modifier * per_modifier + j];
                for (xcb_keycode_t* k = num_lock; code != 0 && *k != XCB_NO_SYMBOL; ++k) {
                    if (*k == code) {
                        mask = uint16_t(1u << modifier);
                        break;
                    }
                }
            }
        }
    }
    free(mapping);
    free(num_lock);
    return mask ? mask : uint16_t(XCB_MOD_MASK_2);
}

class UnavailableHotkey : public GlobalHotkey {
public:
    HotkeyResult register_hotkey(unsigned, unsigned, std::function<void()>) override {
        return HotkeyResult::Unavailable;
    }
    void unregister_hotkey() override {}
};

// A passive grab of the key on the root window, once per combination with CapsLock and NumLock,
// so that the key works whatever the lock keys say. Presses reach Qt's event loop as X events
// on the root window; this filter takes them out before Qt sees them.
class X11GlobalHotkey : public GlobalHotkey, public QAbstractNativeEventFilter {
public:
    explicit X11GlobalHotkey(xcb_connection_t* connection) : connection_(connection), root_(x11_root(connection)) {}
    ~X11GlobalHotkey() override {
        unregister_hotkey();
        if (filter_installed_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
    }

    HotkeyResult register_hotkey(unsigned modifiers, unsigned virtual_key, std::function<void()> on_pressed) override {
        unregister_hotkey();
        const xcb_keysym_t keysym = keysym_for(virtual_key);
        if (!keysym || root_ == XCB_WINDOW_NONE) return HotkeyResult::Unavailable;

        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
        if (!symbols) return HotkeyResult::Unavailable;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const uint16_t num_lock = num_lock_mask(connection_, symbols);
        QList<xcb_keycode_t> keycodes;
        for (xcb_keycode_t* k = codes; k && *k != XCB_NO_SYMBOL; ++k) {
            if (!keycodes.contains(*k)) keycodes << *k;
        }
        free(codes);
        xcb_key_symbols_free(symbols);
        // The keyboard layout has no key for it.
        if (keycodes.isEmpty()) return HotkeyResult::Unavailable;

        modifiers_ = x11_modifiers(modifiers);
        ignored_ = uint16_t(XCB_MOD_MASK_LOCK | num_lock);
        const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, num_lock, uint16_t(XCB_MOD_MASK_LOCK | num_lock)};
        QList<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : keycodes) {
            for (uint16_t extra : variants) {
                cookies << xcb_grab_key_checked(connection_, 0, root_, uint16_t(modifiers_ | extra), code,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            }
        }
        bool taken = false;
        bool failed = false;
        for (const xcb_void_cookie_t& cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
                (error->error_code == X11_BAD_ACCESS ? taken : failed) = true;
                free(error);
            }
        }
        keycodes_ = keycodes;
        if (taken || failed) {
            // Half a grab would fire only with some lock states: give all of it back.
            ungrab();
            keycodes_.clear();
            return taken ? HotkeyResult::Taken : HotkeyResult::Unavailable;
        }
        on_pressed_ = std::move(on_pressed);
        held_ = false;
        if (!filter_installed_ && qGuiApp) {
            qGuiApp->installNativeEventFilter(this);
            filter_installed_ = true;
        }
        return HotkeyResult::Registered;
    }

    void unregister_hotkey() override {
        if (keycodes_.isEmpty()) return;
        ungrab();
        // A round trip: once this returns, the server has let the key go and another program
        // may take it.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        keycodes_.clear();
        on_pressed_ = {};
        held_ = false;
    }

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) override {
        if (keycodes_.isEmpty() || event_type != "xcb_generic_event_t" || !message) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t kind = event->response_type & ~0x80;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // Only what our grab delivers: reported on the root window, never a key typed into one of
        // the program's own windows.
        if (key->event != root_ || !keycodes_.contains(key->detail)) return false;
        if (kind == XCB_KEY_RELEASE) {
            // The modifiers may already be up when the main key is released.
            if (!held_) return false;
            held_ = false;
            last_release_time_ = key->time;
            return true;
        }
        if ((key->state & 0xff & ~ignored_) != modifiers_) return false;
        // Auto-repeat sends either presses alone or a release and a press with one time stamp.
        const bool repeat = held_ || (last_release_time_ != 0 && key->time == last_release_time_);
        held_ = true;
        if (!repeat && on_pressed_) {
            // Not from inside the filter: the slot may grab the pointer and open windows.
            QMetaObject::invokeMethod(qGuiApp, on_pressed_, Qt::QueuedConnection);
        }
        return true;
    }

private:
    void ungrab() {
        const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, uint16_t(ignored_ & ~XCB_MOD_MASK_LOCK), ignored_};
        for (xcb_keycode_t code : keycodes_) {
            for (uint16_t extra : variants) xcb_ungrab_key(connection_, code, root_, uint16_t(modifiers_ | extra));
        }
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    QList<xcb_keycode_t> keycodes_;
    uint16_t modifiers_ = 0;
    uint16_t ignored_ = 0;
    std::function<void()> on_pressed_;
    bool held_ = false;
    xcb_timestamp_t last_release_time_ = 0;
    bool filter_installed_ = false;
};

QPoint logical_desktop_origin() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return {0, 0};
    QPoint origin = screens.first()->geometry().topLeft();
    for (QScreen* screen : screens) {
        origin.setX(std::min(origin.x(), screen->geometry().left()));
        origin.setY(std::min(origin.y(), screen->geometry().top()));
    }
    return origin;
}

// Whether pictures of `depth` go over the wire as 32-bit pixels in this machine's byte order,
// the layout of QImage::Format_RGB32 (blue, green, red, padding).
bool four_byte_pixels(xcb_connection_t* connection, uint8_t depth) {
    if (depth != 24 && depth != 32) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const uint8_t native_order =
        QSysInfo::ByteOrder == QSysInfo::LittleEndian ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
    if (setup->image_byte_order != native_order) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    }
    return false;
}

class UnavailableGrabber : public ScreenGrabber {
public:
    QImage grab_virtual_desktop() override { throw Error(QString::fromUtf8(GRAB_UNAVAILABLE)); }
    QPoint physical_origin() override { return logical_desktop_origin(); }
    QPoint physical_cursor() override { return QCursor::pos(); }
};

// The kept memory of desktop-sized pictures, given back with the grabber's own buffers after a
// quiet spell, so it is not held for the rest of the program's life.
void release_spare_large_images();

// The root window spans every monitor in X pixels, which are the physical ones whatever scale
// factor Qt applies to its logical coordinates.
class X11ScreenGrabber : public ScreenGrabber {
public:
    explicit X11ScreenGrabber(xcb_connection_t* connection) : connection_(connection), root_(x11_root(connection)) {}
    ~X11ScreenGrabber() override { release_segment(); }

    QImage grab_virtual_desktop() override {
        QImage shared = grab_through_shared_memory();
        if (!shared.isNull()) return shared;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || root_ == XCB_WINDOW_NONE) throw Error(QString::fromUtf8(GRAB_UNAVAILABLE));
        // The root's own id, not 0: Qt then takes the whole root window, not one monitor.
        const QPixmap pixels = screen->grabWindow(WId(root_));
        if (pixels.isNull()) throw Error(QStringLiteral("无法读取屏幕画面。"));
        QImage image = pixels.toImage().convertToFormat(QImage::Format_RGBA8888);
        image.setDevicePixelRatio(1.0);
        return image;
    }
    QPoint physical_origin() override { return {0, 0}; }
    void release_buffers() override {
        release_segment();
        release_spare_large_images();
    }
    QPoint physical_cursor() override {
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
        if (!reply) return QCursor::pos();
        const QPoint position(reply->root_x, reply->root_y);
        free(reply);
        return position;
    }

private:
    // The server writes the root's pixels into a segment we share with it, instead of sending tens
    // of megabytes through the socket, a band of lines at a time: a segment the size of the
    // desktop (33 MB at 4K) would be fresh memory that both the server and we fault in page by
    // page, where a band's worth is soon warm. Two bands take turns, so the server fills one while
    // we copy the other. Null when the server lacks the extension or the root is not 32 bits per
    // pixel; the caller then asks Qt.
    QImage grab_through_shared_memory() {
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
        if (!extension || !extension->present) return {};
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr);
        if (!geometry) return {};
        const int width = geometry->width;
        const int height = geometry->height;
        const uint8_t depth = geometry->depth;
        free(geometry);
        if (width <= 0 || height <= 0 || !four_byte_pixels(connection_, depth)) return {};
        const size_t line = size_t(width) * 4;
        const int band = int(std::clamp<size_t>(BAND_BYTES / line, 1, size_t(height)));
        const size_t band_bytes = line * size_t(band);
        if (!attach_segment(2 * band_bytes)) return {};
        QImage image = allocate_large_image(QSize(width, height), QImage::Format_RGBA8888);
        if (image.isNull()) return {};

        const auto request = [&](int top) {
            const int rows = std::min(band, height - top);
            const uint32_t offset = uint32_t((top / band) % 2 * band_bytes);
            return xcb_shm_get_image(connection_, root_, 0, int16_t(top), uint16_t(width), uint16_t(rows), ~0u,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, offset);
        };
        // No other program draws between two bands, so the picture is of one moment.
        xcb_grab_server(connection_);
        const auto ungrab = qScopeGuard([this] {
            xcb_ungrab_server(connection_);
            xcb_flush(connection_);
        });
        xcb_shm_get_image_cookie_t pending = request(0);
        for (int top = 0; top < height; top += band) {
            const xcb_shm_get_image_cookie_t current = pending;
            if (top + band < height) pending = request(top + band);
            xcb_generic_error_t* error = nullptr;
            xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection_, current, &error);
            const bool ok = reply && !error;
            free(reply);
            free(error);
            if (!ok) {
                // Collect the request already on its way before the segment goes.
                if (top + band < height) {
                    free(xcb_shm_get_image_reply(connection_, pending, &error));
                    free(error);
                }
                release_segment();
                return {};
            }
            // The server's BGRX turned into RGBA on the way.
            const auto* source = reinterpret_cast<const uint32_t*>(static_cast<const uchar*>(memory_) +
                                                                   (top / band) % 2 * band_bytes);
            const int rows = std::min(band, height - top);
            for (int y = 0; y < rows; ++y) {
                const uint32_t* in = source + size_t(y) * size_t(width);
                auto* out = reinterpret_cast<uint32_t*>(image.scanLine(top + y));
                for (int x = 0; x < width; ++x) {
                    const uint32_t p = in[x];
                    out[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
                }
            }
        }
        return image;
    }

    // One segment from grab to grab until the owner lets it go.
    bool attach_segment(size_t bytes) {
        if (memory_ && bytes_ == bytes) return true;
        release_segment();
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* memory = ::shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection_);
        // Not read-only: the server writes the pixels into it.
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, uint32_t(id), 0));
        // Both sides are attached now (or the server refused): marked for removal at once, the
        // segment goes with the last detach, also when this program ends without detaching.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) {
            free(error);
            ::shmdt(memory);
            return false;
        }
        memory_ = memory;
        bytes_ = bytes;
        segment_ = segment;
        return true;
    }

    void release_segment() {
        if (!memory_) return;
        xcb_shm_detach(connection_, segment_);
        // The detach must reach the server before our mapping goes.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        ::shmdt(memory_);
        memory_ = nullptr;
        bytes_ = 0;
    }

    static constexpr size_t BAND_BYTES = size_t(512) << 10;

    xcb_connection_t* connection_;
    xcb_window_t root_;
    void* memory_ = nullptr;
    size_t bytes_ = 0;
    xcb_shm_seg_t segment_ = 0;
};

// Pixels go through the socket in requests of a bounded size, so that the server's buffer for
// them stays small and warm instead of growing to a whole screen's worth.
class X11WindowSurface : public WindowSurface {
public:
    X11WindowSurface(xcb_connection_t* connection, xcb_window_t window, uint8_t depth)
        : connection_(connection), window_(window), depth_(depth), context_(xcb_generate_id(connection)) {
        xcb_create_gc(connection_, context_, window_, 0, nullptr);
    }
    ~X11WindowSurface() override {
        xcb_free_gc(connection_, context_);
        xcb_flush(connection_);
    }

    void draw(const QImage& pixels, const QPoint& at) override {
        if (pixels.isNull() || pixels.format() != QImage::Format_RGB32) return;
        const size_t line = size_t(pixels.width()) * 4;
        if (size_t(pixels.bytesPerLine()) != line) return;
        const int rows_per_request = int(std::clamp<size_t>(REQUEST_BYTES / line, 1, size_t(pixels.height())));
        for (int top = 0; top < pixels.height(); top += rows_per_request) {
            const int rows = std::min(rows_per_request, pixels.height() - top);
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, context_, uint16_t(pixels.width()),
                          uint16_t(rows), int16_t(at.x()), int16_t(at.y() + top), 0, depth_,
                          uint32_t(line * size_t(rows)), pixels.constScanLine(top));
        }
        xcb_flush(connection_);
    }

private:
    static constexpr size_t REQUEST_BYTES = size_t(128) << 10;

    xcb_connection_t* connection_;
    xcb_window_t window_;
    uint8_t depth_;
    xcb_gcontext_t context_;
};

}  // namespace

bool window_surfaces_available() {
    xcb_connection_t* connection = x11_connection();
    if (!connection) return false;
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem > 0 && four_byte_pixels(connection, screens.data->root_depth);
}

std::unique_ptr<WindowSurface> make_window_surface(WId window) {
    xcb_connection_t* connection = x11_connection();
    if (!connection || !window) return {};
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, xcb_window_t(window)), nullptr);
    if (!geometry) return {};
    const uint8_t depth = geometry->depth;
    free(geometry);
    // A 32-bit window has an alpha channel the RGB32 pixels would leave undefined.
    if (depth != 24 || !four_byte_pixels(connection, depth)) return {};
    return std::make_unique<X11WindowSurface>(connection, xcb_window_t(window), depth);
}

std::optional<quint32> clipboard_owner(QClipboard::Mode mode) {
    xcb_connection_t* connection = x11_connection();
    if (!connection || (mode != QClipboard::Clipboard && mode != QClipboard::Selection)) return std::nullopt;
    xcb_atom_t selection = XCB_ATOM_PRIMARY;
    if (mode == QClipboard::Clipboard) {
        static const xcb_atom_t clipboard = [connection] {
            xcb_intern_atom_reply_t* atom =
                xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 9, "CLIPBOARD"), nullptr);
            const xcb_atom_t found = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
            free(atom);
            return found;
        }();
        if (clipboard == XCB_ATOM_NONE) return std::nullopt;
        selection = clipboard;
    }
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner) return std::nullopt;
    const quint32 window = owner->owner;
    free(owner);
    return window;
}

std::unique_ptr<GlobalHotkey> make_global_hotkey() {
    if (xcb_connection_t* connection = x11_connection()) return std::make_unique<X11GlobalHotkey>(connection);
    return std::make_unique<UnavailableHotkey>();
}

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
    if (xcb_connection_t* connection = x11_connection()) return std::make_unique<X11ScreenGrabber>(connection);
    return std::make_unique<UnavailableGrabber>();
}

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

struct LargeMapping {
    void* base = nullptr;
    size_t length = 0;
};

// Mappings of pictures that were let go, kept for the next picture of the same size: their pages
// are already there, where a fresh mapping has to fault every one of them in again (a screenshot
// takes one such picture each time). At most two are kept, a screenshot's worth at 4K.
class LargeMappingPool {
public:
    std::optional<LargeMapping> take(size_t length) {
        const std::lock_guard lock(mutex_);
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->length == length) {
                const LargeMapping found = *it;
                spare_.erase(it);
                return found;
            }
        }
        return std::nullopt;
    }
    void give_back(const LargeMapping& mapping) {
        LargeMapping dropped;
        {
            const std::lock_guard lock(mutex_);
            spare_.insert(spare_.begin(), mapping);
            if (spare_.size() <= MAX_SPARE) return;
            dropped = spare_.back();
            spare_.pop_back();
        }
        ::munmap(dropped.base, dropped.length);
    }

    void release_all() {
        std::vector<LargeMapping> dropped;
        {
            const std::lock_guard lock(mutex_);
            dropped.swap(spare_);
        }
        for (const LargeMapping& mapping : dropped) ::munmap(mapping.base, mapping.length);
    }

private:
    static constexpr size_t MAX_SPARE = 2;
    std::mutex mutex_;
    std::vector<LargeMapping> spare_;
};

LargeMappingPool& large_mapping_pool() {
    // Never destroyed: a picture may be let go during the program's exit.
    static auto* pool = new LargeMappingPool;
    return *pool;
}

void release_spare_large_images() { large_mapping_pool().release_all(); }

// Where the pixels of a mapping start: on a huge-page boundary.
uchar* pixel_start(const LargeMapping& mapping) {
    return reinterpret_cast<uchar*>((reinterpret_cast<uintptr_t>(mapping.base) + HUGE_PAGE - 1) &
                                    ~uintptr_t(HUGE_PAGE - 1));
}

}  // namespace

QImage allocate_large_image(const QSize& size, QImage::Format format) {
    const int bits = QImage::toPixelFormat(format).bitsPerPixel();
    if (size.isEmpty() || bits <= 0) return QImage(size, format);
    const size_t line = (size_t(size.width()) * size_t(bits) + 31) / 32 * 4;
    const size_t bytes = line * size_t(size.height());
    // Small pictures gain nothing, and a line length past what QImage takes is its own error.
    if (bytes < 4 * HUGE_PAGE || line > size_t(std::numeric_limits<int>::max())) return QImage(size, format);
    const size_t length = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    // One huge page more than needed, so the pixels can start on a huge-page boundary.
    const size_t mapped = length + HUGE_PAGE;
    LargeMapping mapping;
    if (const std::optional<LargeMapping> spare = large_mapping_pool().take(mapped)) {
        mapping = *spare;
    } else {
        mapping.base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping.base == MAP_FAILED) return QImage(size, format);
        mapping.length = mapped;
        // All pages in one call, as huge pages where the system offers them, rather than a fault
        // each as the picture is filled.
        populate_pages_huge(pixel_start(mapping), length);
    }
    auto* pixels = pixel_start(mapping);
    auto* owned = new LargeMapping(mapping);
    QImage image(
        pixels, size.width(), size.height(), qsizetype(line), format,
        [](void* info) {
            const auto* released = static_cast<LargeMapping*>(info);
            large_mapping_pool().give_back(*released);
            delete released;
        },
        owned);
    if (image.isNull()) {
        ::munmap(mapping.base, mapping.length);
        delete owned;
        return QImage(size, format);
    }
    return image;
}

}  // namespace qimu::platform
