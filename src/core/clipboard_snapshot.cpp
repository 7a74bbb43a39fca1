#include "core/clipboard_snapshot.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <QGuiApplication>
#include <QHash>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include "core/image_codec.h"
#include "core/logging.h"
#include "platform/platform.h"

namespace qimu {

namespace {

const QString URI_LIST = QStringLiteral("text/uri-list");
const QString PLAIN_TEXT = QStringLiteral("text/plain");
const QString UTF8_TEXT = QStringLiteral("text/plain;charset=utf-8");

// The picture formats the codec decodes, in the order a paste takes them: lossless first, the
// format every program offers before all.
const QStringList& picture_formats() {
    static const QStringList formats{
        QStringLiteral("image/png"),  QStringLiteral("image/bmp"),  QStringLiteral("image/x-bmp"),
        QStringLiteral("image/tiff"), QStringLiteral("image/webp"), QStringLiteral("image/jpeg"),
        QStringLiteral("image/jpg"),  QStringLiteral("image/gif"),  QStringLiteral("image/heic"),
        QStringLiteral("image/heif"), QStringLiteral("image/avif")};
    return formats;
}

QString mode_name(QClipboard::Mode mode) {
    return mode == QClipboard::Selection ? QStringLiteral("selection") : QStringLiteral("clipboard");
}

// A text/uri-list: one address a line, lines beginning with # are comments.
QList<QUrl> parse_uri_list(QByteArray bytes) {
    QList<QUrl> urls;
    while (bytes.endsWith('\0')) bytes.chop(1);
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray address = line.trimmed();
        if (address.isEmpty() || address.startsWith('#')) continue;
        const QUrl url = QUrl::fromEncoded(address);
        if (url.isValid()) urls << url;
    }
    return urls;
}

QImage decoded(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    try {
        return decode_image_data(bytes);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

namespace detail {

struct ClipboardReading {
    using State = ClipboardSnapshot::State;

    QPointer<const QMimeData> data;
    // The data belongs to another program: every question about it is a request that may wait.
    bool remote = false;
    QClipboard::Mode mode = QClipboard::Clipboard;
    // The window that held it when it was read, where the desktop tells.
    std::optional<quint32> owner;
    State state = State::Empty;
    QStringList formats;
    QHash<QString, QByteArray> payloads;
    std::optional<QList<QUrl>> urls;
    std::optional<QImage> image;
    std::optional<QString> text;

    void give_up(const QString& request) {
        state = State::NoAnswer;
        get_logger(QStringLiteral("qimu"))
            .warning(QStringLiteral("Clipboard read stopped: the program holding the %1 did not answer the request "
                                    "for %2 in time; nothing was pasted")
                         .arg(mode_name(mode), request));
    }

    // A listed format's bytes, asked once.
    QByteArray bytes(const QString& format) {
        if (state != State::Content || !data || !formats.contains(format)) return {};
        if (!remote) return data->data(format);
        // The toolkit's picture is asked for as each picture format in turn: image() asks for one.
        if (format == QLatin1String("application/x-qt-image")) return {};
        if (const auto found = payloads.constFind(format); found != payloads.constEnd()) return *found;
        const QByteArray answer = data->data(format);
        // An owner that lists a format and then gives nothing for it has not answered: the
        // toolkit tells a request that timed out from an empty answer no other way.
        if (answer.isEmpty()) {
            give_up(format);
            return {};
        }
        payloads.insert(format, answer);
        return answer;
    }
};

}  // namespace detail

using Reading = detail::ClipboardReading;

ClipboardSnapshot::ClipboardSnapshot() : reading_(std::make_shared<Reading>()) {}

ClipboardSnapshot::ClipboardSnapshot(std::shared_ptr<Reading> reading) : reading_(std::move(reading)) {}

ClipboardSnapshot ClipboardSnapshot::of(const QMimeData* data) {
    auto reading = std::make_shared<Reading>();
    reading->data = data;
    if (data) reading->formats = data->formats();
    reading->state = reading->formats.isEmpty() ? State::Empty : State::Content;
    return ClipboardSnapshot(std::move(reading));
}

ClipboardSnapshot::State ClipboardSnapshot::state() const {
    // Data of the program's own that was replaced meanwhile reads as nothing.
    if (reading_->state == State::Content && !reading_->data) return State::Empty;
    return reading_->state;
}

QStringList ClipboardSnapshot::formats() const { return state() == State::Content ? reading_->formats : QStringList(); }

bool ClipboardSnapshot::has_format(const QString& format) const { return formats().contains(format); }

bool ClipboardSnapshot::has_urls() const { return has_format(URI_LIST); }

bool ClipboardSnapshot::has_image() const {
    if (state() != State::Content) return false;
    if (!reading_->remote && reading_->data->hasImage()) return true;
    for (const QString& format : picture_formats()) {
        if (reading_->formats.contains(format)) return true;
    }
    return false;
}

bool ClipboardSnapshot::has_text() const { return has_format(PLAIN_TEXT) || has_format(UTF8_TEXT) || has_urls(); }

QByteArray ClipboardSnapshot::data(const QString& format) const {
    if (state() != State::Content) return {};
    return reading_->bytes(format);
}

QList<QUrl> ClipboardSnapshot::urls() const {
    Reading& reading = *reading_;
    if (state() != State::Content || !has_urls()) return {};
    if (!reading.urls) {
        if (!reading.remote) {
            reading.urls = reading.data->urls();
        } else {
            // Asked as bytes: the toolkit's own address list would ask again where it found none.
            const QByteArray bytes = reading.bytes(URI_LIST);
            if (!answered()) return {};
            reading.urls = parse_uri_list(bytes);
        }
    }
    return *reading.urls;
}

QStringList ClipboardSnapshot::local_files() const {
    QStringList paths;
    for (const QUrl& url : urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

QImage ClipboardSnapshot::image() const {
    Reading& reading = *reading_;
    if (state() != State::Content) return {};
    if (reading.image) return *reading.image;
    QImage image;
    if (!reading.remote) {
        if (reading.data->hasImage()) {
            const QVariant value = reading.data->imageData();
            if (value.canConvert<QImage>()) image = qvariant_cast<QImage>(value);
            if (image.isNull() && value.canConvert<QPixmap>()) image = qvariant_cast<QPixmap>(value).toImage();
        }
        for (const QString& format : picture_formats()) {
            if (!image.isNull()) break;
            if (reading.formats.contains(format)) image = decoded(reading.data->data(format));
        }
    } else {
        // One format is asked for, never the toolkit's picture, which asks for every picture
        // format in turn where the first brought nothing.
        for (const QString& format : picture_formats()) {
            if (!reading.formats.contains(format)) continue;
            image = decoded(reading.bytes(format));
            break;
        }
        if (!answered()) return {};
    }
    reading.image = image;
    return image;
}

QString ClipboardSnapshot::text() const {
    Reading& reading = *reading_;
    if (state() != State::Content) return {};
    if (reading.text) return *reading.text;
    QString text;
    if (!reading.remote) {
        if (reading.data->hasText()) text = reading.data->text();
    } else if (has_format(UTF8_TEXT) || has_format(PLAIN_TEXT)) {
        // The toolkit hands either as UTF-8 bytes (its plain text from whichever text target the
        // holder offers).
        QByteArray bytes = reading.bytes(has_format(UTF8_TEXT) ? UTF8_TEXT : PLAIN_TEXT);
        while (bytes.endsWith('\0')) bytes.chop(1);
        text = QString::fromUtf8(bytes);
    } else {
        QStringList lines;
        for (const QUrl& url : urls()) lines << url.toDisplayString();
        text = lines.join(QLatin1Char('\n'));
    }
    if (!answered()) return {};
    reading.text = text;
    return text;
}

namespace {

// The reading of the paste under way, per mode.
std::shared_ptr<Reading>& live_reading(QClipboard::Mode mode) {
    static std::array<std::shared_ptr<Reading>, 2> live;
    return live[mode == QClipboard::Selection ? 1 : 0];
}

}  // namespace

ClipboardSnapshot read_clipboard(QClipboard::Mode mode) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || (mode != QClipboard::Clipboard && mode != QClipboard::Selection)) return {};
    std::shared_ptr<Reading>& live = live_reading(mode);
    // Asked of the display server, which answers at once: another holder is another clipboard,
    // even before the toolkit has heard of the change.
    const std::optional<quint32> owner = platform::clipboard_owner(mode);
    if (live && live->owner == owner) return ClipboardSnapshot(live);

    static QPointer<QClipboard> watched;
    if (watched != clipboard) {
        watched = clipboard;
        QObject::connect(clipboard, &QClipboard::changed, clipboard,
                         [](QClipboard::Mode changed) { live_reading(changed).reset(); });
    }

    auto reading = std::make_shared<Reading>();
    reading->mode = mode;
    reading->owner = owner;
    const QMimeData* data = clipboard->mimeData(mode);
    reading->data = data;
    const bool held_here = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    reading->remote = data && !held_here && data->metaObject() != &QMimeData::staticMetaObject;
    if (data && !reading->remote) {
        reading->formats = data->formats();
    } else if (data) {
        // Only a holder is asked for its formats, once.
        if (owner != 0u) reading->formats = data->formats();
        if (reading->formats.isEmpty() && owner.value_or(0) != 0) reading->give_up(QStringLiteral("its formats"));
    }
    using State = ClipboardSnapshot::State;
    if (reading->state != State::NoAnswer) reading->state = reading->formats.isEmpty() ? State::Empty : State::Content;

    live = reading;
    // The reading serves what this event sets off; the next event reads afresh.
    QTimer::singleShot(0, clipboard, [mode, done = std::weak_ptr<Reading>(reading)] {
        std::shared_ptr<Reading>& current = live_reading(mode);
        if (current && current == done.lock()) current.reset();
    });
    return ClipboardSnapshot(std::move(reading));
}

}  // namespace qimu
