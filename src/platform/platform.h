#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QClipboard>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <qwindowdefs.h>

// Operating-system services behind small interfaces. Each has a Linux implementation that does
// the job the way Linux desktops do it, and a stub for tests and for desktops that lack it.

namespace qimu::platform {

// Per-user start at log-in. `command` is the exact command line the entry must carry.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual bool is_enabled(const QString& command) const = 0;
    virtual void set_enabled(bool enabled, const QString& command) = 0;
};

// XDG autostart entry in `$XDG_CONFIG_HOME/autostart/` (default `~/.config/autostart/`).
std::unique_ptr<Autostart> make_autostart();

// Secrets kept by the desktop's secret service (never in a plain file). Each secret is a blob
// under a key name. Calls block until the service answers; any thread may call them.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // False when no secret service can be reached (headless sessions, no keyring daemon).
    virtual bool available() = 0;
    // The stored bytes, or nullopt when nothing is stored under the key.
    virtual std::optional<QByteArray> read(const QString& key) = 0;
    virtual void write(const QString& key, const QByteArray& secret) = 0;
    // True when something was stored and is now gone.
    virtual bool remove(const QString& key) = 0;
};

// A secret store call that failed; `unavailable()` when the service cannot be used at all. The
// message names the operation, never the secret.
class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(const std::string& what, bool unavailable) : std::runtime_error(what), unavailable_(unavailable) {}
    bool unavailable() const { return unavailable_; }

private:
    bool unavailable_;
};

// The Secret Service of the session bus through QtKeychain, entries under `service`; never falls
// back to a plain file.
std::unique_ptr<SecretStore> make_secret_store(const QString& service);
// Kept in memory only, for tests; `set_available(false)` makes every call fail as unavailable.
class MemorySecretStore : public SecretStore {
public:
    bool available() override { return available_; }
    std::optional<QByteArray> read(const QString& key) override;
    void write(const QString& key, const QByteArray& secret) override;
    bool remove(const QString& key) override;
    void set_available(bool available) { available_ = available; }
    // Makes the next calls of one kind fail as a plain operation error.
    void set_failing(bool reads, bool writes, bool removes);
    int write_count() const { return writes_; }

private:
    void require_available() const;
    std::map<QString, QByteArray> secrets_;
    bool available_ = true;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool fail_removes_ = false;
    int writes_ = 0;
};

// What became of a system-wide key registration.
enum class HotkeyResult {
    Registered,
    // Another program holds the combination.
    Taken,
    // The desktop offers no system-wide keys to programs (no X11 display: Wayland, headless).
    Unavailable,
};

// Modifier flags of a parsed key, the values the settings and the rest of the program use.
inline constexpr unsigned HOTKEY_MOD_ALT = 1;
inline constexpr unsigned HOTKEY_MOD_CONTROL = 2;
inline constexpr unsigned HOTKEY_MOD_SHIFT = 4;
inline constexpr unsigned HOTKEY_MOD_WIN = 8;

// A system-wide key combination that fires while the program has no focus. The key is already
// parsed: modifier flags above and a main key given by its virtual-key code (A-Z and 0-9 as their
// upper-case character codes, F1-F24 as 112-135). Everything runs on the GUI thread.
class GlobalHotkey {
public:
    virtual ~GlobalHotkey() = default;
    // Drops any earlier registration first. `on_pressed` runs once per press, however long the
    // keys are held.
    virtual HotkeyResult register_hotkey(unsigned modifiers, unsigned virtual_key,
                                         std::function<void()> on_pressed) = 0;
    virtual void unregister_hotkey() = 0;
};

// The X11 key grab when the application runs on an X11 display, else a hotkey that always
// answers Unavailable. Needs the application object.
std::unique_ptr<GlobalHotkey> make_global_hotkey();

// The whole virtual desktop as one image, where it lies and where the pointer is, all in the
// desktop's physical pixels.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // Throws qimu::Error when the desktop cannot be grabbed.
    virtual QImage grab_virtual_desktop() = 0;
    // The physical desktop coordinate of the grabbed image's top-left pixel.
    virtual QPoint physical_origin() = 0;
    virtual QPoint physical_cursor() = 0;
    // Lets go of memory kept between grabs to make the next one faster.
    virtual void release_buffers() {}
};

// The X11 root window when the application runs on an X11 display, else a grabber whose grab
// fails with "当前桌面不支持截图（需要 X11）。" and whose cursor is Qt's.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

// Paints straight into one native window of this program, past the toolkit's paint buffer. A
// window the size of a screen otherwise needs tens of megabytes of fresh memory on both sides of
// the display connection before it first shows, which on some machines costs far longer than the
// drawing itself.
class WindowSurface {
public:
    virtual ~WindowSurface() = default;
    // `pixels` (Format_RGB32, lines without padding) go to `at`, in the window's own pixels.
    virtual void draw(const QImage& pixels, const QPoint& at) = 0;
};

// Null when the display cannot take pixels that way (off X11, a window of another depth); the
// window then paints as usual.
std::unique_ptr<WindowSurface> make_window_surface(WId window);
// Whether windows of this display can have a surface at all.
bool window_surfaces_available();

// An image that owns its pixels, left unset as QImage(size, format) leaves them, for pictures the
// size of a whole desktop. Filling tens of megabytes of fresh memory costs a page fault per 4 KiB,
// which on some machines takes longer than everything else a screenshot does: the memory is
// offered to the kernel for huge pages and put in place in one call, and the memory of such a
// picture let go is kept for the next one of its size.
QImage allocate_large_image(const QSize& size, QImage::Format format);

// Which window holds the desktop's clipboard or its selection, 0 when none does. The display
// server answers at once; the holder itself is not asked, so a holder that hangs costs nothing
// here. nullopt where the desktop does not tell (off X11).
std::optional<quint32> clipboard_owner(QClipboard::Mode mode);

// Opening files, folders and links with the desktop's programs.
class Shell {
public:
    virtual ~Shell() = default;
    virtual bool open_path(const QString& path) = 0;
    virtual bool reveal_in_file_manager(const QString& path) = 0;
};

// Starting a program detached from this one, and waiting for another process to end.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual bool launch_detached(const QString& program, const QStringList& arguments) = 0;
    // Waits until process `pid` has ended or the time is up; true when it has ended.
    virtual bool wait_for_exit(qint64 pid, int timeout_ms) = 0;
};

// posix_spawn in a new session; the child is reaped in the background.
std::unique_ptr<ProcessLauncher> make_process_launcher();

// Permission to take the foreground and bringing a window to the front.
class Foreground {
public:
    virtual ~Foreground() = default;
    // Lets process `pid` take the foreground; a no-op on desktops that do not restrict it.
    virtual bool allow_set_foreground(qint64 pid) = 0;
};

}  // namespace qimu::platform
