#include <QTest>

#include "library/library_repository.h"
#include "seed_library/library_seed.h"

using namespace qimu;

// The library seeder for trying the program by hand: it runs without a display (this test has no
// GUI application) and fills every field the details panel shows.
class TestSeedLibrary : public QObject {
    Q_OBJECT
private slots:
    void records_carry_every_shown_field();
};

void TestSeedLibrary::records_carry_every_shown_field() {
    QTemporaryDir root;
    const ImportResult result = bench::seed_library(root.path(), 4);
    QCOMPARE(result.imported_ids.size(), 4);
    QVERIFY(result.failures.isEmpty());
    LibraryRepository library(QDir(root.path()).filePath("orvane.db"), QDir(root.path()).filePath("images"),
                              QDir(root.path()).filePath("thumbs"));
    const QStringList fields = {"model_no",         "name",          "description",  "bag_type",
                                "material_tags",    "color_tags",    "hardware",     "element",
                                "series",           "year",          "client",       "tags",
                                "rating",           "source_domain", "source_title", "source_page_url",
                                "source_image_url", "imported_at"};
    for (const qint64 id : result.imported_ids) {
        const std::optional<QVariantMap> record = library.get(id);
        QVERIFY(record.has_value());
        for (const QString& field : fields) {
            QVERIFY2(!record->value(field).toString().trimmed().isEmpty(), qPrintable(field));
        }
    }
    // Three of four sit in a folder, the fourth is left unfiled.
    QCOMPARE(library.records(QStringLiteral("uncategorized"), {}, QString()).size(), 1);
}

QTEST_GUILESS_MAIN(TestSeedLibrary)
#include "tst_seed_library.moc"
