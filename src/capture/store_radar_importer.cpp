/*
 * Downloads product images found by a shop scan and adds them to the library. import_products
 * works through the chosen products inside a temporary run folder and calls _import_one_image for
 * each address, which downloads, checks, hashes, copies and records one file and undoes its own
 * changes on failure. The default downloader, SafeImageDownloader, goes through guarded_fetch,
 * where a fresh curl handle serves each redirect hop and callbacks check the connected address,
 * headers, size and cancellation. Those callbacks report through one Exchange per hop, whose flags
 * must be read before curl's own result code. Product status is written once, after the run folder
 * is gone.
 */
#include "capture/store_radar_importer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include "capture/store_radar_service.h"
#include "capture/store_radar_storage.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/url.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"

namespace qimu {

// The downloader chooses the file suffix from its own table by these same types. A type added here
// needs an entry there too, or its files would be stored without a suffix.
const QStringList ALLOWED_IMAGE_MIME_TYPES = {QStringLiteral("image/bmp"), QStringLiteral("image/gif"),
                                              QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                              QStringLiteral("image/webp")};

namespace {

Logger importer_logger() { return get_logger(QStringLiteral("qimu.store_radar.importer")); }

constexpr qint64 READ_PIECE_BYTES = 1048576;
// Zero means that no loopback port is open to downloads. It is atomic because it is read inside
// curl's callback, which may run on another thread than the one that set it.
std::atomic<int> g_test_port{0};

// libcurl is opened on the first download, not linked: it and the libraries it brings cost every
// start of the program time in the dynamic loader, for a feature most runs never use. Each entry
// point is a pointer of the library's own type under the library's own name, so the calls below
// read as plain calls; they are set once, under the call_once.
#define QIMU_CURL_ENTRY_POINTS(X)                                                                              \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform)        \
    X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)

// The pointers live in this namespace, so an unqualified call finds them before the global
// declarations in curl's header. A call written with a leading :: would name the real function and
// need the library at link time.
#define QIMU_CURL_POINTER(name) decltype(&::name) name = nullptr;
QIMU_CURL_ENTRY_POINTS(QIMU_CURL_POINTER)
#undef QIMU_CURL_POINTER

bool open_curl() {
    // The run-time name of libcurl 7 and 8 alike.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    // Each entry point is looked up even after one is missing, but curl_global_init is called only
    // if all were found, so no null pointer is ever called.
    bool complete = true;
#define QIMU_CURL_RESOLVE(name)                                          \
    name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)); \
    complete = complete && name;
    QIMU_CURL_ENTRY_POINTS(QIMU_CURL_RESOLVE)
#undef QIMU_CURL_RESOLVE
    return complete && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// Must run before any other curl call, since the pointers are null until then. The outcome is
// remembered: if the library could not be opened, each later download throws here too, without
// another try. Threads that arrive during the first call wait for it.
void ensure_curl() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = open_curl(); });
    if (!ready) throw ImageFetchError(QStringLiteral("无法创建网络连接。"), ImageFetchError::Reason::Transport);
}

// Takes the four bytes in network order. The masks cover ranges: for 100.x, a second byte of 100
// gives 100 & 0xC0 = 64 and is refused, while 128 gives 128 and passes. For 172.x, 20 & 0xF0 = 16
// is refused and 32 passes.
bool forbidden_v4(const unsigned char* a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;  // this network, private, loopback
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;      // shared address space
    if (a[0] == 169 && a[1] == 254) return true;              // link-local
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;      // private
    if (a[0] == 192 && a[1] == 168) return true;              // private
    if (a[0] >= 224) return true;                             // multicast, reserved, broadcast
    return false;
}

bool is_test_endpoint(const QString& url_host, const unsigned char* v4, int port) {
    const int allowed = g_test_port.load();
    return allowed != 0 && port == allowed && url_host == QLatin1String("127.0.0.1") && v4[0] == 127 && v4[1] == 0 &&
           v4[2] == 0 && v4[3] == 1;
}

// State of one hop, shared with curl's C callbacks; nothing may throw through curl.
struct Exchange {
    // Borrowed from the caller of guarded_fetch. That is enough because the transfer is
    // synchronous and the request outlives each hop.
    const GuardedFetchRequest* request = nullptr;
    // The host as written in this hop's URL, not the address it resolved to; is_test_endpoint
    // compares it.
    QString hop_host;
    // This flag and the ones below record why a callback stopped the transfer. Curl reports such a
    // stop only as a general error, so guarded_fetch could not tell the cases apart without them.
    bool local_refused = false;
    bool too_large = false;
    bool stopped_for_redirect = false;
    std::exception_ptr header_failure;
    int status = 0;
    QString reason;
    QString content_type;
    // Stays -1 when the length is absent or not a number. The comparison with max_bytes then
    // passes, and on_body does the limiting.
    qint64 content_length = -1;
    QString location;
    QByteArray body;
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Curl calls this with the address it is about to connect to, after name resolution, so the check
// applies to the real target and not to the name. A host with one refused address among several
// fails as a whole, because local_refused stays set and guarded_fetch tests it first.
curl_socket_t open_socket(void* data, curlsocktype purpose, struct curl_sockaddr* address) {
    auto* exchange = static_cast<Exchange*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    // Starts as refused, so an address of another family, or one too short for its structure, is
    // never connected to.
    bool refused = true;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        refused = forbidden_v4(bytes) && !is_test_endpoint(exchange->hop_host, bytes, ntohs(in->sin_port));
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        refused = is_forbidden_address(QByteArray(reinterpret_cast<const char*>(&in6->sin6_addr), 16));
    }
    if (refused) {
        exchange->local_refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Called once for each header line. Returning `total` lets the transfer go on and 0 aborts it.
// Lines are collected until the blank one that ends the block, and only then is the response
// judged, since headers may come in any order.
size_t on_header(char* buffer, size_t size, size_t count, void* data) {
    auto* exchange = static_cast<Exchange*>(data);
    const size_t total = size * count;
    const QByteArray line = QByteArray(buffer, static_cast<qsizetype>(total)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new response (an interim one included) starts its headers afresh.
        const QList<QByteArray> parts = line.split(' ');
        exchange->status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        // The search starts at 9, just past "HTTP/1.1 ", to find the space after the status. In
        // "HTTP/1.1 404 Not Found" that space is at 12, so the reason is the text from 13, "Not
        // Found". A status line with only two parts has no reason.
        exchange->reason = parts.size() > 2 ? QString::fromLatin1(line.mid(line.indexOf(' ', 9) + 1)) : QString();
        exchange->content_type.clear();
        exchange->content_length = -1;
        exchange->location.clear();
        return total;
    }
    if (!line.isEmpty()) {
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is ignored and does not fail the
        // download.
        if (colon > 0) {
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-type") exchange->content_type = QString::fromLatin1(value);
            if (name == "location") exchange->location = QString::fromUtf8(value);
            if (name == "content-length") {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                if (ok) exchange->content_length = length;
            }
        }
        return total;
    }
    // An interim response such as 100 is followed by another status line, so nothing is decided
    // yet.
    if (exchange->status >= 100 && exchange->status < 200) return total;
    if (is_redirect(exchange->status)) {
        exchange->stopped_for_redirect = true;
        return 0;  // the body of a redirect is never wanted
    }
    if (exchange->status >= 400) return total;  // reported from the status after the exchange
    // Throwing through curl's C code is not allowed. The exception is stored, the transfer is
    // aborted, and guarded_fetch throws it again with its type intact.
    try {
        if (exchange->request->check_headers)
            exchange->request->check_headers(exchange->content_type, exchange->content_length);
        // Stops a download that announces too large a size before any of its body is read.
        if (exchange->content_length > exchange->request->max_bytes) {
            exchange->too_large = true;
            return 0;
        }
    } catch (...) {
        exchange->header_failure = std::current_exception();
        return 0;
    }
    return total;
}

// Counts what really arrives, since the announced length may be missing or wrong. The body can
// pass the limit by one piece at most before the transfer is aborted, and it is then thrown away.
size_t on_body(char* buffer, size_t size, size_t count, void* data) {
    auto* exchange = static_cast<Exchange*>(data);
    const size_t total = size * count;
    if (exchange->status >= 400) return total;  // an error page is read and dropped
    exchange->body.append(buffer, static_cast<qsizetype>(total));
    if (exchange->body.size() > exchange->request->max_bytes) {
        exchange->too_large = true;
        return 0;
    }
    return total;
}

// Curl calls this during the transfer, also while no data arrives, so a stalled download can still
// be cancelled. A nonzero result makes curl return CURLE_ABORTED_BY_CALLBACK. A request without a
// cancel flag runs to its end.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* exchange = static_cast<Exchange*>(data);
    return exchange->request->cancel && exchange->request->cancel->load() ? 1 : 0;
}

// Owns one curl handle and frees it on each way out of a hop, the exceptions included. Create it
// only after ensure_curl, because the initialiser calls through a pointer that is null before
// that.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    ~CurlHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

}  // namespace

// Takes an address as raw bytes in network order, 4 or 16 of them, and refuses any other length.
// IPv6 forms that carry an IPv4 address are judged by that inner address, so a private one cannot
// pass in IPv6 form.
bool is_forbidden_address(const QByteArray& address) {
    const auto* a = reinterpret_cast<const unsigned char*>(address.constData());
    if (address.size() == 4) return forbidden_v4(a);
    if (address.size() != 16) return true;
    static const unsigned char zero[16] = {};
    const bool first_ten_zero = std::memcmp(a, zero, 10) == 0;
    if (first_ten_zero && a[10] == 0xFF && a[11] == 0xFF) return forbidden_v4(a + 12);  // IPv4-mapped
    if (first_ten_zero && a[10] == 0 && a[11] == 0) return true;                        // ::, ::1, IPv4-compatible
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) return forbidden_v4(a + 12);  // NAT64
    // The mask ignores the lowest bit, so both FC and FD match: 0xFD & 0xFE = 0xFC.
    if ((a[0] & 0xFE) == 0xFC) return true;                                                         // unique-local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                                         // link-local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;                                         // old site-local
    if (a[0] == 0xFF) return true;                                                                  // multicast
    return false;
}

// Fetches one URL into memory and follows redirects itself, with new state and a new handle for
// each hop. It returns only for a final status from 200 to 399 that is not one of the five
// redirects; other outcomes leave as exceptions, including whatever check_headers throws.
GuardedFetchResponse guarded_fetch(const GuardedFetchRequest& request) {
    ensure_curl();
    QString url = validate_web_url(request.url);
    // Out-of-range timeouts are brought into 1 to 60 seconds: 0.2 becomes 1000 ms and 90 becomes
    // 60000 ms.
    const long timeout_ms = std::lround(std::clamp(request.timeout_seconds, 1.0, 60.0) * 1000.0);
    for (int redirects = 0;; ++redirects) {
        // Declared before the handle and therefore destroyed after it, so the pointer given to the
        // callbacks stays valid for as long as the handle exists.
        Exchange exchange;
        exchange.request = &request;
        exchange.hop_host = url_hostname(split_url(url).netloc);
        CurlHandle curl;
        if (!curl.handle)
            throw ImageFetchError(QStringLiteral("无法创建网络连接。"), ImageFetchError::Reason::Transport);
        char error_buffer[CURL_ERROR_SIZE] = {};
        const QByteArray url_bytes = url.toUtf8();
        const QByteArray accept = "Accept: " + request.accept;
        curl_slist* headers = curl_slist_append(nullptr, accept.constData());
        CURL* h = curl.handle;
        curl_easy_setopt(h, CURLOPT_URL, url_bytes.constData());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Qimu-Store-Radar/1.0");
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // With curl following redirects, a target would be contacted before validate_web_url had
        // seen it, and hop_host would still name the first host.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy would be the address connected to, so the target could not be checked: the
        // environment's proxy settings are not used for these downloads.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        // Keeps curl from using signals for its timeouts, which is needed when downloads run on
        // threads other than the main one.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The timeout limits connecting, and after that silence: the transfer fails once it stays
        // under 1 byte per second for that long. There is no limit on the total time, so a large
        // image over a slow but steady line still completes.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Curl takes whole seconds here, so the value is rounded up: 1500 ms gives (1500 + 999) /
        // 1000 = 2.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<qint64>(READ_PIECE_BYTES, CURL_MAX_READ_SIZE)));
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
        // Progress reports are off by default; without this line on_progress is never called and
        // cancelling has no effect.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        const CURLcode code = curl_easy_perform(h);
        // Curl does not copy the list, so it must live until the transfer ends. It is freed before
        // the checks below because any of them may throw.
        curl_slist_free_all(headers);

        if (exchange.local_refused)
            throw ImageFetchError(QString::fromUtf8(LOCAL_ADDRESS_REFUSED), ImageFetchError::Reason::LocalAddress);
        if (exchange.header_failure) std::rethrow_exception(exchange.header_failure);
        // The callbacks' own findings are tested before `code`. When one of them aborts the
        // transfer, `code` holds an error as well, and testing it first would replace the precise
        // reason with a general one.
        if (exchange.too_large)
            throw ImageFetchError(QStringLiteral("response exceeds %1 bytes").arg(request.max_bytes),
                                  ImageFetchError::Reason::TooLarge);
        if (exchange.stopped_for_redirect) {
            // `redirects` counts the hops already followed. With a limit of 3, the values 0, 1 and
            // 2 are followed and the fourth redirect is refused, so at most four requests are
            // sent.
            if (redirects >= MAX_REDIRECTS) {
                throw ImageFetchError(QStringLiteral("HTTP Error %1: 重定向次数过多").arg(exchange.status),
                                      ImageFetchError::Reason::Transport);
            }
            // An empty target would resolve to the same URL and repeat the request until the limit
            // was reached.
            if (exchange.location.isEmpty()) {
                throw ImageFetchError(QStringLiteral("HTTP Error %1: 重定向缺少目标地址").arg(exchange.status),
                                      ImageFetchError::Reason::Transport);
            }
            // The target may be relative: "b.jpg" received from the path /img/a.jpg becomes
            // /img/b.jpg on the same host.
            const QString next = QUrl(url).resolved(QUrl(exchange.location)).toString(QUrl::FullyEncoded);
            // Each hop is validated before it is contacted, not only the last.
            url = validate_web_url(next);
            continue;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK)
            throw ImageFetchError(QStringLiteral("下载已取消"), ImageFetchError::Reason::Cancelled);
        if (code != CURLE_OK) {
            // The buffer holds the detailed message when curl wrote one; otherwise the general
            // text for the code is used.
            QString text = QString::fromUtf8(error_buffer).trimmed();
            if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(code));
            throw ImageFetchError(text, ImageFetchError::Reason::Transport);
        }
        // on_header let an error status pass, and it is reported here with its reason. The lower
        // bound also catches a status line whose number could not be read, which is stored as 0.
        if (exchange.status >= 400 || exchange.status < 200) {
            throw ImageFetchError(QStringLiteral("HTTP Error %1: %2").arg(exchange.status).arg(exchange.reason),
                                  ImageFetchError::Reason::Transport);
        }
        GuardedFetchResponse response;
        response.body = std::move(exchange.body);
        response.content_type = exchange.content_type;
        response.final_url = url;
        return response;
    }
}

// ----- downloader ------------------------------------------------------------------------------

SafeImageDownloader::SafeImageDownloader(double timeout, qint64 max_bytes)
    : timeout_(std::clamp(timeout, 1.0, 60.0)), max_bytes_(std::clamp<qint64>(max_bytes, 1024, MAX_IMAGE_BYTES)) {}

// Makes a file name without suffix from any text. Each run of other characters, path separators
// included, becomes one underscore, and blanks, dots and underscores are stripped from both ends:
// " ../裙子 A.." turns into "_.._裙子_A.." and then "裙子_A". If nothing is left the name is "product".
QString download_file_stem(const QString& hint) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9\\x{4E00}-\\x{9FFF}._-]+"));
    QString stem = QString(hint).replace(unsafe, QStringLiteral("_"));
    static const QString strip = QStringLiteral(" ._");
    qsizetype start = 0;
    qsizetype end = stem.size();
    while (start < end && strip.contains(stem.at(start))) ++start;
    while (end > start && strip.contains(stem.at(end - 1))) --end;
    stem = cut_code_points(stem.mid(start, end - start), 100);
    return stem.isEmpty() ? QStringLiteral("product") : stem;
}

// Returns the path of a file that was decoded as an image, or throws and leaves no file from this
// download behind. The destination folder is created if needed. A file of the same name is
// overwritten, so callers need a different hint for each image in a folder.
QString SafeImageDownloader::download(const QString& url, const QString& destination_dir,
                                      const QString& filename_hint) const {
    const QString checked = validate_web_url(url);
    if (!QDir().mkpath(destination_dir))
        throw StoreRadarImportError(QStringLiteral("无法创建图片下载目录：%1").arg(destination_dir));
    QString media_type;
    GuardedFetchRequest request;
    request.url = checked;
    request.accept = "image/*";
    request.timeout_seconds = timeout_;
    request.max_bytes = max_bytes_;
    // Runs inside guarded_fetch when the headers are complete, so a wrong type is refused before
    // the body is read. "image/JPEG; q=1" is reduced to "image/jpeg". A missing type counts as
    // text and is refused. The result is kept in media_type for the suffix below.
    request.check_headers = [&media_type](const QString& content_type, qint64) {
        media_type = content_type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        if (media_type.isEmpty()) media_type = QStringLiteral("text/plain");
        if (!ALLOWED_IMAGE_MIME_TYPES.contains(media_type))
            throw StoreRadarImportError(QStringLiteral("下载响应不是受支持的图片 MIME。"));
    };
    GuardedFetchResponse response;
    try {
        response = guarded_fetch(request);
    } catch (const ImageFetchError& failure) {
        // A refused local address is passed on as it is, so callers can tell it from an ordinary
        // failed download; the remaining reasons become an import error with text for the user.
        switch (failure.reason()) {
            case ImageFetchError::Reason::TooLarge:
                throw StoreRadarImportError(QStringLiteral("图片超过 25 MB 限制。"));
            case ImageFetchError::Reason::LocalAddress:
                throw;
            default:
                throw StoreRadarImportError(QStringLiteral("图片下载失败：") + failure.message());
        }
    }
    validate_web_url(response.final_url);
    if (response.body.isEmpty()) throw StoreRadarImportError(QStringLiteral("图片下载结果为空。"));
    // The suffix follows the type the server declared, not the ending of the URL, which may be
    // missing or wrong.
    static const QHash<QString, QString> suffixes = {{QStringLiteral("image/jpeg"), QStringLiteral(".jpg")},
                                                     {QStringLiteral("image/png"), QStringLiteral(".png")},
                                                     {QStringLiteral("image/webp"), QStringLiteral(".webp")},
                                                     {QStringLiteral("image/gif"), QStringLiteral(".gif")},
                                                     {QStringLiteral("image/bmp"), QStringLiteral(".bmp")}};
    const QString path = QDir(destination_dir).filePath(download_file_stem(filename_hint) + suffixes.value(media_type));
    QFile file(path);
    // A short write, for instance on a full disk, counts as a failure, and the partial file is
    // removed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(response.body) != response.body.size()) {
        file.remove();
        throw StoreRadarImportError(QStringLiteral("图片下载失败：无法写入 %1").arg(path));
    }
    // Closing writes out buffered data, so the check below, which opens the file by its path, sees
    // the whole image.
    file.close();
    try {
        // The declared type proves nothing about the content, so the file has to decode. Whatever
        // goes wrong here, the file is removed and one message is given.
        ImportService::_verify_image(path);
    } catch (...) {
        QFile::remove(path);
        throw StoreRadarImportError(QStringLiteral("下载内容不是可解码图片。"));
    }
    return path;
}

// ----- importer --------------------------------------------------------------------------------

StoreRadarImporter::StoreRadarImporter(StoreRadarService& service, LibraryRepository& library, Downloader downloader,
                                       QString staging_root, bool writable)
    : service_(service),
      library_(library),
      downloader_(downloader ? std::move(downloader) : Downloader(SafeImageDownloader())),
      staging_root_(staging_root.isEmpty() ? QDir(service.storage().root()).filePath(QStringLiteral(".import-staging"))
                                           : std::move(staging_root)),
      writable_(writable) {}

// Called again before each stage and not only at the start. A download can take long, and storage
// or library may have stopped being writable meanwhile; the import then ends before its next
// write.
void StoreRadarImporter::_check_writable() const {
    if (!writable_ || !service_.storage().writable() || !library_.writable())
        throw StoreRadarPermissionError(QStringLiteral("当前为只读模式，不能导入商品图片。"));
}

// Picks the addresses to download, without blanks or repeats and in their original order. The
// "recognized" scope falls back to the main image when no others are known. The cap is applied
// last, so repeats do not use up places.
QStringList StoreRadarImporter::import_image_urls(const ProductRecord& product, const QString& image_scope) {
    QStringList candidates;
    if (image_scope == QLatin1String("recognized") && !product.image_urls.isEmpty()) {
        candidates = product.image_urls;
    } else {
        candidates = {product.main_image_url};
    }
    QStringList urls;
    for (const QString& url : candidates) {
        if (url.isEmpty() || urls.contains(url)) continue;
        urls << url;
    }
    return urls.mid(0, MAX_IMPORT_IMAGES_PER_PRODUCT);
}

namespace {

// Removes the run's folder and everything in it on scope exit, also when an exception ends the
// run. Anything worth keeping must have been copied out by then.
class RunFolder {
public:
    explicit RunFolder(QString path) : path_(std::move(path)) {}
    ~RunFolder() { QDir(path_).removeRecursively(); }
    const QString& path() const { return path_; }

private:
    QString path_;
};

}  // namespace

// Imports the given products and returns a report. An invalid scope, an unknown store or missing
// write access throws, while the failure of a single product or image is recorded and the run goes
// on.
StoreRadarImportReport StoreRadarImporter::import_products(const QString& store_id, const QStringList& product_ids,
                                                           std::optional<qint64> folder_id, const QString& image_scope,
                                                           const QString& name_mode, const QStringList& extra_tags,
                                                           const QString& note_text) {
    _check_writable();
    if (image_scope != QLatin1String("main") && image_scope != QLatin1String("recognized"))
        throw StoreRadarImportError(QStringLiteral("图片导入范围无效。"));
    const std::optional<StoreWatch> store = service_.store(store_id);
    if (!store) throw StoreRadarImportError(QStringLiteral("目标店铺不存在。"));
    // The records are read once, before the first download. The status test in the loop uses this
    // copy and does not see changes made during the run.
    QHash<QString, ProductRecord> by_id;
    for (ProductRecord& product : service_.products(store_id)) by_id.insert(product.product_id, std::move(product));

    StoreRadarImportReport report;
    QStringList imported_ids;
    {
        // The random part gives each run its own folder, so the cleanup of one run cannot delete
        // the files of another.
        const QString run_path =
            QDir(staging_root_)
                .filePath(QStringLiteral("store-radar-") + QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (!QDir().mkpath(run_path))
            throw StoreRadarImportError(QStringLiteral("无法创建导入临时目录：%1").arg(run_path));
        RunFolder run(run_path);
        QSet<QString> done;
        for (const QString& product_id : product_ids) {
            // An id given twice is handled once, so it is neither downloaded nor counted again.
            if (done.contains(product_id)) continue;
            done.insert(product_id);
            _check_writable();
            const auto found = by_id.constFind(product_id);
            if (found == by_id.constEnd()) {
                report.failure_count += 1;
                report.failures.append({product_id, {}, QStringLiteral("商品记录不存在")});
                continue;
            }
            const ProductRecord& product = *found;
            // A product imported earlier is reported with its existing assets and counted as
            // skipped. It is left out of imported_ids, so its status is not written again.
            if (product.status == QLatin1String("imported") && !product.imported_asset_ids.isEmpty()) {
                report.skipped_count += 1;
                report.imported_asset_ids.insert(product_id, product.imported_asset_ids);
                report.imported_order << product_id;
                continue;
            }
            const QStringList urls = import_image_urls(product, image_scope);
            if (urls.isEmpty()) {
                report.failure_count += 1;
                report.failures.append({product_id, product.title, QStringLiteral("当前扫描结果没有可导入图片")});
                continue;
            }
            QList<qint64> asset_ids;
            int duplicates = 0;
            QStringList messages;
            for (int index = 0; index < urls.size(); ++index) {
                try {
                    const auto [asset_id, duplicate] =
                        _import_one_image(*store, product, urls.at(index), index + 1, run.path(), folder_id, name_mode,
                                          extra_tags, note_text);
                    // Two addresses can lead to the same picture. If the first is stored as asset
                    // 7, the second comes back as 7 with the duplicate mark, leaving one id and
                    // one duplicate.
                    if (!asset_ids.contains(asset_id)) asset_ids << asset_id;
                    if (duplicate) duplicates += 1;
                } catch (const StoreRadarPermissionError&) {
                    throw;
                } catch (...) {
                    messages << error_message(std::current_exception());
                }
            }
            // One usable image makes the product a success. With three images, one new, one
            // already in the library and one failed, success and skipped each rise by one and
            // failure stays as it is. The messages of failed images are reported only when none
            // succeeded.
            if (!asset_ids.isEmpty()) {
                report.success_count += 1;
                report.skipped_count += duplicates;
                report.imported_asset_ids.insert(product_id, asset_ids);
                report.imported_order << product_id;
                imported_ids << product_id;
            } else {
                report.failure_count += 1;
                const QString reason = messages.isEmpty() ? QStringLiteral("图片导入失败")
                                                          : cut_code_points(messages.join(QStringLiteral("；")), 1000);
                report.failures.append({product_id, product.title, reason});
            }
        }
    }
    // One call covers all products imported in this run, and it is made only when there is at
    // least one.
    if (!imported_ids.isEmpty()) {
        QHash<QString, QList<qint64>> assets;
        for (const QString& id : imported_ids) assets.insert(id, report.imported_asset_ids.value(id));
        service_.set_status(store_id, imported_ids, QStringLiteral("imported"), assets);
    }
    return report;
}

// Returns the asset id and whether the library already had the picture. The work runs in the order
// download, verify, hash, look up, copy, insert, thumbnail, so the library is left untouched until
// the file is known to be a good and new image.
std::pair<qint64, bool> StoreRadarImporter::_import_one_image(const StoreWatch& store, const ProductRecord& product,
                                                              const QString& url, int number, const QString& run_dir,
                                                              std::optional<qint64> folder_id, const QString& name_mode,
                                                              const QStringList& extra_tags, const QString& note_text) {
    _check_writable();
    // The product id and running number keep file names apart within the shared run folder.
    const QString hint = product.product_id + QLatin1Char('-') + QString::number(number);
    // The job holds its own copies of all it needs and does not touch `this`, so an executor may
    // run it on another thread. Without an executor it runs right here.
    std::function<QString()> job = [downloader = downloader_, url, run_dir, hint] {
        return downloader(url, run_dir, hint);
    };
    const QString downloaded = executor_ ? executor_(job) : job();
    _check_writable();
    // Repeated although the default downloader checks too, because a different downloader may have
    // been passed to the constructor.
    ImportService::_verify_image(downloaded);
    const QString hash = sha256_file(downloaded);
    _check_writable();
    library_.ensure_content_hashes();
    // Duplicates are found by content, not by address or name. The existing asset is returned as
    // it is: the folder, tags and note of this import are not applied to it.
    if (const std::optional<qint64> existing = library_.asset_id_for_hash(hash)) return {*existing, true};

    const QString file_name = QFileInfo(downloaded).fileName();
    const QString stored_name = ImportService::_safe_filename(file_name);
    const QString destination = ImportService::_unique_path(QDir(library_.image_dir).filePath(stored_name));

    QStringList tags;
    // Keeps the first occurrence of each tag and skips empty ones, so a store tag that repeats a
    // fixed one adds nothing and the fixed tags stay in front.
    const auto add_tag = [&tags](const QString& tag) {
        if (!tag.isEmpty() && !tags.contains(tag)) tags << tag;
    };
    add_tag(QStringLiteral("上新雷达"));
    add_tag(store.platform == QLatin1String("taobao") ? QStringLiteral("淘宝") : QStringLiteral("天猫"));
    add_tag(store.store_name);
    for (const QString& tag : store.default_tags) add_tag(tag);
    for (const QString& tag : extra_tags) add_tag(tag);
    QStringList notes = {QStringLiteral("店铺：") + store.store_name, QStringLiteral("商品ID：") + product.product_id,
                         QStringLiteral("首次发现：") + product.first_seen_at,
                         QStringLiteral("来源页面：") + product.source_page_url};
    // The note is trimmed and shortened before the test, so one made only of blanks adds no line.
    const QString note = cut_code_points(note_text.trimmed(), MAX_IMPORT_NOTE_CHARS);
    if (!note.isEmpty()) notes << QStringLiteral("用户备注：") + note;
    QVariantMap values;
    // Any mode other than "product_title" uses the name of the stored file without its suffix.
    values.insert(QStringLiteral("name"), name_mode == QLatin1String("product_title")
                                              ? product.title
                                              : QFileInfo(destination).completeBaseName());
    values.insert(QStringLiteral("model_no"), product.product_id);
    values.insert(QStringLiteral("tags"), tags.join(QLatin1Char(' ')));
    values.insert(QStringLiteral("notes"), notes.join(QLatin1Char('\n')));
    QVariantMap metadata;
    // This is the page of the product itself, while the notes above record the page on which the
    // scan found it.
    metadata.insert(QStringLiteral("source_page_url"), product.item_url);
    metadata.insert(QStringLiteral("source_image_url"), url);
    QString domain;
    if (!product.item_url.isEmpty()) domain = url_hostname(split_url(product.item_url).netloc);
    metadata.insert(QStringLiteral("source_domain"), domain);
    metadata.insert(QStringLiteral("source_title"),
                    product.source_page_title.isEmpty() ? product.title : product.source_page_title);
    metadata.insert(QStringLiteral("source_alt"), product.title);
    metadata.insert(QStringLiteral("imported_via"), QStringLiteral("store_new_arrival_radar"));
    metadata.insert(QStringLiteral("imported_at"), utc_now_iso());

    // These two record how far the work got, so the handler below undoes only what was done.
    std::optional<qint64> inserted;
    bool copied = false;
    try {
        _check_writable();
        if (!QDir().mkpath(library_.image_dir))
            throw StoreRadarImportError(QStringLiteral("无法创建图片目录：%1").arg(library_.image_dir));
        // The file is in place before its record is inserted, so a record never points to a
        // picture that was not copied yet.
        ImportService::_copy_file(downloaded, destination);
        copied = true;
        _check_writable();
        inserted = library_.insert_captured_asset(destination, file_name, hash, values, metadata, folder_id);
        // Inside the try on purpose: if the thumbnail cannot be made, record and copy are both
        // taken back and the image counts as failed.
        create_thumbnail(destination, thumbnail_path(*inserted, library_.thumb_dir), THUMB_SIZE);
    } catch (...) {
        // The record is removed before the file. An error while removing it is only logged, so
        // that the file is still deleted and the final throw passes on the original failure and
        // not this one.
        if (inserted) {
            try {
                library_.remove_imported_asset_record(*inserted);
            } catch (...) {
                importer_logger().exception(LogLevel::Warning,
                                            QStringLiteral("Could not remove the record of a failed image import"),
                                            std::current_exception());
            }
        }
        if (copied) QFile::remove(destination);
        throw;
    }
    return {*inserted, false};
}

namespace store_radar_testing {
// Setting 0 closes the exception again. The value applies to the whole process and stays until it
// is changed.
void allow_loopback_test_port(quint16 port) { g_test_port.store(port); }
}  // namespace store_radar_testing

}  // namespace qimu
