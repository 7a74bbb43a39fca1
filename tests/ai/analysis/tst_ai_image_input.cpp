/*
 * Exercises an image picker widget with real files on disk: adding by path, pasting from MIME
 * data, limits, validation texts, clearing, previewing and cleaning up. A new temporary folder of
 * small images is made ahead of every test run, so cases never see each other's files. Each test
 * builds its own input, drives it through its public calls, and then checks the held paths, the
 * error text and the change signal. Confirmation and preview go through replaceable callbacks,
 * which lets the tests answer for the user.
 */
#include <QBuffer>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "ai/analysis/analysis_image_input.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The format is passed explicitly, so the bytes written never depend on the suffix: UP.PNG holds
// PNG data just like a.png.
QString make_image(const QString& path, const char* format) {
    QImage image(12, 8, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    image.save(path, format);
    return path;
}

}  // namespace

class TestImageInput : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row. Assigning the
    // new folder destroys the previous one together with its files.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        make_image(dir_->filePath("A.png"), "PNG");
        // Differs from A.png by letter case alone, so the file system must be case-sensitive;
        // otherwise both names are one file and the two-file row below cannot hold.
        make_image(dir_->filePath("a.png"), "PNG");
        make_image(dir_->filePath("b.jpg"), "JPEG");
        make_image(dir_->filePath("c.bmp"), "BMP");
        make_image(dir_->filePath("d.png"), "PNG");
        make_image(dir_->filePath("e.png"), "PNG");
        make_image(dir_->filePath("UP.PNG"), "PNG");
        // Qt reads GIF but cannot write it: a 1 × 1 GIF89a.
        test::write_file(dir_->filePath("f.gif"),
                         QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00"
                                    "\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                                    35));
        make_image(dir_->filePath("g.tiff"), "TIFF");
        QFile::link(dir_->filePath("A.png"), dir_->filePath("link.png"));
        // Opening for writing creates a file of zero bytes: it exists and has a supported suffix,
        // but there is no image in it to decode.
        QFile(dir_->filePath("broken.png")).open(QIODevice::WriteOnly);
    }

    void add_paths_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("error");
        // All three spellings lead to A.png, so one path is added, and the duplicates are dropped
        // without an error.
        QTest::newRow("same file by relative path and symlink")
            << QStringList{"A.png", "sub/../A.png", "link.png"} << 8 << 1 << "";
        QTest::newRow("letter case makes two files") << QStringList{"A.png", "a.png"} << 8 << 2 << "";
        // The first two files use up the limit of 2. Just the limit message is expected, with
        // nothing about the missing file or the GIF that come later in the list.
        QTest::newRow("five drops on two")
            << QStringList{"A.png", "a.png", "b.jpg", "missing.png", "f.gif"} << 2 << 2 << "最多只能添加 2 张图片";
        QTest::newRow("missing plus good")
            << QStringList{"missing.png", "b.jpg"} << 8 << 1 << "missing.png: 文件不存在";
        // Several refusals are joined by "；" in the order the files were given.
        QTest::newRow("gif and tiff refused")
            << QStringList{"f.gif", "g.tiff"} << 8 << 0 << "f.gif: 不支持的图片格式；g.tiff: 不支持的图片格式";
        QTest::newRow("upper-case suffix") << QStringList{"UP.PNG"} << 8 << 1 << "";
        // ERR is a marker for the check below, not an expected text: the wording after the file
        // name is left open.
        QTest::newRow("corrupt file") << QStringList{"broken.png", "c.bmp"} << 8 << 1 << "ERR";
    }
    void add_paths() {
        QFETCH(QStringList, files);
        QFETCH(int, max);
        QFETCH(int, added);
        QFETCH(QString, error);
        // The folder must exist for sub/../A.png to resolve on disk.
        QDir().mkpath(dir_->filePath("sub"));
        // The rows use bare names, which resolve against the process-wide current directory.
        QDir::setCurrent(dir_->path());
        AnalysisImageInput input(QStringLiteral("品牌截图"), {max, 0, false});
        QSignalSpy changed(&input, &AnalysisImageInput::paths_changed);
        const QStringList result = input.add_paths(files);
        QCOMPARE(result.size(), added);
        QCOMPARE(input.count(), added);
        // One call gives one signal however many files it adds, and none when nothing was added.
        QCOMPARE(changed.size(), added > 0 ? 1 : 0);
        if (error == QLatin1String("ERR")) {
            QVERIFY(input.error_text().startsWith(QStringLiteral("broken.png: ")));
        } else {
            QCOMPARE(input.error_text(), error);
            QCOMPARE(input.error_visible(), !error.isEmpty());
        }
        for (const QString& p : input.paths()) QVERIFY(QFileInfo(p).isAbsolute());
    }

    void validation_messages() {
        // The braces start with the maximum and the minimum. With a minimum of 0 and the flag off,
        // an empty input is valid and has no message.
        AnalysisImageInput optional(QStringLiteral("市场参考图片（可选）"), {12, 0, false});
        QVERIFY(optional.is_valid());
        QVERIFY(optional.validation_message().isEmpty());
        AnalysisImageInput one(QStringLiteral("商品主图"), {1, 1, true});
        QCOMPARE(one.validation_message(), QStringLiteral("请为“商品主图”添加 1 张图片。"));
        AnalysisImageInput two(QStringLiteral("品牌截图"), {8, 2, false});
        // The minimum of 2 is enough to make the input required, although the flag is false.
        QVERIFY(two.required());
        QCOMPARE(two.validation_message(), QStringLiteral("“品牌截图”至少需要 2 张图片。"));
    }

    void paste_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("error");
        QTest::newRow("text only") << "text" << 0 << "剪贴板中没有可用图片。";
        QTest::newRow("file url adds the file") << "url" << 1 << "";
        QTest::newRow("bitmap") << "bitmap" << 1 << "";
        QTest::newRow("png bytes") << "png" << 1 << "";
    }
    void paste() {
        QFETCH(QString, kind);
        QFETCH(int, added);
        QFETCH(QString, error);
        AnalysisImageInput input(QStringLiteral("款式图"), {2, 0, false});
        QMimeData data;
        QImage image(5, 5, QImage::Format_RGB32);
        image.fill(Qt::blue);
        if (kind == "text") data.setText("hello");
        if (kind == "url") {
            // Both a file URL and a bitmap are offered. The URL has to win: the result must be the
            // path of b.jpg itself, not a new clipboard file.
            data.setUrls({QUrl::fromLocalFile(dir_->filePath("b.jpg"))});
            data.setImageData(image);
        }
        if (kind == "bitmap") data.setImageData(image);
        // Encodes the image in memory and offers the bytes under their MIME type alone, without
        // setImageData.
        if (kind == "png") {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            image.save(&buffer, "PNG");
            data.setData("image/png", bytes);
        }
        const QStringList result = input.paste_from_clipboard(&data);
        QCOMPARE(result.size(), added);
        QCOMPARE(input.error_text(), error);
        if (kind == "url") QCOMPARE(result.first(), QFileInfo(dir_->filePath("b.jpg")).canonicalFilePath());
        if (kind == "bitmap" || kind == "png") {
            QVERIFY(result.first().startsWith(input.paste_folder() + "/clipboard-"));
            // Pasted images are saved as PNG under a name of 32 lower-case hex digits.
            QVERIFY(
                QFileInfo(result.first()).fileName().contains(QRegularExpression("^clipboard-[0-9a-f]{32}\\.png$")));
        }
    }

    void full_input_refuses_paste_without_writing() {
        AnalysisImageInput input(QStringLiteral("商品主图"), {1, 1, true});
        // One file fills the limit of 1, which also disables the select button.
        input.add_paths({dir_->filePath("b.jpg")});
        QVERIFY(!input.select_button()->isEnabled());
        QMimeData data;
        QImage image(5, 5, QImage::Format_RGB32);
        image.fill(Qt::blue);
        data.setImageData(image);
        QVERIFY(input.paste_from_clipboard(&data).isEmpty());
        QCOMPARE(input.error_text(), QStringLiteral("最多只能添加 1 张图片。"));
        QCOMPARE(input.paste_folder(), QString());  // no folder was made for it
        QMimeData file;
        file.setUrls({QUrl::fromLocalFile(dir_->filePath("c.bmp"))});
        // A pasted file URL is refused with the limit text without a full stop, while the bitmap
        // above gets one with it; both texts are compared exactly.
        input.paste_from_clipboard(&file);
        QCOMPARE(input.error_text(), QStringLiteral("最多只能添加 1 张图片"));
        // Removing the image frees the place, so the button works again.
        QVERIFY(input.remove_path(input.paths().first()));
        QVERIFY(input.select_button()->isEnabled());
    }

    void clear_emits_once_per_image() {
        AnalysisImageInput input(QStringLiteral("品牌截图"), {8, 1, true});
        input.add_paths({dir_->filePath("A.png"), dir_->filePath("b.jpg"), dir_->filePath("c.bmp")});
        // The spy is attached after the files are added, so it counts the signals of clearing
        // alone.
        QSignalSpy changed(&input, &AnalysisImageInput::paths_changed);
        // Answering no must leave all three images in place.
        input.ask_clear = [](const QString&, const QString&) { return false; };
        input.clear_button()->click();
        QCOMPARE(input.count(), 3);
        input.ask_clear = [](const QString&, const QString&) { return true; };
        input.clear_button()->click();
        // Three images give three signals, and the last one carries the empty list.
        QCOMPARE(changed.size(), 3);
        QVERIFY(changed.last().first().toStringList().isEmpty());
        QVERIFY(!input.remove_path(dir_->filePath("A.png")));
    }

    void paste_folder_removed_on_destruction() {
        // Declared outside the inner block so that the path outlives the input, whose destructor
        // has to delete the folder.
        QString folder;
        {
            AnalysisImageInput input(QStringLiteral("款式图"), {2, 0, false});
            QCOMPARE(input.paste_folder(), QString());  // made by the first paste
            QMimeData data;
            QImage image(5, 5, QImage::Format_RGB32);
            image.fill(Qt::green);
            data.setImageData(image);
            QCOMPARE(input.paste_from_clipboard(&data).size(), 1);
            folder = input.paste_folder();
            QVERIFY(QFileInfo(folder).fileName().startsWith(ANALYSIS_PASTE_FOLDER_PREFIX));
            QVERIFY(QDir(folder).exists());
        }
        QVERIFY(!QDir(folder).exists());
    }

    void preview_refuses_invalid() {
        AnalysisImageInput input(QStringLiteral("款式图"), {2, 0, false});
        QStringList opened;
        // Records each path that passes the check; the refused GIF must not get here, so one entry
        // remains.
        input.run_preview = [&](const QString& p) { opened << p; };
        QVERIFY(!input.preview_path(dir_->filePath("f.gif")));
        QCOMPARE(input.error_text(), QStringLiteral("f.gif: 不支持的图片格式"));
        QVERIFY(input.preview_path(dir_->filePath("b.jpg")));
        QCOMPARE(opened.size(), 1);
    }

    void make_selectable_replaces_mock() {
        // The word occurs twice, which shows that every occurrence is replaced, not just the
        // first.
        QLabel label(QStringLiteral("Mock 示例 Mock"));
        _make_selectable(&label);
        QCOMPARE(label.text(), QStringLiteral("本地演示 示例 本地演示"));
        QVERIFY(label.textInteractionFlags() & Qt::TextSelectableByKeyboard);
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

// Starts a QApplication, which widgets need. The .moc include has to follow because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(TestImageInput)
#include "tst_ai_image_input.moc"
