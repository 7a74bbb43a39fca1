/*
 * Holds the shared steps of PPTX export: cleaning file names, setting run fonts, fitting pictures
 * into boxes, and writing a finished deck to disk. A save goes through a temporary file in the
 * destination's folder, which is written, read back and checked, shown to the caller's own check,
 * and only then renamed over the destination. Slide parts are parsed in memory while the file is
 * written, and the results are handed to the file check so that it need not parse them again.
 * Pictures are measured first, and those stored turned are replaced by an upright copy before the
 * fit is computed.
 */
#include "office/editable_pptx_export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/text.h"
#include "office/pptx_reader.h"
#include "office/zip_package.h"

namespace qimu {
namespace {

// Takes dots and spaces off in any mixture, so "a. ." becomes "a"; text made only of them becomes
// empty, which the caller must handle.
QString strip_trailing_dots_and_spaces(QString text) {
    while (!text.isEmpty() && (text.back() == u'.' || text.back() == u' ')) text.chop(1);
    return text;
}

// The slide parts among a package's entries whose bytes pass the slide check; a part that fails
// is left out, so that the check of the written file meets and reports its fault.
pptx::CheckedSlideParts check_slide_entries(const std::vector<pptx::ZipEntry>& entries) {
    // Static, so the pattern is compiled once. Entries with a source path are passed over, because
    // the check reads only the bytes held in `data`.
    static const QRegularExpression slide_part(QStringLiteral("^ppt/slides/slide\\d+\\.xml$"));
    pptx::CheckedSlideParts checked;
    for (const pptx::ZipEntry& entry : entries) {
        if (!entry.source_path.isEmpty() || !slide_part.match(entry.name).hasMatch()) continue;
        try {
            checked.insert(entry.name, pptx::check_slide_bytes(entry.data, entry.name));
        } catch (...) {
        }
    }
    return checked;
}

}  // namespace

// Replacement runs before trimming, so a trailing tab turns into "_" and stays, while a trailing
// space is removed. The fallback is returned exactly as given, without any cleaning.
QString sanitize_pptx_filename(const QString& value, const QString& fallback) {
    QString text = value;
    for (QChar& ch : text) {
        if (FULLWIDTH_INVALID_FILENAME.contains(ch)) ch = u'_';
    }
    for (QChar& ch : text) {
        if (INVALID_FILENAME.contains(ch) || ch.unicode() < 0x20) ch = u'_';
    }
    text = strip_trailing_dots_and_spaces(text.trimmed());
    if (text.isEmpty()) return fallback;
    // The stem ends at the first dot, not the last, so "con.tar.gz" is looked up as "CON".
    const QString stem = text.section(u'.', 0, 0).toUpper();
    if (RESERVED_WINDOWS_NAMES.contains(stem)) text.prepend(u'_');
    // The cut comes after the prefix, so an added "_" counts towards the 120. It can also expose
    // new trailing dots, hence the second strip: 130 dots followed by a letter are cut to dots
    // alone, strip to nothing and give the fallback.
    text = strip_trailing_dots_and_spaces(cut_code_points(text, 120));
    return text.isEmpty() ? fallback : text;
}

// Options left unset do not touch the run's own value; only the typeface is written every time,
// with an empty family replaced by the default font.
void apply_run_font(pptx::Run& run, const RunFontOptions& options) {
    const QString family = options.family.isEmpty() ? PPTX_CN_FONT : options.family;
    run.set_latin_font(family);
    // `std::clamp` would hand NaN back, since both its comparisons are false, so NaN is tested
    // first. Infinities clamp normally, to 1 or 400.
    if (options.size_points) {
        // NaN clamps to the smallest size rather than reaching the file.
        const double size = std::isnan(*options.size_points) ? 1.0 : std::clamp(*options.size_points, 1.0, 400.0);
        run.set_size_points(size);
    }
    if (options.bold) run.set_bold(*options.bold);
    if (options.italic) run.set_italic(*options.italic);
    if (options.underline) run.set_underline(*options.underline);
    // East Asian characters take their own typeface slot; without it they fall back to the theme.
    run.set_east_asian_font(family);
}

// Scales by the smaller of the two ratios and centres the result, enlarging small pictures too. A
// 400 x 200 source in a 4 x 4 box at (0, 0) has ratios 0.01 and 0.02; 0.01 wins, giving 4 x 2
// placed at (0, 1).
PptxBox fit_contain_rect(double source_width, double source_height, const PptxBox& box) {
    // Finiteness is tested separately because NaN would pass the `<= 0` tests below.
    for (double v : {source_width, source_height, box.left, box.top, box.width, box.height}) {
        if (!std::isfinite(v)) throw EditablePptxExportValidationError(QStringLiteral("图片或容器尺寸无效。"));
    }
    if (box.width <= 0 || box.height <= 0 || source_width <= 0 || source_height <= 0) {
        throw EditablePptxExportValidationError(QStringLiteral("图片或容器尺寸无效。"));
    }
    const double ratio = std::min(box.width / source_width, box.height / source_height);
    const double width = source_width * ratio;
    const double height = source_height * ratio;
    return {box.left + (box.width - width) / 2, box.top + (box.height - height) / 2, width, height};
}

namespace {

// Expects four bytes per pixel with alpha in the fourth, and stops at the first pixel that is not
// fully opaque.
bool has_transparency(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x * 4 + 3] != 255) return true;
        }
    }
    return false;
}

}  // namespace

// An alpha channel alone does not select PNG: a picture whose pixels are all opaque still becomes
// a JPEG of quality 90. Without a channel the pixel scan is skipped. The size returned is that of
// the decoded image, so it matches the encoded bytes.
UprightPicture upright_picture(const QString& path) {
    const ImageInfo info = probe_image(path);
    const QImage image = decode_image(path);
    return {info.has_alpha && has_transparency(image) ? encode_png(image) : encode_jpeg(image, 90), image.size()};
}

// Empty means "use the file as it is", either because it is already upright or because probing
// failed. A decoding failure is not absorbed and reaches the caller.
std::optional<UprightPicture> turned_picture_copy(const QString& path) {
    try {
        if (probe_image(path).orientation == 1) return std::nullopt;
    } catch (const ImageCodecError&) {
        return std::nullopt;
    }
    return upright_picture(path);
}

// The box is in inches. Codec and embedding failures become one message naming the file, while a
// bad box throws from `fit_contain_rect`, outside both try blocks, and keeps its own message.
pptx::Picture add_contained_picture(pptx::Slide& slide, const QString& source, const PptxBox& box,
                                    const QString& name) {
    if (!QFileInfo(source).isFile()) throw EditablePptxExportError(QStringLiteral("图片不可用：") + source);
    const auto cannot_write = [&] {
        return EditablePptxExportError(QStringLiteral("图片无法写入 PPTX：") + QFileInfo(source).fileName());
    };
    QSize size;
    std::optional<UprightPicture> turned;
    try {
        // Measured as it is shown: a turned photo by its upright copy, any other as stored.
        turned = turned_picture_copy(source);
        // For a file that could not be probed, this second probe raises the error that
        // `turned_picture_copy` swallowed.
        size = turned ? turned->size : probe_image(source).stored_size;
    } catch (const ImageCodecError&) {
        throw cannot_write();
    }
    // Caught here so that the error names the picture; otherwise the fit would report only invalid
    // dimensions.
    if (!size.isValid() || size.isEmpty()) throw cannot_write();
    const PptxBox fitted = fit_contain_rect(size.width(), size.height(), box);
    try {
        const pptx::EmuRect rect{pptx::inches_to_emu(fitted.left), pptx::inches_to_emu(fitted.top),
                                 pptx::inches_to_emu(fitted.width), pptx::inches_to_emu(fitted.height)};
        pptx::Picture picture = turned ? slide.add_picture_data(turned->data, rect, QFileInfo(source).fileName())
                                       : slide.add_picture(source, rect);
        if (!name.isEmpty()) picture.set_name(cut_code_points(name, 250));
        return picture;
    } catch (const Error&) {
        throw cannot_write();
    }
}

// Checks go from cheap to deep: a non-empty file, undamaged members, required parts, then every
// slide. The hash is taken last, so it is computed only for a deck that passed.
PptxFileVerification validate_pptx_file(const QString& path, const pptx::CheckedSlideParts& checked) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() <= 0) throw EditablePptxExportError(QStringLiteral("PPTX 写入完成后文件为空。"));
    int slide_count = 0;
    try {
        {
            // The archive lives only in this block and is gone before `PptxReader` opens the same
            // path.
            const pptx::ZipArchive archive(path);
            if (const auto damaged = archive.first_damaged_member()) {
                throw EditablePptxExportCorruptionError(QStringLiteral("PPTX 压缩包成员损坏：") + *damaged);
            }
            // Gathered first so that one error lists every absent part.
            QStringList missing;
            for (const QString& required : {QStringLiteral("_rels/.rels"), QStringLiteral("[Content_Types].xml"),
                                            QStringLiteral("ppt/presentation.xml")}) {
                if (!archive.contains(required)) missing.append(required);
            }
            if (!missing.isEmpty()) {
                // QString compares UTF-16 units; for these ASCII names that is code-point order.
                std::sort(missing.begin(), missing.end());
                throw EditablePptxExportCorruptionError(QStringLiteral("PPTX 结构不完整：") +
                                                        missing.join(QStringLiteral("、")));
            }
        }
        const pptx::PptxReader reader(path);
        slide_count = reader.slide_count();
        if (slide_count == 0) throw EditablePptxExportCorruptionError(QStringLiteral("PPTX 不包含幻灯片。"));
        // Every slide must parse, or a presentation program would refuse the deck.
        for (int i = 0; i < slide_count; ++i) reader.check_slide(i, checked);
    } catch (const EditablePptxExportError&) {
        // Passed on unchanged, without the prefix that the clauses below add.
        throw;
    } catch (const Error& e) {
        throw EditablePptxExportError(QStringLiteral("PPTX 文件校验失败：") + e.message());
    } catch (const std::exception& e) {
        throw with_detail(EditablePptxExportError(QStringLiteral("PPTX 文件校验失败：") + error_message(e)),
                          error_detail(e));
    }
    PptxFileVerification verification;
    verification.path = path;
    verification.size_bytes = info.size();
    try {
        verification.sha256 = sha256_file(path);
    } catch (const Error& e) {
        throw EditablePptxExportError(QStringLiteral("PPTX 文件校验失败：") + e.message());
    }
    verification.slide_count = slide_count;
    return verification;
}

// Any other suffix is replaced, not extended: "deck.ppt" and "deck.v2" both become "deck.pptx",
// while "DECK.PPTX" is returned untouched.
QString normalize_pptx_destination(const QString& destination) {
    const QFileInfo info(destination);
    const QString file_name = info.fileName();
    if (file_name.endsWith(QStringLiteral(".pptx"), Qt::CaseInsensitive)) return destination;
    const qsizetype dot = file_name.lastIndexOf(u'.');
    // A leading dot alone (".hidden") is a name, not a suffix.
    const QString stem = dot > 0 ? file_name.left(dot) : file_name;
    // Cut from the caller's text by length, so a relative path stays relative.
    const QString folder = destination.left(destination.size() - file_name.size());
    return folder + stem + QStringLiteral(".pptx");
}

// Failures to create the folder or the temporary file come before the try block and leave as
// `IoError`; later errors of the handled types leave as `EditablePptxExportError`. The caller's
// check refuses a deck by throwing.
PptxFileVerification save_presentation_atomic(const pptx::Presentation& presentation, const QString& destination,
                                              const PptxTemporaryFileCheck& check) {
    const QString target = normalize_pptx_destination(destination);
    const QFileInfo target_info(target);
    const QString folder = target_info.absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));

    const QString suffix = QStringLiteral(".pptx.tmp");
    // Kept in the destination's folder so that the rename stays within one file system. For
    // "deck.pptx" the pattern is ".deck-XXXXXX.pptx.tmp".
    QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/.") + target_info.completeBaseName() +
                                           QStringLiteral("-XXXXXX") + suffix);
    // Fills in the six X's in place, so `pattern` holds the real name afterwards. The suffix is
    // ASCII, so its length in characters equals the byte count needed here.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        // Saved at once, since later calls may overwrite `errno`.
        const int error = errno;
        // The temporary file is ours; the user chose the deck, so the message names it.
        throw with_detail(
            IoError(
                QStringLiteral("无法保存 PPTX：%1（%2）").arg(QDir::toNativeSeparators(target), errno_advice(error)),
                error == ENOSPC ? ErrorKind::DiskFull : ErrorKind::Io),
            errno_text(error));
    }
    // mkstemps creates the file 0600; a saved deck gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    const QString temp = QFile::decodeName(pattern);

    const auto remove_temp = [&] { QFile::remove(temp); };
    try {
        const std::vector<pptx::ZipEntry> entries = presentation.package_entries();
        // A large slide takes about as long to parse as its deck takes to write: its bytes are
        // checked on a worker while the file is written, and the file's check then only has to
        // find the same checksum on its member.
        // (The future waits for the worker when it goes, before the entries do.)
        auto checking = std::async(std::launch::async, [&entries] { return check_slide_entries(entries); });
        pptx::write_zip(temp, entries, target);
        // `get()` waits for the worker, so both the written file and the slide results are
        // complete before validation starts.
        PptxFileVerification verification = validate_pptx_file(temp, checking.get());
        // A file the caller refuses never replaces what the destination holds.
        if (check) check(temp, verification);
        // Replaces an existing destination in one step, so a reader sees either the old deck or
        // the new one.
        if (::rename(pattern.constData(), QFile::encodeName(target).constData()) != 0) {
            const int error = errno;
            throw with_detail(
                IoError(QStringLiteral("无法替换 %1（%2）").arg(QDir::toNativeSeparators(target), errno_advice(error))),
                errno_text(error));
        }
        sync_folder(folder);
        // Until here the path named the temporary file; size and hash stay valid because renaming
        // leaves the contents alone.
        verification.path = target;
        return verification;
    } catch (const EditablePptxExportError&) {
        remove_temp();
        throw;
    } catch (const Error& e) {
        remove_temp();
        throw with_detail(EditablePptxExportError(QStringLiteral("生成 PPTX 时发生错误：") + e.message()), e.detail());
    } catch (const std::exception& e) {
        remove_temp();
        throw with_detail(EditablePptxExportError(QStringLiteral("生成 PPTX 时发生错误：") + error_message(e)),
                          error_detail(e));
    }
}

}  // namespace qimu
