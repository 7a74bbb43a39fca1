/*
 * Computes SHA-256 digests through OpenSSL's EVP interface in three ways: a file read block by
 * block, a byte array in one call, and a hasher object that callers feed piece by piece. The last
 * two steps are shared, as each way ends with a raw digest that to_hex turns into text.
 */
#include "core/hashing.h"

#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <QDir>
#include <QFile>

#include "core/error.h"

namespace qimu {
namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

QString to_hex(const unsigned char* digest, unsigned int size) {
    // Two characters per byte, so a 32-byte SHA-256 digest gives 64.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size)).toHex());
}

}  // namespace

QString sha256_file(const QString& path) {
    const auto fail = [&] { return IoError(QStringLiteral("无法读取文件：%1").arg(QDir::toNativeSeparators(path))); };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // On the heap, as a block of 1 MiB is a heavy load for a thread's stack.
    std::unique_ptr<char[]> block(new char[HASH_BLOCK_BYTES]);
    for (;;) {
        const ssize_t n = ::read(fd, block.get(), HASH_BLOCK_BYTES);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; the digest so far is
            // still right, so the read is simply repeated.
            if (errno == EINTR) continue;
            ::close(fd);
            throw fail();
        }
        // Zero means end of file. An empty file gets here at once and yields the digest of no
        // bytes.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return to_hex(digest, size);
}

QString sha256_hex(const QByteArray& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest, size);
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is a void* in the header, which keeps OpenSSL's types out of it; hence the cast at each
    // use.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(const char* data, qint64 size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, static_cast<size_t>(size));
}

QString Sha256Hasher::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
    return to_hex(digest, size);
}

}  // namespace qimu
