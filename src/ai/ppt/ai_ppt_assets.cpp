/*
 * Inspects picture files, ranks them for a slide's slot and copies chosen ones into a project's
 * attachment folder. Ranking compares the words of the slide with those of the metadata and takes
 * picture size and hash from a mutex-guarded cache shared by the process; attaching inspects the
 * file afresh. Attachments are named after their content hash, so a picture used twice in a
 * project is stored once. attach builds a slot without changing the project, apply_to_slot merges
 * it into an existing slot, and attach_many does both for a batch and rolls back on failure.
 */
#include "ai/ppt/ai_ppt_assets.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <mutex>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {
namespace {

const QString READ_ONLY_MESSAGE = QStringLiteral("当前为只读模式，不能写入 AI PPT 项目。");
constexpr qint64 COPY_BLOCK_BYTES = 1024 * 1024;

// A path that ends in a slash has no file name, so the path itself is shown; an empty path stays
// empty.
QString display_name(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

struct AcceptedFormat {
    const char* name;
    const char* extension;
    const char* mime_type;
};

// The extension follows the format found in the content, not the file's name: a PNG named
// photo.jpg is stored as .png. An extension added here must also be known to
// safe_attachment_relative, or the attachment ends in .img.
std::optional<AcceptedFormat> accepted_format(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return AcceptedFormat{"PNG", ".png", "image/png"};
        case ImageFormat::Jpeg:
            return AcceptedFormat{"JPEG", ".jpg", "image/jpeg"};
        case ImageFormat::Webp:
            return AcceptedFormat{"WEBP", ".webp", "image/webp"};
        default:
            return std::nullopt;
    }
}

// A file's identity for the inspection cache: a replaced or rewritten file gets a new entry.
struct FileStamp {
    QString path;
    qint64 size = 0;
    qint64 modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
    // A field added to this struct joins == by itself but has to be added here by hand, or the map
    // would treat two different stamps as one key.
    bool operator<(const FileStamp& other) const {
        return std::tie(path, size, modified_ns) < std::tie(other.path, other.size, other.modified_ns);
    }
};

// Gives nothing for a missing path or a folder, so such results are not cached. Nanoseconds help
// to tell two quick rewrites of equal size apart: 2 s and 5 ns become 2,000,000,005.
std::optional<FileStamp> file_stamp(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStamp{QFileInfo(path).absoluteFilePath(), static_cast<qint64>(info.st_size),
                     static_cast<qint64>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

using CachedInspection = std::variant<ImageInspection, QString>;
constexpr std::size_t INSPECTION_CACHE_LIMIT = 50'000;

// Guards each access to inspection_cache. It is held for the map work alone, not while a picture
// is read.
std::mutex& cache_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<FileStamp, CachedInspection>& inspection_cache() {
    static std::map<FileStamp, CachedInspection> cache;
    return cache;
}

// Ranking reads every candidate; an unchanged file is verified and hashed only once.
CachedInspection cached_inspection(const QString& path) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (stamp) {
        std::lock_guard lock(cache_mutex());
        const auto found = inspection_cache().find(*stamp);
        if (found != inspection_cache().end()) {
            // The entry is copied under the lock, because another thread may clear the map once it
            // is released. The key holds an absolute path, so the caller's own spelling is put
            // back into the result.
            CachedInspection hit = found->second;
            if (auto* inspection = std::get_if<ImageInspection>(&hit)) inspection->path = path;
            return hit;
        }
    }
    CachedInspection result;
    // Runs without the lock, so two threads may inspect the same file at once; the later result
    // then replaces the earlier one. A failure is kept as its message, which spares an unchanged
    // broken file another read.
    try {
        result = inspect_image(path);
    } catch (const PptImageAssetError& e) {
        result = e.message();
    }
    // Only a file that did not change while it was read is kept.
    if (stamp && file_stamp(path) == stamp) {
        std::lock_guard lock(cache_mutex());
        // A full cache is emptied at once instead of trimmed. That costs new reads later but loses
        // nothing, since entries are rebuilt from the files.
        if (inspection_cache().size() >= INSPECTION_CACHE_LIMIT) inspection_cache().clear();
        inspection_cache()[*stamp] = result;
    }
    return result;
}

// Digits, lower-case Latin letters and the characters U+4E00 to U+9FFF form words. Upper-case
// letters do not, so text must be case-folded first, as word_tokens does.
bool is_token_char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= 0x4E00 && u <= 0x9FFF);
}

// Absent metadata, a value that is not an object, a missing key and a null all read as empty text,
// so callers need a single check.
QString metadata_text(const std::optional<Json>& metadata, const char* key) {
    if (!metadata || !metadata->is_object()) return {};
    const auto found = metadata->find(key);
    if (found == metadata->end() || found->is_null()) return {};
    return json_loose_text(*found);
}

QSet<QString> metadata_tokens(const std::optional<Json>& metadata, const char* key) {
    return word_tokens({metadata_text(metadata, key)});
}

bool shares_word(const QSet<QString>& a, const QSet<QString>& b) { return a.intersects(b); }

// Whole days since an ISO-8601 time; a time without an offset counts as UTC.
std::optional<qint64> age_in_days(const QString& text) {
    QString value = text.trimmed();
    if (value.endsWith(u'Z') || value.endsWith(u'z')) value = value.chopped(1) + QStringLiteral("+00:00");
    QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // setTimeZone keeps the clock reading and changes the zone: 10:00 without an offset becomes
    // 10:00 UTC, whatever zone the machine is in.
    if (time.timeSpec() == Qt::LocalTime) time.setTimeZone(QTimeZone::utc());
    const qint64 seconds = time.secsTo(QDateTime::currentDateTimeUtc());
    // Rounds down on both sides of zero: 90,000 s give 1 day and -1 s gives -1. The next line
    // lifts negative ages to 0, so a time in the future counts as today.
    const qint64 days = seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
    return std::max<qint64>(0, days);
}

void remove_quietly(const QString& path) {
    if (!path.isEmpty()) QFile::remove(path);
}

// Streams `source` into an exclusively created `temp`, forces it to disk and returns its hash.
// The user reads the folder of a failed write, never the hidden temporary file's name.
void copy_to_temp(const QString& source, const QString& temp, bool& created) {
    const QString folder = QFileInfo(temp).absolutePath();
    // Both helpers read errno at the moment they are called. It is cleared before the reads and
    // before the flush so that an old value is not reported; a failure that leaves it at 0 is
    // shown as EIO.
    const auto read_failed = [&] { return file_error(QStringLiteral("无法读取图片"), source, errno ? errno : EIO); };
    const auto write_failed = [&] { return file_error(QStringLiteral("无法写入文件夹"), folder, errno ? errno : EIO); };
    QFile in(source);
    errno = 0;
    if (!in.open(QIODevice::ReadOnly)) throw read_failed();
    // O_EXCL makes an existing file or link of this name an error instead of writing through it.
    const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw write_failed();
    // Set as soon as the file exists, so that attach can delete it when a later step here throws.
    created = true;
    QFile out;
    // Once this succeeds, QFile owns the descriptor and closes it even when an exception leaves
    // the function. If it fails, the descriptor still has to be closed here.
    if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw write_failed();
    }
    QByteArray block;
    while (!in.atEnd()) {
        errno = 0;
        block = in.read(COPY_BLOCK_BYTES);
        if (in.error() != QFileDevice::NoError) throw read_failed();
        if (out.write(block) != block.size()) throw write_failed();
    }
    if (in.error() != QFileDevice::NoError) throw read_failed();
    errno = 0;
    // flush moves Qt's buffer to the kernel and fsync moves that to disk, so the order matters.
    // Both must come before attach renames the file, or a crash could leave the final name on
    // incomplete data.
    if (!out.flush() || ::fsync(out.handle()) != 0) throw write_failed();
    out.close();
}

// Canonical form of a path that may not exist yet: the longest existing prefix is resolved
// through its symbolic links, the rest is appended as written.
QString resolve_path(const QString& path) {
    QString prefix = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    QString rest;
    // Moves the last segment from prefix to rest until prefix exists. With only /data on disk,
    // /data/p/a.png ends as prefix /data and rest /p/a.png; if /data links to /mnt/d, the result
    // is /mnt/d/p/a.png.
    while (!QFileInfo::exists(prefix)) {
        const qsizetype slash = prefix.lastIndexOf(u'/');
        if (slash <= 0) return QDir::cleanPath(QStringLiteral("/") + prefix.mid(slash + 1) + rest);
        rest.prepend(prefix.mid(slash));
        prefix.truncate(slash);
    }
    const QString canonical = QFileInfo(prefix).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? prefix : canonical) + rest);
}

bool file_exists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

}  // namespace

// Gives the absolute path of a stored attachment, or an empty string if it leads outside root.
// Both sides are resolved before they are compared, so .. segments and links in existing folders
// count by where they lead. QDir::filePath passes an absolute input through unchanged, and the
// same check then decides on it.
QString resolved_slot_path(const QString& root, const QString& project_attachment_path) {
    QString relative = project_attachment_path;
    relative.replace(u'\\', u'/');
    const QString base = resolve_path(root);
    const QString resolved = resolve_path(QDir(root).filePath(relative));
    // The prefix alone is not enough: with base /data/ppt, /data/ppt2/a.png starts with it too,
    // but the next character is 2, not a slash. The root folder / already ends in one.
    const bool inside = resolved.startsWith(base) &&
                        (resolved.size() == base.size() || resolved.at(base.size()) == u'/' || base.endsWith(u'/'));
    return inside ? resolved : QString();
}

// An attachment path takes precedence and overwrites source_path. If it leads outside root,
// source_path becomes empty and the slot counts as missing.
void hydrate_project_image_paths(PptProject& project, const QString& root) {
    for (PptSlide& slide : project.slides) {
        for (ImageSlot& slot : slide.image_slots) {
            if (!slot.project_attachment_path.isEmpty()) {
                slot.source_path = resolved_slot_path(root, slot.project_attachment_path);
                slot.missing = !file_exists(slot.source_path);
            } else {
                // A slot with neither path is merely empty, not missing.
                slot.missing = !slot.source_path.isEmpty() && !file_exists(slot.source_path);
            }
        }
    }
}

// Checks run from cheap to costly: size, header, pixel count, complete probe, hash. The hash is
// taken from the file and not from the pixels, so one picture saved twice with different
// compression counts as two.
ImageInspection inspect_image(const QString& path) {
    const QString name = display_name(path);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) throw PptImageAssetError(QStringLiteral("图片文件不存在：%1").arg(name));
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        throw PptImageAssetError(QStringLiteral("无法读取图片：%1").arg(name));
    }
    const qint64 size = status.st_size;
    if (size <= 0 || size > MAX_PPT_IMAGE_BYTES) {
        throw PptImageAssetError(QStringLiteral("图片为空或文件过大（上限 80 MB）。"));
    }
    // Format and pixel count come from the header, so an oversized claim is refused before the
    // rest of the file is walked.
    ImageInfo header;
    try {
        header = probe_image(path, ProbeDepth::Header);
    } catch (const ImageCodecError&) {
        throw PptImageAssetError(QStringLiteral("图片已损坏或无法解码：%1").arg(name), ErrorKind::Corruption);
    }
    const std::optional<AcceptedFormat> format = accepted_format(header.format);
    if (!format) throw PptImageAssetError(QStringLiteral("仅支持 PNG、JPEG 和 WebP 图片。"), ErrorKind::Validation);
    // 64-bit values keep the product below from overflowing: 50,000 x 50,000 is 2.5 billion, more
    // than a 32-bit int holds.
    const qint64 width = header.stored_size.width();
    const qint64 height = header.stored_size.height();
    if (width <= 0 || height <= 0 || width * height > MAX_PPT_IMAGE_PIXELS) {
        throw PptImageAssetError(QStringLiteral("图片尺寸异常或像素总量过大。"), ErrorKind::Validation);
    }
    try {
        // A file cut short can still have a good header, so the rest is checked before the picture
        // is accepted.
        probe_image(path, ProbeDepth::Complete);
    } catch (const ImageCodecError&) {
        throw PptImageAssetError(QStringLiteral("图片已损坏或无法解码：%1").arg(name), ErrorKind::Corruption);
    }
    ImageInspection inspection;
    inspection.path = path;
    inspection.format = QString::fromLatin1(format->name);
    inspection.extension = QString::fromLatin1(format->extension);
    inspection.mime_type = QString::fromLatin1(format->mime_type);
    inspection.width = width;
    inspection.height = height;
    inspection.has_alpha = header.has_alpha;
    try {
        inspection.sha256 = sha256_file(path);
    } catch (const Error&) {
        throw PptImageAssetError(QStringLiteral("无法读取图片：%1").arg(name));
    }
    return inspection;
}

// The id pattern allows neither dots nor slashes, so the id stays one folder name and cannot lead
// out of root. The anchors \A and \z cover the whole string, whereas $ would also accept a
// trailing newline.
QString safe_attachment_relative(const QString& project_id, const QString& sha256, const QString& extension) {
    static const QRegularExpression id_pattern(QStringLiteral("\\A[A-Za-z0-9_-]{8,80}\\z"));
    static const QRegularExpression hash_pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    if (!id_pattern.match(project_id).hasMatch()) {
        throw PptImageAssetError(QStringLiteral("项目 ID 无效，无法建立附件目录。"), ErrorKind::Validation);
    }
    if (!hash_pattern.match(sha256).hasMatch()) {
        throw PptImageAssetError(QStringLiteral("图片 SHA-256 无效。"), ErrorKind::Validation);
    }
    const QString lowered = extension.toLower();
    const bool known =
        lowered == QStringLiteral(".jpg") || lowered == QStringLiteral(".png") || lowered == QStringLiteral(".webp");
    // The name keeps 24 hex digits, or 96 bits, of the hash. A clash is very unlikely, and attach
    // still compares the full hash when the name is taken.
    return QStringLiteral("%1/attachments/%2%3")
        .arg(project_id, sha256.left(24), known ? lowered : QStringLiteral(".img"));
}

// Returns the shares to cut off at the left, top, right and bottom so that the source fills the
// target. A 2000 x 1000 source in a square target shows half its width: focal_x 0.5 cuts 0.25 on
// both sides, while 0.9 would start at 0.65 and is held at 0.5, so the right edge is kept.
std::array<double, 4> cover_crop_fractions(double source_width, double source_height, double target_width,
                                           double target_height, double focal_x, double focal_y) {
    // The lower bounds prevent a division by zero; a source of 0 x 0 counts as 1:1.
    const double source_ratio = std::max(1.0, source_width) / std::max(1.0, source_height);
    const double target_ratio = std::max(0.001, target_width) / std::max(0.001, target_height);
    focal_x = std::clamp(focal_x, 0.0, 1.0);
    focal_y = std::clamp(focal_y, 0.0, 1.0);
    if (source_ratio > target_ratio) {
        const double visible = target_ratio / source_ratio;
        const double left = std::min(1.0 - visible, std::max(0.0, focal_x - visible / 2.0));
        return {left, 0.0, std::max(0.0, 1.0 - left - visible), 0.0};
    }
    const double visible = source_ratio / target_ratio;
    const double top = std::min(1.0 - visible, std::max(0.0, focal_y - visible / 2.0));
    return {0.0, top, 0.0, std::max(0.0, 1.0 - top - visible)};
}

// Splits text into runs of token characters and drops runs of one character. "A4 包 Red" gives a4
// and red. Chinese text without spaces or punctuation stays one long token, so it matches just the
// identical run and not a part of it.
QSet<QString> word_tokens(const QStringList& values) {
    const QString text = case_fold(values.join(u' '));
    QSet<QString> tokens;
    qsizetype start = -1;
    // Runs one step past the end, so that a word at the very end is closed and stored too.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool inside = i < text.size() && is_token_char(text.at(i));
        if (inside && start < 0) start = i;
        if (!inside && start >= 0) {
            if (i - start >= 2) tokens.insert(text.mid(start, i - start));
            start = -1;
        }
    }
    return tokens;
}

namespace {

// A readable picture scores between -45 (18 + 15 + 12 in deductions) and 90 (50 for words, 30 for
// directions, 6 for a favourite, 4 for recent use). An unreadable one is set to -100 and so ranks
// below them all.
ImageRecommendation score_with(const ImageSource& source, const QSet<QString>& query, const QSet<QString>& used_hashes,
                               double target_ratio, const CachedInspection& inspected) {
    const std::optional<Json>& meta = source.metadata;
    QStringList candidate_values;
    for (const char* key : {"name", "model_no", "tags", "bag_type", "material_tags", "color_tags", "description"}) {
        candidate_values << metadata_text(meta, key);
    }
    candidate_values << source.caption << QFileInfo(source.path).completeBaseName();
    const QSet<QString> candidate = word_tokens(candidate_values);

    double score = 0.0;
    QStringList reasons;
    QStringList shared = QSet<QString>(candidate).intersect(query).values();
    // A QSet has no fixed order; sorting keeps the four words shown in the reason the same from
    // run to run.
    std::sort(shared.begin(), shared.end());
    if (!shared.isEmpty()) {
        // Ten points a word, capped at 50, so from the sixth shared word on the score no longer
        // grows.
        score = std::min(50.0, 10.0 * static_cast<double>(shared.size()));
        reasons << QStringLiteral("关键词匹配：") + shared.mid(0, 4).join(QStringLiteral("、"));
    }
    const struct {
        const char* key;
        double bonus;
        const char* label;
    } directions[] = {{"bag_type", 12.0, "包型"}, {"material_tags", 10.0, "材质"}, {"color_tags", 8.0, "颜色"}};
    // These fields were already part of the general word match, so one matching bag_type word
    // brings 10 + 12 = 22 points. Several matches in one field still earn its bonus once.
    for (const auto& direction : directions) {
        if (shares_word(metadata_tokens(meta, direction.key), query)) {
            score += direction.bonus;
            reasons << QString::fromUtf8(direction.label) + QStringLiteral("方向匹配");
        }
    }
    if (meta && meta->is_object() && meta->contains("favorite") && json_truthy((*meta)["favorite"])) {
        score += 6.0;
        reasons << QStringLiteral("已收藏");
    }
    const QString last_used = metadata_text(meta, "last_used_at");
    if (!last_used.isEmpty()) {
        if (const std::optional<qint64> age = age_in_days(last_used)) {
            // Falls from 4 points today to 3 after 90 days and 0 after 360. The reason is shown up
            // to day 270, where the bonus is exactly 1.
            const double bonus = std::max(0.0, 4.0 - static_cast<double>(*age) / 90.0);
            score += bonus;
            if (bonus >= 1.0) reasons << QStringLiteral("近期使用");
        }
    }
    if (const auto* inspection = std::get_if<ImageInspection>(&inspected)) {
        if (used_hashes.contains(inspection->sha256)) {
            score -= 18.0;
            reasons << QStringLiteral("本套已使用，降低重复优先级");
        }
        // The shorter side decides: 1280 x 720 passes, 1920 x 700 does not.
        if (std::min(inspection->width, inspection->height) < 720) {
            score -= 15.0;
            reasons << QStringLiteral("分辨率偏低");
        }
        const double ratio = static_cast<double>(inspection->width) / std::max<double>(1.0, inspection->height);
        // The logarithm treats too wide and too tall alike; 0.65 is a factor of about 1.92. For a
        // 16:9 slot a square picture differs by 0.58 and passes, while a 3:4 portrait differs by
        // 0.86 and loses points.
        if (std::abs(std::log(std::max(0.05, ratio) / std::max(0.05, target_ratio))) > 0.65) {
            score -= 12.0;
            reasons << QStringLiteral("宽高比与槽位差异较大");
        }
    } else {
        // Replaces the points gathered so far instead of subtracting, so good keywords cannot lift
        // a broken file. Earlier reasons stay in the list.
        score = -100.0;
        reasons << QStringLiteral("图片不可读取");
    }
    if (reasons.isEmpty()) reasons << QStringLiteral("可用的本地候选图片");
    return ImageRecommendation{source, round_half_even(score, 2), reasons};
}

QSet<QString> query_tokens(const QString& slide_text, const QString& guidance) {
    return word_tokens({slide_text, guidance});
}

}  // namespace

// Scores one candidate by the same rules and through the same cache as rank_recommendations, so
// both give equal scores for equal input.
ImageRecommendation recommendation_score(const ImageSource& source, const QString& slide_text, const QString& guidance,
                                         const QSet<QString>& used_hashes, double target_ratio) {
    return score_with(source, query_tokens(slide_text, guidance), used_hashes, target_ratio,
                      cached_inspection(source.path));
}

QList<ImageRecommendation> rank_recommendations(const QList<ImageSource>& candidates, const QString& slide_text,
                                                const QString& guidance, const QSet<QString>& used_hashes,
                                                double target_ratio, int limit) {
    const QSet<QString> query = query_tokens(slide_text, guidance);
    // A library lists one file under several assets at times; it is read once per batch.
    QHash<QString, CachedInspection> batch;
    QList<std::pair<QString, ImageRecommendation>> scored;
    scored.reserve(candidates.size());
    for (const ImageSource& source : candidates) {
        auto found = batch.find(source.path);
        // The batch map also helps where the shared cache keeps nothing, such as a missing file
        // listed several times.
        if (found == batch.end()) found = batch.insert(source.path, cached_inspection(source.path));
        scored.append({case_fold(source.path), score_with(source, query, used_hashes, target_ratio, *found)});
    }
    // Ties are settled by case-folded path, then by asset id, and finally by input order through
    // the stable sort. Scores were rounded to two decimals before, so tiny floating-point
    // differences do not decide the order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.second.score != b.second.score) return a.second.score > b.second.score;
        if (a.first != b.first) return a.first < b.first;
        return a.second.source.source_asset_id < b.second.source.source_asset_id;
    });
    QList<ImageRecommendation> result;
    // A limit of zero or less still yields one result, unless there are no candidates.
    const qsizetype count = std::min<qsizetype>(scored.size(), std::max(1, limit));
    for (qsizetype i = 0; i < count; ++i) result.append(scored.at(i).second);
    return result;
}

// After this, the next ranking reads its files again, which also covers a file whose content
// changed while size and time stayed the same.
void clear_image_inspection_cache() {
    std::lock_guard lock(cache_mutex());
    inspection_cache().clear();
}

void PptImageAssetService::require_writable() const {
    if (!repository_.writable()) throw PptImageAssetError(READ_ONLY_MESSAGE, ErrorKind::ReadOnly);
}

QString PptImageAssetService::attachments_dir(const QString& project_id) const {
    // The hash only stands in so that the id is checked the same way as for a file.
    const QString relative = safe_attachment_relative(project_id, QString(64, u'0'), QStringLiteral(".png"));
    // Keeps the first two segments: abcd1234/attachments/000.png becomes abcd1234/attachments.
    return QDir(repository_.root()).filePath(relative.section(u'/', 0, 1));
}

// Copies the picture under its hash name and returns a filled slot; the project itself is left
// alone. The copy goes to a temporary file, is verified and then renamed, so the final name
// appears only with complete content.
ImageSlot PptImageAssetService::attach(const PptProject& project, const ImageSource& source, bool user_selected) {
    require_writable();
    const QString type = source.source_type.isEmpty() ? QStringLiteral("none") : source.source_type;
    if (!ATTACHABLE_SOURCE_TYPES.contains(type)) {
        throw PptImageAssetError(QStringLiteral("图片来源类型无效。"), ErrorKind::Validation);
    }
    const ImageInspection inspection = inspect_image(source.path);
    const QString relative = safe_attachment_relative(project.project_id, inspection.sha256, inspection.extension);
    const QString destination = QDir(repository_.root()).filePath(relative);

    if (!QFileInfo::exists(destination)) {
        const QString folder = QFileInfo(destination).absolutePath();
        // The temporary file lies in the target folder because rename cannot cross file systems.
        // The random part keeps two simultaneous copies of one picture apart.
        const QString temp = QDir(folder).filePath(
            QStringLiteral(".%1-%2.tmp").arg(inspection.sha256.left(12), QUuid::createUuid().toString(QUuid::Id128)));
        bool temp_made = false;
        try {
            errno = 0;
            if (!QDir().mkpath(folder))
                throw file_error(QStringLiteral("无法创建文件夹"), folder, errno ? errno : EACCES);
            copy_to_temp(source.path, temp, temp_made);
            // Also catches a source that changed between inspection and copying; without this the
            // name would not match the content.
            if (sha256_file(temp) != inspection.sha256) {
                throw PptImageAssetError(QStringLiteral("图片附件复制校验失败。"), ErrorKind::Corruption);
            }
            if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(destination).constData()) != 0) {
                throw file_error(QStringLiteral("无法写入文件"), destination, errno);
            }
            // After the rename the temporary name no longer exists, so the clean-up below must not
            // act on it.
            temp_made = false;
            sync_folder(folder);
        } catch (const PptImageAssetError&) {
            if (temp_made) remove_quietly(temp);
            throw;
        } catch (const Error& e) {
            if (temp_made) remove_quietly(temp);
            throw with_detail(PptImageAssetError(QStringLiteral("图片附件复制失败，项目未修改：%1").arg(e.message())),
                              e.detail());
        }
    } else {
        QString existing;
        try {
            // The name is taken, usually by the same picture attached earlier. If the full hash
            // agrees, the file is reused without a copy; otherwise it is left untouched and the
            // call fails.
            existing = sha256_file(destination);
        } catch (const Error&) {
            throw PptImageAssetError(QStringLiteral("已有附件无法校验，项目未修改。"));
        }
        if (existing != inspection.sha256) {
            throw PptImageAssetError(QStringLiteral("附件文件名冲突，项目未修改。"), ErrorKind::Validation);
        }
    }

    // slot_id, purpose, crop mode and focal point are not set here; apply_to_slot takes them over
    // from the slot being filled.
    ImageSlot slot;
    slot.source_type = type;
    slot.source_asset_id = source.source_asset_id;
    slot.source_board_id = source.source_board_id;
    slot.source_object_id = source.source_object_id;
    slot.original_path = source.path;
    slot.project_attachment_path = relative;
    slot.source_path = destination;
    slot.file_name = cut_code_points(QFileInfo(source.path).fileName(), 255);
    slot.mime_type = inspection.mime_type;
    slot.width = inspection.width;
    slot.height = inspection.height;
    slot.sha256 = inspection.sha256;
    slot.caption = cut_code_points(source.caption, 500);
    slot.alt_text = cut_code_points(source.alt_text, 500);
    slot.user_selected = user_selected;
    slot.missing = false;
    return slot;
}

// The picture's data comes from attached, while identity, purpose and framing stay with the
// target. The result is built as a copy and assigned last, so the target is never half merged.
void PptImageAssetService::apply_to_slot(ImageSlot& target, const ImageSlot& attached) {
    require_writable();
    ImageSlot result = attached;
    result.slot_id = target.slot_id;
    result.purpose = target.purpose;
    result.crop_mode = target.crop_mode;
    result.focal_x = target.focal_x;
    result.focal_y = target.focal_y;
    // Text already in the slot wins over the text that came with the picture.
    if (!target.caption.isEmpty()) result.caption = target.caption;
    if (!target.alt_text.isEmpty()) result.alt_text = target.alt_text;
    target = result;
}

// Either every slot is filled or, on an exception, the slots get their old values back. The slot
// pointers must be non-null and stay valid throughout the call.
void PptImageAssetService::attach_many(const PptProject& project,
                                       const QList<std::pair<ImageSlot*, ImageSource>>& assignments) {
    require_writable();
    QList<ImageSlot> saved;
    for (const auto& [slot, source] : assignments) saved.append(*slot);
    // Checks the project id before a file is touched, since attachments_dir throws for an invalid
    // one.
    const QDir folder(attachments_dir(project.project_id));
    const auto listing = [&folder] {
        // Hidden files are listed too, because the temporary copies start with a dot.
        const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
        return QSet<QString>(names.begin(), names.end());
    };
    const QSet<QString> before = folder.exists() ? listing() : QSet<QString>{};
    try {
        QList<ImageSlot> attached;
        // The files are copied first and the slots changed afterwards, so a failed copy leaves the
        // slots as they were.
        for (const auto& [slot, source] : assignments) attached.append(attach(project, source, true));
        for (qsizetype i = 0; i < assignments.size(); ++i) apply_to_slot(*assignments.at(i).first, attached.at(i));
    } catch (...) {
        for (qsizetype i = 0; i < assignments.size(); ++i) *assignments.at(i).first = saved.at(i);
        if (folder.exists()) {
            for (const QString& name : listing()) {
                // Attachments that were there before the batch stay, as other slots may use them.
                if (!before.contains(name)) QFile::remove(folder.filePath(name));
            }
        }
        // Passes the original exception on with its type and message unchanged.
        throw;
    }
}

}  // namespace qimu
