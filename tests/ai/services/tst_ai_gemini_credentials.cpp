/*
 * Exercises how a Gemini API key is resolved, saved, masked and cleared, first through the
 * credential store and then through the dialog built on it. The cases up to the dialog run against
 * an in-memory secret store whose availability and failures are switched by hand, with the
 * environment passed in as a hash. A key stored in the keyring takes precedence over the
 * environment variable, and statuses show a mask in place of the key. The last test uses the real
 * system backend with HOME and the session bus redirected, and puts the process environment back
 * at its end.
 */
#include <functional>

#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The stores made from one fixture share its backend and memory store, so a fault switched on
// through secrets also reaches a store or dialog that already exists.
struct Fixture {
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<SystemCredentialBackend> backend =
        std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);

    // A null value leaves the variable out of the hash, while a blank one such as "   " is
    // inserted. The two cases stay distinct because isNull() is tested and not isEmpty().
    GeminiCredentialStore store(const QString& environment_value = {}) const {
        QHash<QString, QString> environ;
        if (!environment_value.isNull()) environ.insert(ENVIRONMENT_VARIABLE, environment_value);
        return GeminiCredentialStore(backend, environ);
    }
    // Writes past save_key() and its checks, which lets a row plant bytes that no save would
    // accept. The name must be the one the backend looks up, otherwise the "keyring wins" row
    // would find nothing.
    void put(const QByteArray& bytes) const { secrets->write(QStringLiteral("Gemini API"), bytes); }
};

// Turns success into a text too, so one comparison covers rows that expect an error and rows that
// expect none. Exceptions other than Error pass through and fail the test.
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Flattens a status into one line, such as "configured|environment|env******45|available", so a
// failed comparison shows all four parts at once. A missing mask becomes "-".
QString describe(const GeminiCredentialStatus& status) {
    return QStringLiteral("%1|%2|%3|%4")
        .arg(status.configured ? "configured" : "not configured", credential_source_text(status.source),
             status.masked_key.value_or(QStringLiteral("-")),
             status.credential_manager_available ? "available" : "unavailable");
}

}  // namespace

// Qt Test pairs slots by name: the rows built in resolution_data() feed resolution(), which runs
// once for each row. Renaming one of a pair without the other leaves the test without its data.
class TestAiGeminiCredentials : public QObject {
    Q_OBJECT

private slots:
    void resolution_data();
    void resolution();
    void saving_data();
    void saving();
    void clearing();
    void masks_data();
    void masks();
    void dialog_save_and_clear();
    void dialog_environment_and_failures();
    void keychain_without_a_session_bus();
};

void TestAiGeminiCredentials::resolution_data() {
    QTest::addColumn<QByteArray>("stored");    // empty: nothing stored
    QTest::addColumn<QString>("environment");  // null: variable not set
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << QByteArray() << QString() << true << QString() << "not configured|none|-|available"
                             << "未配置";
    // The 13 characters left after trimming are masked as the first three, six stars and the last
    // two: env******45.
    QTest::newRow("environment, trimmed") << QByteArray() << "  env-key-12345 \t" << true << "env-key-12345"
                                          << "configured|environment|env******45|available"
                                          << "来自环境变量";
    QTest::newRow("keyring wins") << QByteArray("stored-key-999") << "env-key-12345" << true << "stored-key-999"
                                  << "configured|credential_manager|sto******99|available"
                                  << "已配置";
    QTest::newRow("blank environment") << QByteArray() << "   " << true << QString()
                                       << "not configured|none|-|available"
                                       << "未配置";
    // The stored key exists here but can't be reached, so the environment has to step in, and the
    // status still reports the keyring as unavailable.
    QTest::newRow("no keyring, environment")
        << QByteArray("stored-key-999") << "env-key-12345" << false << "env-key-12345"
        << "configured|environment|env******45|unavailable"
        << "来自环境变量";
    // Neither 0xFF nor 0xFE can occur in UTF-8, so the bytes can't be decoded. The expected status
    // treats an undecodable entry like an unreachable keyring, although the store itself is
    // available.
    QTest::newRow("stored bytes not utf-8")
        << QByteArray("\xff\xfe") << QString() << true << QString() << "not configured|none|-|unavailable"
        << "未配置";
}

void TestAiGeminiCredentials::resolution() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, environment);
    QFETCH(bool, available);
    QFETCH(QString, key);
    QFETCH(QString, status);
    QFETCH(QString, text);
    Fixture fixture;
    // Planting the key comes before the availability switch, so the row without a keyring really
    // has a key to hide.
    if (!stored.isEmpty()) fixture.put(stored);
    fixture.secrets->set_available(available);
    const GeminiCredentialStore store = fixture.store(environment);
    QCOMPARE(store.read_key().value_or(QString()), key);
    QCOMPARE(describe(store.get_status()), status);
    QCOMPARE(store.get_status().status_text(), text);
}

void TestAiGeminiCredentials::saving_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("write_fails");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("stored");
    // Counts attempts, not successes: a write that fails still counts as 1, while input refused by
    // the checks, or an unavailable keyring, leaves 0.
    QTest::addColumn<int>("writes");
    QTest::newRow("trimmed") << "  abc-key-123  " << true << false << "<no error>" << QByteArray("abc-key-123") << 1;
    QTest::newRow("blank") << "  \n " << true << false << "The Gemini API key cannot be empty." << QByteArray() << 0;
    // The NUL is added as a QChar because a plain string literal would be cut off at that point.
    QTest::newRow("nul") << QStringLiteral("ab") + QChar(u'\0') + "cd" << true << false
                         << "The Gemini API key contains invalid characters." << QByteArray() << 0;
    QTest::newRow("lone surrogate") << QStringLiteral("ab") + QChar(0xD800) + "cd" << true << false
                                    << "The Gemini API key contains invalid characters." << QByteArray() << 0;
    QTest::newRow("5121 bytes") << QString(5121, u'k') << true << false << "The Gemini API key is too long."
                                << QByteArray() << 0;
    // The limit applies to UTF-8 bytes, not characters: 2561 characters of two bytes each make
    // 5122, which is over 5120 although the character count is far below it.
    QTest::newRow("5122 bytes of two-byte characters")
        << QString(2561, u'é') << true << false << "The Gemini API key is too long." << QByteArray() << 0;
    // The largest key accepted; together with the 5121 row it pins the limit to the exact byte.
    QTest::newRow("5120 bytes") << QString(5120, u'k') << true << false << "<no error>" << QByteArray(5120, 'k') << 1;
    QTest::newRow("keyring unavailable") << "abc-key-123" << false << false
                                         << "Unable to save the Gemini API key securely." << QByteArray() << 0;
    QTest::newRow("keyring write fails") << "abc-key-123" << true << true
                                         << "Unable to save the Gemini API key securely." << QByteArray() << 1;
}

void TestAiGeminiCredentials::saving() {
    QFETCH(QString, input);
    QFETCH(bool, available);
    QFETCH(bool, write_fails);
    QFETCH(QString, error);
    QFETCH(QByteArray, stored);
    QFETCH(int, writes);
    Fixture fixture;
    fixture.secrets->set_available(available);
    // The second flag makes writes fail and the third makes clearing fail, as clearing() shows.
    fixture.secrets->set_failing(false, write_fails, false);
    GeminiCredentialStore store = fixture.store();
    const QString message = error_of([&] { store.save_key(input); });
    QCOMPARE(message, error);
    // An error text must not repeat the typed key. Blank input is exempt because every string
    // contains the empty string.
    QVERIFY(!message.contains(input.trimmed()) || input.trimmed().isEmpty());
    QCOMPARE(fixture.secrets->write_count(), writes);
    // The faults are lifted so that the read below reports what is really stored and doesn't fail
    // for the same reason as the save.
    fixture.secrets->set_available(true);
    fixture.secrets->set_failing(false, false, false);
    QCOMPARE(fixture.secrets->read(QStringLiteral("Gemini API")).value_or(QByteArray()), stored);
}

void TestAiGeminiCredentials::clearing() {
    Fixture fixture;
    GeminiCredentialStore store = fixture.store(QStringLiteral("env-key-12345"));
    store.save_key(QStringLiteral("stored-key-999"));
    QVERIFY(store.clear_key());
    // Clearing twice is no error: the first call returns true for a removed key, the second false
    // because nothing is left.
    QVERIFY(!store.clear_key());
    // The environment is never touched: its key still resolves.
    QCOMPARE(store.get_status().status_text(), QStringLiteral("来自环境变量"));
    // The store is already empty here, and the failure must still surface as an error instead of
    // the quiet false of the call above.
    fixture.secrets->set_failing(false, false, true);
    QCOMPARE(error_of([&] { store.clear_key(); }), QStringLiteral("Unable to clear the Gemini API key securely."));
    // Lifted first, so the next error can come from the missing keyring alone.
    fixture.secrets->set_failing(false, false, false);
    fixture.secrets->set_available(false);
    QCOMPARE(error_of([&] { store.clear_key(); }), QStringLiteral("Unable to clear the Gemini API key securely."));
}

void TestAiGeminiCredentials::masks_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("mask");
    QTest::newRow("empty") << ""
                           << "-";
    QTest::newRow("one") << "a"
                         << "*";
    // Up to five characters a key is starred completely, one star for each. From six on, the
    // number of stars is fixed at six, so the mask doesn't tell the key's length.
    QTest::newRow("five") << "abcde"
                          << "*****";
    QTest::newRow("six") << "abcdef"
                         << "abc******ef";
    QTest::newRow("long") << "AIzaSyD-0123456789abcdefghijklmnop"
                          << "AIz******op";
    // Each of these characters takes two UTF-16 units in a QString, so cutting after three units
    // would split the second one in half.
    QTest::newRow("characters, not bytes") << "😀😀😀😀😀😀"
                                           << "😀😀😀******😀😀";
}

void TestAiGeminiCredentials::masks() {
    QFETCH(QString, key);
    QFETCH(QString, mask);
    QCOMPARE(mask_api_key(key).value_or(QStringLiteral("-")), mask);
    // An absent key yields an absent mask, not an empty text. The "empty" row expects the same for
    // an empty key, shown there as "-".
    QVERIFY(!mask_api_key(std::nullopt));
}

void TestAiGeminiCredentials::dialog_save_and_clear() {
    Fixture fixture;
    GeminiCredentialStore store = fixture.store();
    GeminiCredentialDialog dialog(store);
    QSignalSpy changed(&dialog, &GeminiCredentialDialog::credential_changed);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Gemini API Key 配置"));
    QCOMPARE(dialog.key_edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("未配置"));

    // Saving with an empty field is refused. The label then carries two lines, the outcome of the
    // click and below it the current status, and no change is signalled.
    dialog.save_button()->click();
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("保存失败：无法安全写入 Key\n未配置"));
    QCOMPARE(changed.count(), 0);

    dialog.key_edit()->setText(QStringLiteral("  abcdef-secret-xy "));
    dialog.save_button()->click();
    // The field is emptied after a save, so the key doesn't stay in the widget. The mask below
    // starts with abc, which shows that the padding was trimmed first.
    QVERIFY(dialog.key_edit()->text().isEmpty());
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Key 已安全保存\n已配置（abc******xy）"));
    QCOMPARE(changed.count(), 1);

    // A new dialog on the same store shows the mask, never the key.
    GeminiCredentialDialog reopened(store);
    QVERIFY(reopened.key_edit()->text().isEmpty());
    QCOMPARE(reopened.status_label()->text(), QStringLiteral("已配置（abc******xy）"));

    dialog.clear_button()->click();
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("本机 Key 已清除\n未配置"));
    // A clear that finds nothing is still a completed action and emits the signal, which brings
    // the count to three: one save and two clears.
    dialog.clear_button()->click();
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("本机没有可清除的 Key\n未配置"));
    QCOMPARE(changed.count(), 3);
}

void TestAiGeminiCredentials::dialog_environment_and_failures() {
    Fixture fixture;
    GeminiCredentialStore from_environment = fixture.store(QStringLiteral("env-key-12345"));
    GeminiCredentialDialog dialog(from_environment);
    QSignalSpy changed(&dialog, &GeminiCredentialDialog::credential_changed);
    dialog.clear_button()->click();
    // The dialog clears the keyring entry alone, so the key from the environment stays in the
    // status line.
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("本机没有可清除的 Key\n来自环境变量（env******45）"));
    QCOMPARE(changed.count(), 1);

    fixture.secrets->set_failing(false, false, true);
    dialog.key_edit()->setText(QStringLiteral("typed"));
    dialog.clear_button()->click();
    QCOMPARE(dialog.status_label()->text(),
             QStringLiteral("清除失败：无法访问系统密钥环\n来自环境变量（env******45）"));
    // A failed clear keeps what the user has typed and emits nothing, so the count stays at one.
    QCOMPARE(dialog.key_edit()->text(), QStringLiteral("typed"));
    QCOMPARE(changed.count(), 1);

    // Switched off before the dialog is built, so the suffix about the keyring has to appear in
    // its very first status.
    fixture.secrets->set_available(false);
    GeminiCredentialDialog unavailable(from_environment);
    QCOMPARE(unavailable.status_label()->text(), QStringLiteral("来自环境变量（env******45）；系统密钥环当前不可用"));
    unavailable.key_edit()->setText(QStringLiteral("abc-key-123"));
    unavailable.save_button()->click();
    QCOMPARE(unavailable.status_label()->text(),
             QStringLiteral("保存失败：无法安全写入 Key\n来自环境变量（env******45）；系统密钥环当前不可用"));
    // A failed save empties the field as well, unlike the failed clear above.
    QVERIFY(unavailable.key_edit()->text().isEmpty());
}

// Runs the real backend where no secret service can be reached. It must report that, fall back to
// the environment hash, refuse to save, and leave no file behind as a substitute for the keyring.
void TestAiGeminiCredentials::keychain_without_a_session_bus() {
    QTemporaryDir home;
    // qgetenv() returns an empty array for an unset variable, which is how the restoring code
    // below tells what to remove and what to set again.
    const QByteArray old_home = qgetenv("HOME"), old_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                     old_runtime = qgetenv("XDG_RUNTIME_DIR");
    // All three are changed before the backend is built, since it may look for the bus from then
    // on. The runtime directory moves too, because a bus socket can be found there without the
    // address variable.
    qimu::test::put_environment("HOME", home.path().toUtf8());
    qimu::test::remove_environment("DBUS_SESSION_BUS_ADDRESS");
    qimu::test::put_environment("XDG_RUNTIME_DIR", home.path().toUtf8());

    auto backend = std::make_shared<SystemCredentialBackend>();
    QVERIFY(!backend->available());
    QCOMPARE(error_of([&] { backend->read(); }), QStringLiteral("The system secret service is unavailable."));
    GeminiCredentialStore store(backend, QHash<QString, QString>{{ENVIRONMENT_VARIABLE, "env-key-12345"}});
    QCOMPARE(describe(store.get_status()), QStringLiteral("configured|environment|env******45|unavailable"));
    QCOMPARE(error_of([&] { store.save_key(QStringLiteral("abc-key-123")); }),
             QStringLiteral("Unable to save the Gemini API key securely."));
    // Hidden entries are included because Linux programs usually keep their data in dot
    // directories such as .config, which a plain listing would skip.
    QDirIterator files(home.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    QVERIFY2(!files.hasNext(), "nothing may be written under HOME");

    qimu::test::put_environment("HOME", old_home);
    // This variable was removed above, so an empty old value needs no action. XDG_RUNTIME_DIR was
    // overwritten and has to be removed if it was unset before.
    if (!old_bus.isEmpty()) qimu::test::put_environment("DBUS_SESSION_BUS_ADDRESS", old_bus);
    if (old_runtime.isEmpty()) {
        qimu::test::remove_environment("XDG_RUNTIME_DIR");
    } else {
        qimu::test::put_environment("XDG_RUNTIME_DIR", old_runtime);
    }
}

// The dialogs are widgets, so the test needs the QApplication that this macro creates when Qt
// Widgets is in use.
QTEST_MAIN(TestAiGeminiCredentials)
#include "tst_ai_gemini_credentials.moc"
