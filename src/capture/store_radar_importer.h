#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "capture/store_radar_models.h"

// Fetching product images that a scanned shop page named, and importing them into the asset
// library. The links come from an outside web page, so every connection is checked against the
// address it actually reaches: nothing on this machine or the local network is ever contacted.

namespace qimu {

class LibraryRepository;
class StoreRadarService;

class StoreRadarImportError : public StoreRadarError {
public:
    using StoreRadarError::StoreRadarError;
};
using StoreRadarPermissionError = KindError<StoreRadarImportError, ErrorKind::ReadOnly>;

// A fetch that did not deliver; `reason` lets each caller word the failure for its own place.
class ImageFetchError : public StoreRadarImportError {
public:
    enum class Reason { LocalAddress, TooLarge, Transport, Refused, Cancelled };
    ImageFetchError(QString message, Reason reason) : StoreRadarImportError(std::move(message)), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

inline constexpr qint64 MAX_IMAGE_BYTES = 26214400;
inline constexpr int MAX_REDIRECTS = 4;
inline constexpr int MAX_IMPORT_IMAGES_PER_PRODUCT = 12;
inline constexpr int MAX_IMPORT_NOTE_CHARS = 1000;
extern const QStringList ALLOWED_IMAGE_MIME_TYPES;
inline constexpr auto LOCAL_ADDRESS_REFUSED = "图片地址指向本机或局域网，已拒绝下载。";

// One guarded GET with redirects followed by hand, each hop validated before it is contacted.
struct GuardedFetchRequest {
    QString url;
    QByteArray accept;
    double timeout_seconds = 15.0;
    qint64 max_bytes = MAX_IMAGE_BYTES;
    // Sees the final response's media type (as sent, empty when absent) and Content-Length (-1
    // when absent) before any of the body is read; throwing refuses the response.
    std::function<void(const QString& content_type, qint64 content_length)> check_headers;
    // Set from another thread to end the exchange on the wire.
    const std::atomic_bool* cancel = nullptr;
};

struct GuardedFetchResponse {
    QByteArray body;
    QString content_type;
    QString final_url;
};

// Throws StoreRadarValidationError for a link that is not a plain http(s) address,
// ImageFetchError for everything the network did or refused, and whatever check_headers throws.
GuardedFetchResponse guarded_fetch(const GuardedFetchRequest& request);

// True for loopback, private, shared, link-local, unique-local, multicast, broadcast and
// unspecified addresses, including IPv4 addresses carried inside IPv6 ones. `address` is 4 or 16
// bytes in network order.
bool is_forbidden_address(const QByteArray& address);

class SafeImageDownloader {
public:
    explicit SafeImageDownloader(double timeout = 15.0, qint64 max_bytes = MAX_IMAGE_BYTES);

    double timeout() const { return timeout_; }
    qint64 max_bytes() const { return max_bytes_; }

    QString download(const QString& url, const QString& destination_dir,
                     const QString& filename_hint = QStringLiteral("product")) const;
    QString operator()(const QString& url, const QString& destination_dir, const QString& filename_hint) const {
        return download(url, destination_dir, filename_hint);
    }

private:
    double timeout_;
    qint64 max_bytes_;
};

// The file name a download is stored under, before the media type's suffix.
QString download_file_stem(const QString& hint);

struct ProductImportIssue {
    QString product_id;
    QString title;
    QString reason;
};

struct StoreRadarImportReport {
    int success_count = 0;
    int failure_count = 0;
    int skipped_count = 0;
    QHash<QString, QList<qint64>> imported_asset_ids;
    // Product ids of imported_asset_ids in the order they were reported.
    QStringList imported_order;
    QList<ProductImportIssue> failures;
};

class StoreRadarImporter {
public:
    // (link, destination folder, file-name hint) -> path of the downloaded file.
    using Downloader = std::function<QString(const QString&, const QString&, const QString&)>;
    // Runs one download job and hands back its result; the page runs it off the GUI thread.
    using DownloadExecutor = std::function<QString(const std::function<QString()>& job)>;

    StoreRadarImporter(StoreRadarService& service, LibraryRepository& library, Downloader downloader = {},
                       QString staging_root = {}, bool writable = true);

    void set_writable(bool writable) { writable_ = writable; }
    bool writable() const { return writable_; }
    const QString& staging_root() const { return staging_root_; }
    void set_download_executor(DownloadExecutor executor) { executor_ = std::move(executor); }

    StoreRadarImportReport import_products(const QString& store_id, const QStringList& product_ids,
                                           std::optional<qint64> folder_id = std::nullopt,
                                           const QString& image_scope = QStringLiteral("main"),
                                           const QString& name_mode = QStringLiteral("product_title"),
                                           const QStringList& extra_tags = {}, const QString& note_text = {});

    // The links an import takes for a product, in order, at most twelve.
    static QStringList import_image_urls(const ProductRecord& product, const QString& image_scope);

    std::pair<qint64, bool> _import_one_image(const StoreWatch& store, const ProductRecord& product, const QString& url,
                                              int number, const QString& run_dir, std::optional<qint64> folder_id,
                                              const QString& name_mode, const QStringList& extra_tags,
                                              const QString& note_text);

private:
    void _check_writable() const;

    StoreRadarService& service_;
    LibraryRepository& library_;
    Downloader downloader_;
    DownloadExecutor executor_;
    QString staging_root_;
    bool writable_;
};

namespace store_radar_testing {
// Lets downloads reach exactly http://127.0.0.1:<port>, where a test's own server listens; 0
// takes the allowance back. Production code never calls this.
void allow_loopback_test_port(quint16 port);
}  // namespace store_radar_testing

}  // namespace qimu
