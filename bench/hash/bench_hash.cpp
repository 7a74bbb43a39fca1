// SHA-256 of one large file three ways in one run: our helper (OpenSSL EVP, 1 MiB blocks),
// QCryptographicHash over the same blocks, and the sha256sum program. Prints throughput and the
// ratios against QCryptographicHash, so the figures compare within one run on one machine.
//
//   bench_hash [size_mib=1024] [folder=/tmp]

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/hashing.h"

namespace {

// The digest leaves through the reference because the return value is the time. The steady clock
// cannot jump when the system time is set during a run.
double seconds_of(const std::function<QString()>& run, QString& digest) {
    const auto start = std::chrono::steady_clock::now();
    digest = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 size_mib = argc > 1 ? QString(argv[1]).toLongLong() : 1024;
    QTemporaryDir dir(QString(argc > 2 ? argv[2] : "/tmp") + "/qimu-bench-hash-XXXXXX");
    const QString path = dir.filePath("data.bin");
    {
        // The inner block closes the file before anything reads it, so no bytes are still held in
        // QFile's write buffer.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The block may start uninitialized because each pass overwrites it whole: 1,048,576 / 4 =
        // 262,144 words.
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        auto* words = reinterpret_cast<quint32*>(block.data());
        for (qint64 i = 0; i < size_mib; ++i) {
            QRandomGenerator::global()->fillRange(words, block.size() / 4);
            f.write(block);
        }
    }
    std::printf("file: %lld MiB (warming the page cache first)\n", static_cast<long long>(size_mib));
    // The digest is dropped: without this read, the first timed method alone could pay for disk
    // reads.
    qimu::sha256_file(path);

    QString ours, qt, tool;
    const double t_ours = seconds_of([&] { return qimu::sha256_file(path); }, ours);
    const double t_qt = seconds_of(
        [&] {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            QCryptographicHash h(QCryptographicHash::Sha256);
            while (!f.atEnd()) h.addData(f.read(qimu::HASH_BLOCK_BYTES));
            return QString::fromLatin1(h.result().toHex());
        },
        qt);
    const double t_tool = seconds_of(
        [&] {
            QProcess p;
            // Starting the process is part of the measured time; -1 waits without a time limit.
            p.start("sha256sum", {path});
            p.waitForFinished(-1);
            // The tool prints the digest, then spaces and the path; only the text before the first
            // space is kept.
            return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
        },
        tool);
    const double mb = static_cast<double>(size_mib) * 1024 * 1024 / 1e6;
    std::printf("%-22s %10s %10s %12s\n", "method", "seconds", "MB/s", "vs Qt");
    // The ratio is Qt's time over this one, so above 1 means faster than Qt: 2.0 s against 1.6 s
    // prints 1.25x.
    std::printf("%-22s %10.3f %10.0f %11.2fx\n", "qimu::sha256_file", t_ours, mb / t_ours, t_qt / t_ours);
    std::printf("%-22s %10.3f %10.0f %11.2fx\n", "QCryptographicHash", t_qt, mb / t_qt, 1.0);
    std::printf("%-22s %10.3f %10.0f %11.2fx\n", "sha256sum", t_tool, mb / t_tool, t_qt / t_tool);
    // Digests are compared as text, so letter case counts. A mismatch also makes the exit status
    // 1.
    const bool same = ours == qt && qt == tool;
    std::printf("digests agree: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
