// Fills a data folder with a library of realistic size for trying the program by hand:
//   seed_library DATA_ROOT [count=200]
// Photo-like JPEGs of varied colours and sizes are imported through the real pipeline, spread
// over three folders (and some left without a folder), with a few fields filled in.

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "library/import_service.h"
#include "library/library_repository.h"

using namespace qimu;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_library DATA_ROOT [count=200]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    QDir().mkpath(root);
    QTemporaryDir sources;
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const int width = 900 + (i * 37) % 700, height = 700 + (i * 53) % 600;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 29) % 360, 60, 235));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor::fromHsv((i * 29 + 180) % 360, 160, 140));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(width * 0.2, height * 0.25, width * 0.6, height * 0.55), 40, 40);
        painter.setBrush(QColor(40, 30, 20));
        painter.drawEllipse(QRectF(width * 0.35, height * 0.1, width * 0.3, height * 0.25));
        painter.end();
        const QString path = sources.filePath(QStringLiteral("bag_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        image.save(path, "JPG", 88);
        files << path;
    }
    LibraryRepository library(QDir(root).filePath(QStringLiteral("orvane.db")), QDir(root).filePath(QStringLiteral("images")),
                              QDir(root).filePath(QStringLiteral("thumbs")));
    ImportService importer(library);
    const ImportResult result = importer.import_sources(files);
    const QStringList names = {QStringLiteral("托特包"), QStringLiteral("斜挎包"), QStringLiteral("钱包")};
    QList<qint64> folders;
    for (const QString& name : names) folders << library.create_folder(name);
    for (int i = 0; i < result.imported_ids.size(); ++i) {
        const qint64 id = result.imported_ids[i];
        if (i % 4 != 3) library.assign_assets_to_folder({id}, folders[i % 3]);
        library.update(id, {{QStringLiteral("model_no"), QStringLiteral("QM-%1").arg(1000 + i)},
                            {QStringLiteral("material"), i % 2 ? QStringLiteral("牛皮") : QStringLiteral("羊皮")}});
    }
    std::printf("imported %lld, duplicates %lld, failures %lld into %s\n", qlonglong(result.imported_ids.size()),
                qlonglong(result.duplicates.size()), qlonglong(result.failures.size()), qPrintable(root));
    return result.failures.isEmpty() ? 0 : 1;
}
