// Fills a data folder with a library for trying the program by hand (no display needed):
//   seed_library DATA_ROOT [count=200]

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

#include "seed_library/library_seed.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_library DATA_ROOT [count=200]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    const qimu::ImportResult result = qimu::bench::seed_library(root, count);
    std::printf("imported %lld, duplicates %lld, failures %lld into %s\n", qlonglong(result.imported_ids.size()),
                qlonglong(result.duplicates.size()), qlonglong(result.failures.size()), qPrintable(root));
    return result.failures.isEmpty() ? 0 : 1;
}
