#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThread>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTest>

#include "backup/backup_listing.h"
#include "backup/backup_ui.h"
#include "core/text.h"
#include "backup_fixture.h"

using namespace qimu;
using namespace qimu::test;

namespace {

struct Box {
    QString title;
    QString text;
};

// Answers of the dialog's boxes and choosers, and what they were shown.
struct Answers {
    QList<QMessageBox::StandardButton> questions;  // taken in order; No when none is left
    QList<Box> asked;
    QList<Box> shown;
    QString open_file;
    QString save_file;
    QStringList opened_folders;

    BackupDialogHooks hooks() {
        BackupDialogHooks h;
        h.ask = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                       QMessageBox::StandardButtons, QMessageBox::StandardButton) {
            asked << Box{title, text};
            return questions.isEmpty() ? QMessageBox::No : questions.takeFirst();
        };
        h.show = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
            shown << Box{title, text};
        };
        h.open_file = [this](QWidget*, const QString&, const QString&, const QString&) { return open_file; };
        h.save_file = [this](QWidget*, const QString&, const QString&, const QString&) { return save_file; };
        h.open_folder = [this](const QString& folder) {
            opened_folders << folder;
            return true;
        };
        return h;
    }
};

// The bound of a wait for work that is large on purpose (a check of a package at the reader's
// bounds), whose length therefore follows the machine's speed and load: as long as CTest lets the
// test program run and QtTest lets one test function run. Such work fails only for not ending at
// all, which those time-outs report; a shorter bound would only say how fast the machine is.
constexpr int LARGE_WORK_WAIT_MS = 300000;

// The action ended and the package list it asked for is read.
void wait_idle(BackupRestoreDialog& dialog, int timeout_ms = 60000) {
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy() && !dialog.listing(), timeout_ms);
}

QStringList row_texts(const QTreeWidget* list, int row) {
    QStringList out;
    for (int c = 0; c < list->columnCount(); ++c) out << list->topLevelItem(row)->text(c);
    return out;
}

// Bytes this process has read from files so far.
qint64 bytes_read() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Holds the check as it begins to hash `member` until the test lets it go.
struct CheckGate {
    QString member;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> reached{false};
    bool released = false;

    std::function<void(const QString&)> hook() {
        return [this](const QString& message) {
            if (message != QStringLiteral("正在校验 ") + member) return;
            std::unique_lock lock(mutex);
            reached = true;
            changed.wait(lock, [this] { return released; });
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// Lets the check go when the test ends, so that a failing test does not leave the dialog
// waiting for its worker.
struct ReleaseOnExit {
    CheckGate& gate;
    ~ReleaseOnExit() { gate.release(); }
};

QByteArray le(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
    return out;
}

quint32 crc32_of(const QByteArray& data) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (const char byte : data) crc = table[(crc ^ uchar(byte)) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// A package of as many members as the reader takes: ZIP_MAX_ENTRIES - 1 empty files, stored,
// and a manifest that lists them all. Written header by header, in a moment (about 100 MB).
void write_package_at_bound(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray manifest = R"({"format":"qimu-complete-library","format_version":1,"app_version":"1.9.0",)"
                          R"("created_at":"2026-01-01T00:00:00+00:00","backup_type":"manual",)"
                          R"("integrity_status":"ok","counts":{},"files":[)";
    const QByteArray empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QByteArray directory;
    QByteArray block;
    quint64 offset = 0;
    const auto add = [&](const QByteArray& name, const QByteArray& data) {
        const quint32 crc = data.isEmpty() ? 0 : crc32_of(data);
        const QByteArray sizes = le(crc, 4) + le(quint64(data.size()), 4) + le(quint64(data.size()), 4);
        const QByteArray local = QByteArray("PK\x03\x04", 4) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                                 le(0x21, 2) + sizes + le(quint64(name.size()), 2) + le(0, 2) + name;
        directory += QByteArray("PK\x01\x02", 4) + le(20, 2) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                     le(0x21, 2) + sizes + le(quint64(name.size()), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
                     le(0, 4) + le(offset, 4) + name;
        block += local + data;
        offset += quint64(local.size() + data.size());
        if (block.size() > (8 << 20)) {
            file.write(block);
            block.clear();
        }
    };
    for (qint64 i = 0; i + 1 < ZIP_MAX_ENTRIES; ++i) {
        const QByteArray relative = "i/" + QByteArray::number(i).rightJustified(7, '0');
        add("data/" + relative, {});
        if (i > 0) manifest += ',';
        manifest += R"({"path":")" + relative + R"(","size":0,"sha256":")" + empty_sha + "\"}";
    }
    manifest += "]}";
    add("manifest.json", manifest);
    manifest.clear();
    file.write(block);
    file.write(directory);
    // More than 65,535 members: the Zip64 end record, its locator and the classic record.
    const quint64 entries = quint64(ZIP_MAX_ENTRIES);
    const quint64 record_at = offset + quint64(directory.size());
    file.write(QByteArray("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(entries, 8) +
               le(entries, 8) + le(quint64(directory.size()), 8) + le(offset, 8) + QByteArray("PK\x06\x07", 4) +
               le(0, 4) + le(record_at, 8) + le(1, 4) + QByteArray("PK\x05\x06", 4) + le(0, 2) + le(0, 2) +
               le(0xffff, 2) + le(0xffff, 2) + le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2));
    QVERIFY(file.flush());
}

// This process's resident memory now.
qint64 resident_bytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

QMap<QString, QString> scope_state(const QString& root) {
    QMap<QString, QString> out;
    for (const QString& relative : files_below(root)) {
        if (!relative.endsWith("-shm") && !relative.endsWith("-wal")) {
            out.insert(relative, sha256_file(QDir(root).filePath(relative)));
        }
    }
    return out;
}

}  // namespace

class TestBackupDialog : public QObject {
    Q_OBJECT
private slots:
    void settings_load_data();
    void settings_load();
    void custom_rule_keeps_the_shown_number();
    void format_size_data();
    void format_size();
    void button_states_and_rows();
    void damaged_package_row_and_verification();
    void integrity_column_data();
    void integrity_column();
    void another_librarys_package_is_marked();
    void long_texts_keep_every_column_in_view_data();
    void long_texts_keep_every_column_in_view();
    void declined_confirmation_changes_nothing_data();
    void declined_confirmation_changes_nothing();
    void restore_confirmation_names_the_documents_data();
    void restore_confirmation_names_the_documents();
    void restore_quiets_the_program_on_the_gui_thread();
    void closing_stops_a_long_check_data();
    void closing_stops_a_long_check();
    void closing_while_the_list_is_read_data();
    void closing_while_the_list_is_read();
    void reopening_while_the_list_is_read_shares_it();
    void check_begins_after_the_folder_reading();
    void checks_at_the_member_bound_data();
    void checks_at_the_member_bound();
    void long_package_name_is_shortened();

private:
    // The package at the member bound, written once for every row that checks it.
    QString package_at_bound();
    QTemporaryDir shared_;
    QString package_at_bound_;
};

void TestBackupDialog::settings_load_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("shown");
    QTest::addColumn<bool>("editable");
    QTest::newRow("count 30") << QByteArray(R"({"retention_mode": "count", "retention_value": 30})") << 1 << 30
                              << false;
    QTest::newRow("count 12") << QByteArray(R"({"retention_mode": "count", "retention_value": 12})") << 2 << 12 << true;
    QTest::newRow("days 7") << QByteArray(R"({"retention_mode": "days", "retention_value": 7})") << 0 << 7 << false;
    QTest::newRow("days 3") << QByteArray(R"({"retention_mode": "days", "retention_value": 3})") << 2 << 3 << true;
}

void TestBackupDialog::settings_load() {
    QFETCH(QByteArray, stored);
    QFETCH(int, rule);
    QFETCH(int, shown);
    QFETCH(bool, editable);
    BackupFixture fx;
    write_file(fx.root_file("backup-settings.json"), stored);
    BackupPackageService service(fx.data_root, "1.9.0");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    QCOMPARE(dialog.retention_combo->currentIndex(), rule);
    QCOMPARE(dialog.retention_spin->value(), shown);
    QCOMPARE(dialog.retention_spin->isEnabled(), editable);
    // Loading writes nothing.
    QCOMPARE(read_file(fx.root_file("backup-settings.json")), stored);
}

void TestBackupDialog::custom_rule_keeps_the_shown_number() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    QCOMPARE(dialog.retention_combo->currentIndex(), 0);
    dialog.retention_combo->setCurrentIndex(2);
    QVERIFY(dialog.retention_spin->isEnabled());
    Json saved = read_json_file(fx.root_file("backup-settings.json"));
    QCOMPARE(saved["retention_mode"].get<std::string>(), std::string("count"));
    QCOMPARE(saved["retention_value"].get<int>(), 7);
    dialog.retention_spin->setValue(15);
    dialog.frequency_combo->setCurrentIndex(1);
    dialog.enabled_check->setChecked(true);
    saved = read_json_file(fx.root_file("backup-settings.json"));
    QCOMPARE(saved["retention_value"].get<int>(), 15);
    QCOMPARE(saved["frequency"].get<std::string>(), std::string("startup"));
    QCOMPARE(saved["automatic_enabled"].get<bool>(), true);
    // A preset puts its own number back.
    dialog.retention_combo->setCurrentIndex(1);
    QVERIFY(!dialog.retention_spin->isEnabled());
    QCOMPARE(dialog.retention_spin->value(), 30);
    QCOMPARE(read_json_file(fx.root_file("backup-settings.json"))["retention_value"].get<int>(), 30);
}

void TestBackupDialog::format_size_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1536") << qint64(1536) << "1.5 KB";
    QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MB";
    QTest::newRow("beyond TB") << qint64(3) * 1024 * 1024 * 1024 * 1024 * 1024 << "3072.0 TB";
}

void TestBackupDialog::format_size() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(BackupRestoreDialog::_format_size(bytes), text);
}

void TestBackupDialog::button_states_and_rows() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, "1.9.0");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    // While the list is read nothing is selected, so nothing can be restored, deleted or verified.
    QVERIFY(dialog.listing());
    for (QPushButton* b : {dialog.restore_button, dialog.delete_button, dialog.verify_button})
        QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 0);
    for (QPushButton* b :
         {dialog.restore_button, dialog.delete_button, dialog.verify_button, dialog.open_folder_button}) {
        QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    }
    QVERIFY(dialog.backup_button->isEnabled());

    dialog.backup_button->click();
    // While the backup runs, nothing else can start and the dialog stays open.
    QVERIFY(dialog.busy());
    QVERIFY(!dialog.backup_button->isEnabled());
    QVERIFY(!dialog.import_button->isEnabled());
    QVERIFY(!dialog.retention_combo->isEnabled());
    dialog.close_button->click();
    QVERIFY(!dialog.close());
    wait_idle(dialog);
    QVERIFY(dialog.status_label->text().startsWith("备份完成：" + service.backup_root + "/栖木-manual-"));
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
    const QStringList row = row_texts(dialog.backup_list, 0);
    QCOMPARE(row.mid(1, 6), (QStringList{"1.9.0", "3", "1", "4", "2", "1"}));
    QCOMPARE(row.mid(8), (QStringList{"manual", "清单正常"}));
    QVERIFY(!row[0].contains('T') && row[0].endsWith("+00:00"));
    QVERIFY(dialog.open_folder_button->isEnabled());
    QVERIFY(!dialog.restore_button->isEnabled());

    dialog.backup_list->topLevelItem(0)->setSelected(true);
    for (QPushButton* b : {dialog.restore_button, dialog.delete_button, dialog.verify_button}) QVERIFY(b->isEnabled());
    dialog.verify_button->click();
    wait_idle(dialog);
    QCOMPARE(answers.shown.last().title, QStringLiteral("完整性验证通过"));
    // The selection survives a refresh.
    dialog.refresh();
    wait_idle(dialog);
    QVERIFY(dialog.restore_button->isEnabled());

    dialog.open_folder_button->click();
    QCOMPARE(answers.opened_folders, QStringList{service.backup_root});

    answers.questions = {QMessageBox::Yes};
    dialog.delete_button->click();
    wait_idle(dialog);
    QCOMPARE(dialog.status_label->text(), QStringLiteral("备份已删除。"));
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 0);
    QVERIFY(!dialog.delete_button->isEnabled());
}

void TestBackupDialog::damaged_package_row_and_verification() {
    BackupFixture fx;
    fx.build_library();
    BackupPackageService service(fx.data_root, "1.9.0");
    service.create_backup();
    write_file(QDir(service.backup_root).filePath("truncated.qimubackup"), "PK\x03\x04 not much more");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 2);
    const QStringList damaged = row_texts(dialog.backup_list, 1);
    // No time to show: the file name tells one damaged package from another.
    QCOMPARE(damaged[0], QStringLiteral("truncated.qimubackup"));
    QCOMPARE(damaged.mid(2, 5), (QStringList{"0", "0", "0", "0", "0"}));
    // Retention never takes it: the row says so.
    QCOMPARE(damaged[9], QStringLiteral("损坏，需手动删除"));
    QVERIFY(dialog.backup_list->topLevelItem(1)->toolTip(9).contains(QStringLiteral("自动清理不会删除它")));
    emit dialog.backup_list->itemDoubleClicked(dialog.backup_list->topLevelItem(1), 0);
    wait_idle(dialog);
    QCOMPARE(answers.shown.size(), 1);
    QCOMPARE(answers.shown[0].title, QStringLiteral("备份与恢复失败"));
    const QString refusal = package_refusal("备份压缩包已损坏", "truncated.qimubackup");
    QCOMPARE(answers.shown[0].text, refusal);
    QCOMPARE(dialog.status_label->text(), refusal);
}

void TestBackupDialog::integrity_column_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QStringList>("shown");  // time, version, type, integrity
    const QByteArray head = R"({"format": "qimu-complete-library", "format_version": 1, )";
    QTest::newRow("status missing") << "a.qimubackup"
                                    << head + R"("created_at": "2026-01-02T03:04:05+00:00", "backup_type": "manual"})"
                                    << QStringList{"2026-01-02 03:04:05+00:00", "", "manual", "未知"};
    QTest::newRow("status of a later build")
        << "b.qimubackup" << head + R"("created_at": "2026-01-02T03:04:05+00:00", "integrity_status": "sealed"})"
        << QStringList{"2026-01-02 03:04:05+00:00", "", "", "未知（sealed）"};
    QTest::newRow("direction controls in what the manifest says")
        << "c.qimubackup"
        << head +
               "\"created_at\": \"2026\u202e\", \"app_version\": \"1.9\u2067.0\", "
               "\"backup_type\": \"manual\u200f\", \"integrity_status\": \"x\u202ey\"}"
        << QStringList{"2026[U+202E]", "1.9[U+2067].0", "manual[U+200F]", "未知（x[U+202E]y）"};
    QTest::newRow("damaged, the file named with a direction control")
        << QStringLiteral("a\u202ekcab.qimubackup") << QByteArray()
        << QStringList{"a[U+202E]kcab.qimubackup", "", "", "损坏，需手动删除"};
}

// What the list shows of a package is the dialog's words, and what a manifest or a file name holds
// cannot turn the row around.
void TestBackupDialog::integrity_column() {
    QFETCH(QString, file);
    QFETCH(QByteArray, manifest);
    QFETCH(QStringList, shown);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    const QString package = QDir(service.backup_root).filePath(file);
    QDir().mkpath(service.backup_root);
    if (manifest.isEmpty()) {
        write_file(package, "PK\x03\x04 not much more");
    } else {
        ZipWriter out(package);
        out.add_bytes(QStringLiteral("manifest.json"), manifest);
        out.commit();
    }
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
    const QStringList row = row_texts(dialog.backup_list, 0);
    QCOMPARE((QStringList{row[0], row[1], row[8], row[9]}), shown);
}

// Two libraries under one parent share the backup folder: the list shows both, and says which
// package another library made.
void TestBackupDialog::another_librarys_package_is_marked() {
    BackupFixture fx;
    fx.build_library();
    const QString second_root = fx.temp.file("second library");
    QDir().mkpath(second_root);
    BackupPackageService service(fx.data_root, "1.9.0");
    BackupPackageService second(second_root, "1.9.0");
    QDateTime clock(QDate(2026, 6, 1), QTime(9, 0), Qt::UTC);
    service.now = second.now = [&] { return clock; };
    service.create_backup();
    clock = clock.addSecs(60);
    second.create_backup(QStringLiteral("automatic-startup"));
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    QSignalSpy listed(&dialog, &BackupRestoreDialog::list_refreshed);
    QVERIFY(listed.wait(60000));
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 2);
    QCOMPARE(row_texts(dialog.backup_list, 0)[8], QStringLiteral("automatic-startup（其他资料库）"));
    // At the dialog's first size the mark is shown whole, without scrolling sideways.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QHeaderView* header = dialog.backup_list->header();
    const int needed = static_cast<QAbstractItemView*>(dialog.backup_list)->sizeHintForColumn(8);
    QVERIFY2(header->sectionSize(8) >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(header->sectionSize(8)).arg(needed)));
    QVERIFY(header->sectionViewportPosition(8) + header->sectionSize(8) <= dialog.backup_list->viewport()->width());
    QCOMPARE(dialog.backup_list->topLevelItem(0)->toolTip(0),
             QStringLiteral("来自另一个资料库：") + QFileInfo(second_root).canonicalFilePath());
    QCOMPARE(row_texts(dialog.backup_list, 1)[8], QStringLiteral("manual"));
}

void TestBackupDialog::long_texts_keep_every_column_in_view_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("time");
    const QString usual_time = QStringLiteral("2026-01-02T03:04:05+00:00");
    QTest::newRow("a long version") << QStringLiteral("1.9.0-") + QString(120, u'x') << "automatic-before_update"
                                    << usual_time;
    QTest::newRow("a long type") << "1.9.0" << QString(60, QChar(0x624B)) << usual_time;
    QTest::newRow("long version, type and time")
        << QString(80, u'9') << QString(60, u't') << usual_time + QString(60, u'z');
}

// Whatever a package's manifest says, the list shows 完整性 whole on the dialog's first width,
// without scrolling sideways: the long texts are shortened in their columns.
void TestBackupDialog::long_texts_keep_every_column_in_view() {
    QFETCH(QString, version);
    QFETCH(QString, type);
    QFETCH(QString, time);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    QDir().mkpath(service.backup_root);
    {
        ZipWriter out(QDir(service.backup_root).filePath("a.qimubackup"));
        out.add_bytes(QStringLiteral("manifest.json"),
                      QStringLiteral(R"({"format": "qimu-complete-library", "format_version": 1, "created_at": "%1", )"
                                     R"("app_version": "%2", "backup_type": "%3", "integrity_status": "verified"})")
                          .arg(time, version, type)
                          .toUtf8());
        out.commit();
    }
    // A damaged package shows its file name in the time's column.
    write_file(
        QDir(service.backup_root)
            .filePath(QStringLiteral("托特包秋冬样品资料库完整备份-最终确认版本-请勿删除-2026-12-18") + BACKUP_SUFFIX),
        "PK\x03\x04 not much more");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 2);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QHeaderView* header = dialog.backup_list->header();
    const int last = 9;
    const auto where = [&] {
        QStringList sizes;
        for (int column = 0; column <= last; ++column) sizes << QString::number(header->sectionSize(column));
        return QStringLiteral("sections %1 in %2").arg(sizes.join(u',')).arg(dialog.backup_list->viewport()->width());
    };
    QTRY_VERIFY2(
        header->sectionViewportPosition(last) + header->sectionSize(last) <= dialog.backup_list->viewport()->width(),
        qPrintable(where()));
    QVERIFY(!dialog.backup_list->horizontalScrollBar()->isVisible());
    QStringList integrity;
    for (int row = 0; row < 2; ++row) integrity << row_texts(dialog.backup_list, row)[last];
    QVERIFY2(integrity.contains(QStringLiteral("损坏，需手动删除")), qPrintable(integrity.join(u'/')));
    QVERIFY(header->sectionSize(last) >= static_cast<QAbstractItemView*>(dialog.backup_list)->sizeHintForColumn(last));
    // What is shortened is whole in the tooltip.
    const int readable = integrity[0] == QStringLiteral("损坏，需手动删除") ? 1 : 0;
    const QTreeWidgetItem* package = dialog.backup_list->topLevelItem(readable);
    if (package->text(1) != version) QCOMPARE(package->toolTip(1), version);
}

void TestBackupDialog::declined_confirmation_changes_nothing_data() {
    QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
    QTest::addColumn<int>("boxes");
    QTest::newRow("first") << QList<QMessageBox::StandardButton>{QMessageBox::No} << 1;
    QTest::newRow("second") << QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No} << 2;
    QTest::newRow("closed") << QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::NoButton} << 2;
}

void TestBackupDialog::declined_confirmation_changes_nothing() {
    QFETCH(QList<QMessageBox::StandardButton>, answers);
    QFETCH(int, boxes);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, "1.9.0");
    const QString package = service.create_backup();
    write_file(fx.root_file("images/later.png"), "added after the backup");
    const auto before = scope_state(fx.data_root);
    Answers hooks;
    hooks.questions = answers;
    int quieted = 0;
    BackupRestoreDialog dialog(
        &service, [&] { ++quieted; }, nullptr, hooks.hooks());
    dialog._restore_path(package);
    wait_idle(dialog);
    QCOMPARE(hooks.asked.size(), boxes);
    QCOMPARE(hooks.asked[0].title, QStringLiteral("恢复完整资料库"));
    QCOMPARE(
        hooks.asked[0].text,
        QStringLiteral("恢复会替换四个业务数据库和备份范围内的资料文件，并以备份中的内容整体替换版单、AI PPT 项目、AI "
                       "图片会话。\n\n素材：3 → 3\n灵感板：1 → 1\n板卡片：4 → 4\n"
                       "文件库：2 → 2\n工作流：1 → 1\n\n是否继续？"));
    if (boxes == 2) {
        QCOMPARE(hooks.asked[1].title, QStringLiteral("二次确认"));
        QCOMPARE(hooks.asked[1].text,
                 QStringLiteral("恢复前将自动创建“恢复前备份”。恢复期间请勿关闭栖木。\n\n确认立即恢复？"));
    }
    QCOMPARE(quieted, 0);
    QCOMPARE(scope_state(fx.data_root), before);
    QCOMPARE(QDir(service.backup_root).entryList(QDir::Files), QStringList{QFileInfo(package).fileName()});
    QVERIFY(dialog.restored_pre_restore_path().isEmpty());
}

void TestBackupDialog::restore_confirmation_names_the_documents_data() {
    QTest::addColumn<bool>("earlier_build");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("package with the document folders")
        << false
        << QStringLiteral(
               "恢复会替换四个业务数据库和备份范围内的资料文件，并以备份中的内容整体替换版单、AI PPT "
               "项目、AI 图片会话。");
    QTest::newRow("package of an earlier build")
        << true << QStringLiteral("恢复会替换四个业务数据库和备份范围内的资料文件。");
}

// The first confirmation says that the 版单 and AI work are replaced by the package's when the
// package holds them, and not when it leaves them alone.
void TestBackupDialog::restore_confirmation_names_the_documents() {
    QFETCH(bool, earlier_build);
    QFETCH(QString, sentence);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, "1.9.0");
    QString package = service.create_backup();
    if (earlier_build) package = earlier_build_package(package, fx.temp.file("earlier.qimubackup"));
    Answers hooks;
    BackupRestoreDialog dialog(&service, {}, nullptr, hooks.hooks());
    dialog._restore_path(package);
    wait_idle(dialog);
    QCOMPARE(hooks.asked.size(), 1);
    QCOMPARE(hooks.asked[0].title, QStringLiteral("恢复完整资料库"));
    QVERIFY2(hooks.asked[0].text.startsWith(sentence + QStringLiteral("\n\n素材：3 → 3\n")),
             qPrintable(hooks.asked[0].text));
}

void TestBackupDialog::restore_quiets_the_program_on_the_gui_thread() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, "1.9.0");
    const QString package = service.create_backup();
    QFile::remove(fx.root_file("images/" + files_below(fx.root_file("images")).first()));
    Answers hooks;
    hooks.questions = {QMessageBox::Yes, QMessageBox::Yes};
    hooks.open_file = package;
    QList<QThread*> quiet_threads;
    BackupRestoreDialog dialog(
        &service, [&] { quiet_threads << QThread::currentThread(); }, nullptr, hooks.hooks());
    QSignalSpy completed(&dialog, &BackupRestoreDialog::restore_completed);
    dialog.show();
    dialog.import_button->click();
    wait_idle(dialog);
    QCOMPARE(quiet_threads, QList<QThread*>{QThread::currentThread()});
    QCOMPARE(completed.size(), 1);
    const QString pre_restore = completed[0][0].toString();
    QVERIFY(QFileInfo(pre_restore).fileName().startsWith("栖木-pre-restore-"));
    QCOMPARE(dialog.status_label->text(), QStringLiteral("恢复完成；恢复前备份：") + pre_restore);
    QCOMPARE(hooks.shown.last().title, QStringLiteral("恢复完成"));
    QCOMPARE(hooks.shown.last().text,
             QStringLiteral("恢复后完整性检查通过。栖木将安全重启，以重新打开全部数据库连接。"));
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 2);
    QVERIFY(!dialog.isVisible());
    QVERIFY(backup_service::discard_restore_leftovers(fx.data_root));
}

void TestBackupDialog::closing_stops_a_long_check_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("how");
    for (const char* how : {"Escape", "关闭", "close box"}) QTest::addRow("verify, %s", how) << "verify" << how;
    QTest::newRow("double click, Escape") << "double click"
                                          << "Escape";
    QTest::newRow("restore plan, 关闭") << "restore"
                                        << "关闭";
    QTest::newRow("restore plan, close box") << "restore"
                                             << "close box";
}

// Closing the dialog during a check of a large package, however it is closed, closes it at once,
// while the check is still held: the dialog used to wait until the check noticed, seconds at the
// member bound. The check left behind stops within one block of the member it hashes, and
// nothing of what it found reaches the dialog or the window's status bar.
void TestBackupDialog::closing_stops_a_long_check() {
    QFETCH(QString, action);
    QFETCH(QString, how);
    BackupFixture fx;
    fx.build_library();
    // One member of 64 MiB, stored as it is, so that reading it all reads all of its bytes.
    const QString big = fx.temp.file("big.bin");
    {
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));
    }
    BackupPackageService maker(fx.data_root, "1.9.0");
    const QString plain = maker.create_backup(QStringLiteral("export"), fx.temp.file("plain.qimubackup"));
    const QString package = QDir(maker.backup_root).filePath("large.qimubackup");
    {
        ZipReader zip(plain);
        Json manifest = parse_json(zip.read("manifest.json"));
        ZipWriter out(package);
        for (const QString& name : zip.names()) {
            if (name != "manifest.json") out.add_bytes(name, zip.read(name));
        }
        out.add_file("data/images/big.bin", big, false);
        manifest["files"].push_back(
            Json{{"path", "images/big.bin"}, {"size", 64 << 20}, {"sha256", to_std(sha256_file(big))}});
        out.add_bytes("manifest.json", to_json_text(manifest, JsonWriteStyle::indented(2)));
        out.commit();
    }

    CheckGate gate{"images/big.bin"};
    QStringList progress;
    BackupPackageService service(fx.data_root, "1.9.0", {},
                                 [&](const QString& message, qint64, qint64) { progress << message; });
    service.threads = 1;
    QWidget window;
    window.show();
    Answers answers;
    BackupDialogHooks hooks = answers.hooks();
    hooks.checking = gate.hook();
    ReleaseOnExit release{gate};
    BackupRestoreDialog dialog(&service, {}, &window, hooks);
    dialog.open();
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
    QTreeWidgetItem* row = dialog.backup_list->topLevelItem(0);
    row->setSelected(true);
    if (action == "verify") dialog.verify_button->click();
    if (action == "double click") emit dialog.backup_list->itemDoubleClicked(row, 0);
    if (action == "restore") dialog.restore_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached.load(), 60000);
    QVERIFY(dialog.busy());
    QVERIFY(dialog.close_button->isEnabled());
    QVERIFY(!dialog.backup_button->isEnabled() && !dialog.restore_button->isEnabled());

    QSignalSpy ended(&dialog, &BackupRestoreDialog::work_ended);
    const qint64 before = bytes_read();
    if (how == "Escape") QTest::keyClick(&dialog, Qt::Key_Escape);
    if (how == "关闭") dialog.close_button->click();
    if (how == "close box") QVERIFY(dialog.close());
    // Closed as soon as the close was handled, with the check still held.
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.busy());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(ended.size(), 1);
    QVERIFY(backup_listing::running() > 0);
    const qsizetype told = progress.size();
    // Let go only now, so that it meets the stop with the whole member still to read.
    gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(backup_listing::running(), 0, 60000);
    const qint64 read = bytes_read() - before;
    QVERIFY2(before >= 0 && read < (16 << 20), qPrintable(QString::number(read)));
    QCoreApplication::processEvents();
    QCOMPARE(progress.size(), told);
    QVERIFY(answers.shown.isEmpty());
    QVERIFY(answers.asked.isEmpty());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

void TestBackupDialog::closing_while_the_list_is_read_data() {
    QTest::addColumn<QString>("how");
    for (const char* how : {"Escape", "关闭", "close box"}) QTest::newRow(how) << how;
}

// A folder of packages that take long to read (millions of members) used to freeze the window
// until the list was read: the dialog waited for its list worker as it went. It goes at once now,
// while the worker is still held, and the worker's list goes nowhere.
void TestBackupDialog::closing_while_the_list_is_read() {
    QFETCH(QString, how);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    service.create_backup();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false, released = false, left = false;
    };
    auto gate = std::make_shared<Gate>();
    Answers answers;
    BackupDialogHooks hooks = answers.hooks();
    hooks.listing = [gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->reached = true;
        gate->changed.notify_all();
        // Bounded: a dialog that waits for its worker as it goes is let go, and found out below.
        gate->changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate->released; });
        gate->left = true;
    };
    auto release = qScopeGuard([gate] {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    });
    QWidget window;
    window.show();
    auto* dialog = new BackupRestoreDialog(&service, {}, &window, hooks);
    dialog->open();
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        QVERIFY(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->reached; }));
    }
    QVERIFY(dialog->listing());
    if (how == "Escape") QTest::keyClick(dialog, Qt::Key_Escape);
    if (how == "关闭") dialog->close_button->click();
    if (how == "close box") QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
    delete dialog;
    {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        QVERIFY(!gate->left);  // gone while its worker is still held
    }
    release.dismiss();
    {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            return gate->left;
        }(),
        60000);
    // What the worker read is not delivered to anyone.
    QCoreApplication::processEvents();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Opening the dialog again while its folder is read used to start another reading beside the
// first, each holding its share of memory: the dialog opened again waits for the one reading.
void TestBackupDialog::reopening_while_the_list_is_read_shares_it() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    service.create_backup();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int readings = 0;
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    Answers answers;
    BackupDialogHooks hooks = answers.hooks();
    hooks.listing = [gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->readings;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate->released; });
    };
    auto release = qScopeGuard([gate] {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    });
    auto readings = [gate] {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->readings;
    };
    QWidget window;
    window.show();
    for (int i = 0; i < 6; ++i) {
        auto* dialog = new BackupRestoreDialog(&service, {}, &window, hooks);
        dialog->open();
        QTRY_COMPARE_WITH_TIMEOUT(readings(), 1, 60000);
        QVERIFY(dialog->listing());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        delete dialog;
    }
    QVERIFY(backup_listing::reading(service.data_root, service.backup_root));

    BackupRestoreDialog dialog(&service, {}, &window, hooks);
    QVERIFY(dialog.listing());
    release.dismiss();
    {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
    QCOMPARE(readings(), 1);
    QTRY_VERIFY(!backup_listing::reading(service.data_root, service.backup_root));

    // A refresh after a change reads the folder again.
    service.create_backup();
    dialog.refresh();
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 2);
    QCOMPARE(readings(), 2);
}

// A package imported while the backup folder is read is opened once the reading has ended, not
// beside it: each holds hundreds of megabytes for a package at the member bound.
void TestBackupDialog::check_begins_after_the_folder_reading() {
    BackupFixture fx;
    fx.build_library();
    BackupPackageService service(fx.data_root, "1.9.0");
    service.create_backup();
    const QString package = service.create_backup(QStringLiteral("export"), fx.temp.file("outside.qimubackup"));
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    Answers answers;
    answers.open_file = package;
    BackupDialogHooks hooks = answers.hooks();
    hooks.listing = [gate, released] {
        std::unique_lock<std::mutex> lock(gate->first);
        gate->second.wait_for(lock, std::chrono::seconds(120), [&] { return *released; });
    };
    const auto release = [gate, released] {
        const std::lock_guard<std::mutex> lock(gate->first);
        *released = true;
        gate->second.notify_all();
    };
    auto release_on_exit = qScopeGuard(release);
    std::atomic<int> opened{0};
    ZipReader::set_open_hook([&](const QString& path) {
        if (path == package) ++opened;
    });
    auto unhook = qScopeGuard([] { ZipReader::set_open_hook({}); });
    BackupRestoreDialog dialog(&service, {}, nullptr, hooks);
    QVERIFY(dialog.listing());
    dialog.import_button->click();
    QVERIFY(dialog.busy());
    QTest::qWait(300);
    QCOMPARE(opened.load(), 0);
    release();
    wait_idle(dialog);
    QVERIFY(opened.load() > 0);
    QCOMPARE(answers.asked.size(), 1);
    QCOMPARE(answers.asked[0].title, QStringLiteral("恢复完整资料库"));
}

QString TestBackupDialog::package_at_bound() {
    if (package_at_bound_.isEmpty() && shared_.isValid()) {
        const QString path = shared_.filePath("at-bound.qimubackup");
        write_package_at_bound(path);
        if (!QTest::currentTestFailed()) package_at_bound_ = path;
    }
    return package_at_bound_;
}

void TestBackupDialog::checks_at_the_member_bound_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("verify") << "verify";
    QTest::newRow("restore plan") << "restore";
}

// A package of as many members as the reader takes, checked in the dialog as the user does it:
// the archive is opened by one reader for its listing and one for its hashes, whatever the
// number of threads (each reader holds the whole directory); the check takes less than 450 MB
// over what the process held before; the memory it took is given back when it ends. Closed
// during a check, while the ZIP library is still opening the archive (which cannot be stopped), the dialog closes at
// once, and the check left behind gives its memory back as well.
void TestBackupDialog::checks_at_the_member_bound() {
    QFETCH(QString, action);
    BackupFixture fx;
    const QString folder = fx.temp.file("packages");
    QVERIFY(QDir().mkpath(folder));
    const QString package = QDir(folder).filePath("at-bound.qimubackup");
    const QString written = package_at_bound();
    QVERIFY(!written.isEmpty());
    // Another name for the same file: the dialog lists the folder it is in.
    QVERIFY(::link(QFile::encodeName(written).constData(), QFile::encodeName(package).constData()) == 0);
    // The plan is asked for through 从完整资料库导入, from a folder the dialog does not list.
    BackupPackageService service(fx.data_root, "1.9.0", action == "verify" ? folder : fx.temp.file("empty"));
    service.threads = 8;
    std::mutex mutex;
    int opened = 0;
    ZipReader::set_open_hook([&](const QString& path) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (path == package) ++opened;
    });
    auto unhook = qScopeGuard([] { ZipReader::set_open_hook({}); });
    const auto opened_now = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(opened, 0);
    };
    Answers answers;
    answers.open_file = package;
    QWidget window;
    window.show();
    BackupRestoreDialog dialog(&service, {}, &window, answers.hooks());
    dialog.open();
    wait_idle(dialog, LARGE_WORK_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(backup_listing::running(), 0, LARGE_WORK_WAIT_MS);
    const auto start = [&] {
        if (action == "verify") {
            QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
            dialog.backup_list->topLevelItem(0)->setSelected(true);
            dialog.verify_button->click();
        } else {
            dialog.import_button->click();
        }
    };
    opened_now();

    const qint64 before = resident_bytes();
    const bool measured = reset_peak_memory();
    start();
    wait_idle(dialog, LARGE_WORK_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(backup_listing::running(), 0, LARGE_WORK_WAIT_MS);
    if (action == "verify") {
        QCOMPARE(answers.shown.size(), 1);
        QCOMPARE(answers.shown[0].title, QStringLiteral("完整性验证通过"));
    } else {
        // The plan was made and declined.
        QCOMPARE(answers.asked.size(), 1);
        QCOMPARE(answers.asked[0].title, QStringLiteral("恢复完整资料库"));
    }
    // The plan reads the listing, then checks every member.
    QCOMPARE(opened_now(), action == "verify" ? 1 : 2);
    if (measured) {
        // What the check itself takes, over what the test process already held: the package was
        // just written by eight threads, whose arenas the allocator keeps for a while, so the
        // level before varies by some tens of megabytes with the machine's load.
        const qint64 peak = peak_memory_bytes();
        QVERIFY2(peak - before < (450LL << 20),
                 qPrintable(QStringLiteral("%1 MB at most, %2 MB before").arg(peak >> 20).arg(before >> 20)));
    }
    const qint64 after = resident_bytes();
    QVERIFY2(before > 0 && after - before < (64LL << 20),
             qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));

    // Closed while the archive is opened: at once, with the check left behind.
    answers.shown.clear();
    answers.asked.clear();
    start();
    QVERIFY(dialog.busy());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.busy());
    QTRY_COMPARE_WITH_TIMEOUT(backup_listing::running(), 0, LARGE_WORK_WAIT_MS);
    QCoreApplication::processEvents();
    QVERIFY(answers.shown.isEmpty() && answers.asked.isEmpty());
    const qint64 left = resident_bytes();
    QVERIFY2(left - before < (64LL << 20), qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(left)));
}

// A package's long name is shortened in its column, never through a mark, so that every column
// stays on the screen; the tooltip shows it whole.
void TestBackupDialog::long_package_name_is_shortened() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, "1.9.0");
    const QString name = QString(30, QChar(0x957F)) + QStringLiteral("\u2067") + QString(30, QChar(0x540D)) +
                         QStringLiteral("\u2067") + QString(40, u'x') + BACKUP_SUFFIX;
    QDir().mkpath(service.backup_root);
    write_file(QDir(service.backup_root).filePath(name), "not a package");
    Answers answers;
    BackupRestoreDialog dialog(&service, {}, nullptr, answers.hooks());
    wait_idle(dialog);
    QCOMPARE(dialog.backup_list->topLevelItemCount(), 1);
    const QTreeWidgetItem* row = dialog.backup_list->topLevelItem(0);
    const QString shown = row->text(0);
    QVERIFY2(shown.contains(QStringLiteral("…")), qPrintable(shown));
    QVERIFY2(dialog.backup_list->fontMetrics().horizontalAdvance(shown) <= 320, qPrintable(shown));
    // Every mark left is whole.
    QCOMPARE(shown.count(QStringLiteral("[U+")), shown.count(QStringLiteral("[U+2067]")));
    QVERIFY(!shown.contains(QChar(0x2067)));
    QVERIFY2(row->toolTip(0).startsWith(visible_text(name)), qPrintable(row->toolTip(0)));
    QVERIFY(dialog.backup_list->header()->sectionSize(0) < dialog.width() / 2);
}

QTEST_MAIN(TestBackupDialog)
#include "tst_backup_dialog.moc"
