#include "capture/store_radar_storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "core/atomic_file.h"
#include "core/logging.h"

namespace qimu {
namespace {

std::function<bool(const QString&, const QString&)>& fault_hook() {
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}

bool injected(const char* step, const QString& target) {
    const auto& hook = fault_hook();
    return hook && hook(QString::fromLatin1(step), target);
}

QString random_part() { return QString::number(QRandomGenerator::global()->generate64(), 16); }

QString checked_store_id(const QString& store_id) {
    const QString id = store_id.toLower();
    bool ok = id.size() == 32;
    for (const QChar c : id) {
        ok = ok &&
             ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
    }
    if (!ok) throw StoreRadarStorageError(QStringLiteral("店铺编号无效。"), ErrorKind::Validation);
    return id;
}

QString system_error_text() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Writes and syncs a new temporary file; the file is removed again when any step fails.
void write_synced_file(const QString& path, const QByteArray& bytes) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw StoreRadarStorageError(QStringLiteral("无法写入文件：%1（%2）").arg(path, system_error_text()));
    qint64 written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += n;
    }
    const QString failure = ok ? QString() : system_error_text();
    const bool synced = ok && ::fsync(fd) == 0;
    const QString sync_failure = ok && !synced ? system_error_text() : QString();
    const bool closed = ::close(fd) == 0;
    if (!ok || !synced || !closed) {
        ::unlink(name.constData());
        throw StoreRadarStorageError(QStringLiteral("无法写入文件：%1（%2）")
                                         .arg(path, !failure.isEmpty()       ? failure
                                                    : sync_failure.isEmpty() ? QStringLiteral("close")
                                                                             : sync_failure));
    }
}

bool is_inside(const QString& folder, const QString& root) {
    return folder == root || folder.startsWith(root + QLatin1Char('/'));
}

}  // namespace

namespace store_radar_testing {
void set_commit_fault_hook(std::function<bool(const QString&, const QString&)> hook) { fault_hook() = std::move(hook); }
}  // namespace store_radar_testing

QByteArray store_radar_json_text(const Json& payload) {
    return to_json_text(payload, JsonWriteStyle::indented(2)) + '\n';
}

StoreRadarStorage::StoreRadarStorage(QString root, bool writable)
    : root_(QDir::cleanPath(QDir(root).absolutePath())),
      stores_path_(QDir(root_).filePath(QStringLiteral("stores.json"))),
      writable_(writable) {}

void StoreRadarStorage::require_writable() const {
    if (!writable_) throw StoreRadarReadOnlyError(QStringLiteral("当前为只读模式，不能修改店铺上新雷达数据。"));
}

QString StoreRadarStorage::products_path(const QString& store_id) const {
    return QDir(root_).filePath(QStringLiteral("stores/%1/products.json").arg(checked_store_id(store_id)));
}

Json StoreRadarStorage::_read_payload(const QString& path) const {
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (!info.exists()) return Json::object();
    if (info.size() > STORE_RADAR_MAX_FILE_BYTES) {
        throw StoreRadarStorageError(QStringLiteral("数据文件过大：") + name);
    }
    QFile file(path);
    Json payload;
    try {
        if (!file.open(QIODevice::ReadOnly)) throw IoError(file.errorString());
        const QByteArray bytes = file.read(STORE_RADAR_MAX_FILE_BYTES + 1);
        if (bytes.size() > STORE_RADAR_MAX_FILE_BYTES) {
            throw StoreRadarStorageError(QStringLiteral("数据文件过大：") + name);
        }
        payload = parse_json(bytes, {static_cast<std::size_t>(STORE_RADAR_MAX_FILE_BYTES), 128});
    } catch (const StoreRadarStorageError&) {
        throw;
    } catch (const std::exception&) {
        throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + name, ErrorKind::Corruption);
    }
    bool version_ok = false;
    if (payload.is_object()) {
        const auto it = payload.find("schema_version");
        try {
            version_ok =
                whole_number(it == payload.end() ? Json(0) : *it, "schema_version") == STORE_RADAR_SCHEMA_VERSION;
        } catch (const StoreRadarValidationError&) {
        }
    }
    if (!version_ok) {
        throw StoreRadarStorageError(QStringLiteral("店铺雷达数据版本无效：") + name, ErrorKind::Corruption);
    }
    return payload;
}

std::vector<StoreWatch> StoreRadarStorage::load_stores() const {
    const Json payload = _read_payload(stores_path_);
    std::vector<StoreWatch> stores;
    const auto it = payload.find("stores");
    if (it != payload.end() && it->is_array()) {
        stores.reserve(it->size());
        for (const Json& entry : *it) stores.push_back(StoreWatch::from_mapping(entry));
    }
    return stores;
}

std::vector<ProductRecord> StoreRadarStorage::load_products(const QString& store_id) const {
    const QString id = checked_store_id(store_id);
    const Json payload = _read_payload(products_path(id));
    std::vector<ProductRecord> products;
    if (payload.empty()) return products;
    if (_text(payload.value("store_id", Json()), 32).toLower() != id) {
        throw StoreRadarStorageError(QStringLiteral("商品历史与店铺编号不匹配。"), ErrorKind::Corruption);
    }
    const auto it = payload.find("products");
    if (it != payload.end() && it->is_array()) {
        products.reserve(it->size());
        for (const Json& entry : *it) products.push_back(ProductRecord::from_mapping(entry));
    }
    return products;
}

namespace {

QByteArray stores_payload(std::vector<StoreWatch>& stores) {
    Json list = Json::array();
    std::set<QString> ids;
    for (StoreWatch& store : stores) {
        Json entry = store.to_dict();
        if (!ids.insert(store.store_id).second) {
            throw StoreRadarStorageError(QStringLiteral("店铺编号重复。"), ErrorKind::Validation);
        }
        list.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["schema_version"] = STORE_RADAR_SCHEMA_VERSION;
    payload["stores"] = std::move(list);
    return store_radar_json_text(payload);
}

QByteArray products_payload(const QString& store_id, std::vector<ProductRecord>& products) {
    Json list = Json::array();
    std::set<std::pair<QString, QString>> keys;
    for (ProductRecord& product : products) {
        Json entry = product.to_dict();
        if (product.store_id != store_id) {
            throw StoreRadarStorageError(QStringLiteral("商品不属于目标店铺。"), ErrorKind::Validation);
        }
        if (!keys.emplace(product.platform, product.product_id).second) {
            throw StoreRadarStorageError(QStringLiteral("商品历史存在重复编号。"), ErrorKind::Validation);
        }
        list.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["schema_version"] = STORE_RADAR_SCHEMA_VERSION;
    payload["store_id"] = to_std(store_id);
    payload["products"] = std::move(list);
    return store_radar_json_text(payload);
}

}  // namespace

void StoreRadarStorage::save_stores(std::vector<StoreWatch> stores) {
    require_writable();
    _atomic_write_many({{stores_path_, stores_payload(stores)}});
}

void StoreRadarStorage::save_scan_state(const QString& store_id, std::vector<ProductRecord> products,
                                        std::vector<StoreWatch> stores) {
    const QString id = checked_store_id(store_id);
    require_writable();
    QByteArray products_bytes = products_payload(id, products);
    QByteArray stores_bytes = stores_payload(stores);
    _atomic_write_many({{products_path(id), std::move(products_bytes)}, {stores_path_, std::move(stores_bytes)}});
}

void StoreRadarStorage::_atomic_write_many(const std::vector<std::pair<QString, QByteArray>>& targets) {
    require_writable();
    if (targets.empty()) return;

    struct Entry {
        QString target;
        const QByteArray* payload = nullptr;
        std::optional<QByteArray> previous;
        QString staged;
    };
    std::vector<Entry> entries;
    std::set<QString> seen;
    for (const auto& [target, payload] : targets) {
        const QString path = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
        if (!seen.insert(path).second) {
            throw StoreRadarStorageError(QStringLiteral("店铺雷达写入目标重复。"), ErrorKind::Validation);
        }
        entries.push_back({path, &payload, std::nullopt, {}});
    }
    for (Entry& entry : entries) {
        if (!QFileInfo::exists(entry.target)) continue;
        QFile file(entry.target);
        if (!file.open(QIODevice::ReadOnly)) {
            throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + QFileInfo(entry.target).fileName());
        }
        entry.previous = file.readAll();
    }

    std::vector<QString> new_folders;
    std::vector<Entry*> committed;
    try {
        for (Entry& entry : entries) {
            const QFileInfo info(entry.target);
            QString folder = info.absolutePath();
            while (is_inside(folder, root_) && !QFileInfo::exists(folder)) {
                if (std::find(new_folders.begin(), new_folders.end(), folder) == new_folders.end()) {
                    new_folders.push_back(folder);
                }
                if (folder == root_) break;
                folder = QFileInfo(folder).absolutePath();
            }
            if (!QDir().mkpath(info.absolutePath())) {
                throw StoreRadarStorageError(QStringLiteral("无法创建文件夹：%1").arg(info.absolutePath()));
            }
            const QString staged =
                info.dir().filePath(QStringLiteral(".%1.%2.tmp").arg(info.fileName(), random_part()));
            if (injected("stage", entry.target)) {
                throw StoreRadarStorageError(QStringLiteral("无法写入文件：%1").arg(staged));
            }
            write_synced_file(staged, *entry.payload);
            entry.staged = staged;
        }
        // Read-only mode may be switched on between two steps; nothing may land after that.
        require_writable();
        for (Entry& entry : entries) {
            require_writable();
            if (injected("rename", entry.target) || std::rename(QFile::encodeName(entry.staged).constData(),
                                                                QFile::encodeName(entry.target).constData()) != 0) {
                throw StoreRadarStorageError(
                    QStringLiteral("无法替换文件：%1（%2）").arg(entry.target, system_error_text()));
            }
            entry.staged.clear();
            committed.push_back(&entry);
            sync_folder(QFileInfo(entry.target).absolutePath());
            require_writable();
        }
        require_writable();
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        QString restore_failure;
        for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
            Entry& entry = **it;
            try {
                if (!entry.previous) {
                    if (QFileInfo::exists(entry.target) && !QFile::remove(entry.target)) {
                        throw StoreRadarStorageError(QStringLiteral("无法删除文件：%1").arg(entry.target));
                    }
                    continue;
                }
                const QFileInfo info(entry.target);
                AtomicWriteOptions options;
                options.temp_path =
                    info.dir().filePath(QStringLiteral(".%1.restore.%2.tmp").arg(info.fileName(), random_part()));
                options.create_parent = false;
                write_file_atomic(entry.target, *entry.previous, options);
            } catch (const std::exception&) {
                if (restore_failure.isEmpty()) restore_failure = error_message(std::current_exception());
                get_logger().warning(QStringLiteral("Store radar could not restore %1").arg(entry.target));
            }
        }
        for (const Entry& entry : entries) {
            if (!entry.staged.isEmpty()) QFile::remove(entry.staged);
        }
        std::sort(new_folders.begin(), new_folders.end(), [](const QString& a, const QString& b) {
            return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
        });
        for (const QString& folder : new_folders) QDir().rmdir(folder);

        if (!restore_failure.isEmpty()) {
            throw StoreRadarStorageError(QStringLiteral("店铺雷达保存失败且无法恢复原文件：") + restore_failure);
        }
        try {
            std::rethrow_exception(failure);
        } catch (const StoreRadarReadOnlyError&) {
            throw;
        } catch (const std::exception&) {
            throw StoreRadarStorageError(QStringLiteral("保存失败，原文件保持不变：") +
                                         error_message(std::current_exception()));
        }
    }
}

}  // namespace qimu
