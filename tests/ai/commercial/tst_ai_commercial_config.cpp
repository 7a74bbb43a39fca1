/*
 * Exercises the commercial client's settings and its two credential stores without touching the
 * real environment or a real keyring. Settings are read from an EnvironmentMap built in the test,
 * and the keychain store gets its backend from a factory lambda that hands back an in-memory one.
 * Slots ending in _data fill a table, and Qt Test runs the slot of the same name once per row.
 * Refusals are mostly checked by exact message text, so rewording a message in the client means
 * changing it here too.
 */
#include <QTest>

#include <thread>

#include "ai/services/commercial_client/config.h"
#include "ai/services/commercial_client/secure_store.h"
#include "platform/platform.h"

using namespace qimu;

class TestCommercialConfig : public QObject {
    Q_OBJECT

private slots:
    void defaults_without_variables() {
        // With no variables at all, the client points at a plain-http loopback server. That
        // address passes because the HTTPS and localhost rules below bind staging and production,
        // not development.
        const auto config = CommercialClientConfig::from_environment(EnvironmentMap{});
        QCOMPARE(config.environment(), CommercialEnvironment::Development);
        QCOMPARE(config.server_base_url(), QStringLiteral("http://127.0.0.1:8787"));
        QCOMPARE(config.request_timeout_seconds(), 10.0);
        QCOMPARE(config.browser_timeout_seconds(), 600.0);
    }

    void mode_switch_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("on");
        QTest::newRow("exact") << "cloud_commercial" << true;
        // The value is trimmed, newline included, and compared without regard to case.
        QTest::newRow("capitals and blanks") << "  CLOUD_Commercial \n" << true;
        // A leading part of the expected word is not enough to turn the mode on.
        QTest::newRow("other") << "cloud" << false;
        QTest::newRow("empty") << "" << false;
    }
    void mode_switch() {
        QFETCH(QString, value);
        QFETCH(bool, on);
        QCOMPARE(commercial_mode_enabled(EnvironmentMap{{QStringLiteral("QIMU_COMMERCIAL_MODE"), value}}), on);
        // A missing variable is a separate case from the "empty" row, where the variable is
        // present but blank. It does not depend on the row, so it simply repeats.
        QVERIFY(!commercial_mode_enabled(EnvironmentMap{}));
    }

    // An empty error column means the address is accepted and stored as `stored`.
    void address_rules_data() {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("stored");
        // These are complete messages, compared for equality in address_rules(). They also pin
        // which rule answers first when an address breaks more than one.
        const QString https = QStringLiteral("staging and production commercial server URLs must use HTTPS");
        const QString local = QStringLiteral("staging and production commercial server URLs cannot use localhost");
        const QString staging_host = QStringLiteral("production commercial server URL cannot use a staging host");
        const QString invalid = QStringLiteral("commercial server URL is invalid");
        const QString creds = QStringLiteral("commercial server URL cannot contain credentials");
        const QString query = QStringLiteral("commercial server URL cannot contain query or fragment");
        const QString unknown = QStringLiteral("unknown commercial environment");
        // The environment name is trimmed and lower-cased before it is looked up.
        QTest::newRow("production capitals") << " PRODUCTION "
                                             << "https://api.qimu.example"
                                             << ""
                                             << "https://api.qimu.example";
        // Abbreviations are refused rather than mapped to the nearest name. The address in this
        // row is a good one, so the error can come from the name alone.
        QTest::newRow("prod refused") << "prod"
                                      << "https://api.qimu.example" << unknown << "";
        // An empty address does not fall back to the loopback default in production; it fails the
        // HTTPS rule.
        QTest::newRow("production empty") << "production"
                                          << "" << https << "";
        QTest::newRow("trailing slashes") << "production"
                                          << " https://api.qimu.example/v1/// "
                                          << ""
                                          << "https://api.qimu.example/v1";
        QTest::newRow("staging http") << "staging"
                                      << "http://api.qimu.example" << https << "";
        // The scheme is right here but the host is missing, and staging reports that with the
        // HTTPS message. In development a missing host gives the "invalid" message instead.
        QTest::newRow("staging no host") << "staging"
                                         << "https:///path" << https << "";
        QTest::newRow("staging 127.x") << "staging"
                                       << "https://127.8.9.10" << local << "";
        // The IPv6 loopback is recognised inside its brackets and with a port behind it.
        QTest::newRow("staging ::1") << "staging"
                                     << "https://[::1]:8443" << local << "";
        QTest::newRow("staging localhost") << "staging"
                                           << "https://LocalHost" << local << "";
        // Names under .localhost count as local. The dot matters: "notlocalhost" below ends in the
        // same letters and is accepted.
        QTest::newRow("staging .localhost") << "staging"
                                            << "https://api.localhost" << local << "";
        QTest::newRow("staging 128.0.0.1") << "staging"
                                           << "https://128.0.0.1"
                                           << ""
                                           << "https://128.0.0.1";
        QTest::newRow("staging notlocalhost") << "staging"
                                              << "https://notlocalhost"
                                              << ""
                                              << "https://notlocalhost";
        // Production refuses hosts marked as staging, whether the mark ends a label
        // ("api-staging") or sits in the middle of one ("eu-stg-1").
        QTest::newRow("production staging host") << "production"
                                                 << "https://api-staging.qimu.example" << staging_host << "";
        QTest::newRow("production -stg-") << "production"
                                          << "https://eu-stg-1.qimu.example" << staging_host << "";
        // The suffix comes from the function under test's own library, so this row follows a
        // change of suffix without being edited.
        QTest::newRow("production platform suffix")
            << "production" << QStringLiteral("https://app") + commercial_staging_host_suffix() << staging_host << "";
        // The same two marked hosts are fine in staging, which shows that the host rule belongs to
        // production.
        QTest::newRow("staging staging host") << "staging"
                                              << "https://api-staging.qimu.example"
                                              << ""
                                              << "https://api-staging.qimu.example";
        QTest::newRow("staging -stg-") << "staging"
                                       << "https://eu-stg-1.qimu.example"
                                       << ""
                                       << "https://eu-stg-1.qimu.example";
        // Development allows both http and localhost. The slash after the port is still removed,
        // so "8787/" is stored as "8787".
        QTest::newRow("development localhost http") << "development"
                                                    << "http://localhost:8787/"
                                                    << ""
                                                    << "http://localhost:8787";
        QTest::newRow("test https") << "test"
                                    << "https://127.0.0.1:9"
                                    << ""
                                    << "https://127.0.0.1:9";
        QTest::newRow("development ftp") << "development"
                                         << "ftp://127.0.0.1" << invalid << "";
        QTest::newRow("development no host") << "development"
                                             << "http://" << invalid << "";
        // A bare host and port is not completed with a default scheme.
        QTest::newRow("development no scheme") << "development"
                                               << "127.0.0.1:8787" << invalid << "";
        // A user name without a password already counts as credentials, and the rule holds in
        // development as well as in production.
        QTest::newRow("user dev") << "development"
                                  << "http://user@127.0.0.1" << creds << "";
        QTest::newRow("password prod") << "production"
                                       << "https://u:p@api.qimu.example" << creds << "";
        QTest::newRow("query test") << "test"
                                    << "http://127.0.0.1/?a=1" << query << "";
        QTest::newRow("fragment staging") << "staging"
                                          << "https://api.qimu.example#x" << query << "";
        // A query needs no value to be refused; "?x" is enough.
        QTest::newRow("query production") << "production"
                                          << "https://api.qimu.example?x" << query << "";
    }
    void address_rules() {
        QFETCH(QString, environment);
        QFETCH(QString, url);
        QFETCH(QString, error);
        QFETCH(QString, stored);
        const EnvironmentMap env{{QStringLiteral("QIMU_COMMERCIAL_ENV"), environment},
                                 {QStringLiteral("QIMU_COMMERCIAL_SERVER_URL"), url}};
        try {
            const auto config = CommercialClientConfig::from_environment(env);
            // Reaching this line means the address was accepted, so a row that expects an error
            // fails here and prints the message it was waiting for.
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("accepted, expected: ") + error));
            QCOMPARE(config.server_base_url(), stored);
        } catch (const CommercialConfigError& e) {
            // This also catches a row that should have been accepted: its error column is empty
            // and cannot equal the text of a refusal.
            QCOMPARE(e.message(), error);
        }
    }

    void production_without_address_is_refused() {
        // The address variable is absent here, whereas the "production empty" row sets it to an
        // empty string. Neither may end up at the development default.
        const EnvironmentMap env{{QStringLiteral("QIMU_COMMERCIAL_ENV"), QStringLiteral("production")}};
        QVERIFY_THROWS_EXCEPTION(CommercialConfigError, CommercialClientConfig::from_environment(env));
    }

    void timeouts_data() {
        QTest::addColumn<double>("request");
        QTest::addColumn<double>("browser");
        QTest::addColumn<bool>("ok");
        // The limit is strictly above zero: 0.001 passes and 0.0 does not. The refused rows keep
        // the other timeout valid, so each argument is shown to be checked by itself.
        QTest::newRow("small positive") << 0.001 << 0.001 << true;
        QTest::newRow("request 0") << 0.0 << 600.0 << false;
        QTest::newRow("browser negative") << 10.0 << -1.0 << false;
        // Comparisons with NaN are false, so a test written as "value <= 0" would let it through.
        // The row keeps the check in a form that refuses it.
        QTest::newRow("nan") << std::nan("") << 600.0 << false;
    }
    void timeouts() {
        QFETCH(double, request);
        QFETCH(double, browser);
        QFETCH(bool, ok);
        try {
            // Calls the constructor directly, so the numbers reach the check without being parsed
            // from variables.
            CommercialClientConfig config(QStringLiteral("test"), QStringLiteral("http://127.0.0.1:1"), request,
                                          browser);
            QVERIFY(ok);
        } catch (const CommercialConfigError& e) {
            QVERIFY(!ok);
            QCOMPARE(e.message(), QStringLiteral("commercial timeouts must be positive"));
        }
    }

    void secret_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("refresh token") << "account-refresh-token-v1" << true;
        // Eighty characters is the longest accepted name; the next row is one over.
        QTest::newRow("80") << QString(80, u'a') << true;
        QTest::newRow("81") << QString(81, u'a') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << "   " << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("colon") << "a:b" << false;
        // Letters are not limited to ASCII, and digits, underscore and dot are allowed beside
        // them. Slash and colon are not.
        QTest::newRow("other script") << "令牌_1.x" << true;
        QTest::newRow("padded") << "  name  " << true;
    }
    void secret_names() {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_secret_name(name), valid);

        auto backing = std::make_shared<platform::MemorySecretStore>();
        // The factory ignores the target and returns one shared backend, which lets the test
        // inspect writes afterwards. The prefix is given with a trailing colon, and the store
        // drops it.
        KeychainSecureCredentialStore store(QStringLiteral("P:"), [backing](const QString&) { return backing; });
        QCOMPARE(store.target_prefix(), QStringLiteral("P"));
        if (valid) {
            store.set_secret(name, QStringLiteral("v"));
            QCOMPARE(store.get_secret(name), std::optional<QString>(QStringLiteral("v")));
            // Deleting reports whether there was something to delete, hence true the first time
            // and false the second.
            QVERIFY(store.delete_secret(name));
            QVERIFY(!store.delete_secret(name));
            return;
        }
        // QFAIL inside this lambda marks the test as failed but returns from the lambda alone, so
        // the remaining expectations still run.
        const auto expect = [](auto&& call, const char* message) {
            try {
                call();
                QFAIL("accepted an invalid name");
            } catch (const SecureStoreUnavailableError& e) {
                QCOMPARE(e.message(), QString::fromLatin1(message));
            }
        };
        // A bad name surfaces as the same exception type as a broken keyring. The message tells
        // which operation was asked for, not that the name was at fault.
        expect([&] { store.get_secret(name); }, "secure credential read failed");
        expect([&] { store.set_secret(name, QStringLiteral("v")); }, "secure credential write failed");
        expect([&] { store.delete_secret(name); }, "secure credential delete failed");
        // No write reached the backend, so the name is checked before anything is stored.
        QCOMPARE(backing->write_count(), 0);

        // The in-memory store does not apply the name rule: it takes the very names the keychain
        // store has just refused.
        MemorySecureCredentialStore memory;
        memory.set_secret(name, QStringLiteral("v"));
        QCOMPARE(memory.get_secret(name), std::optional<QString>(QStringLiteral("v")));
    }

    void keychain_target_and_values() {
        QStringList targets;
        auto backing = std::make_shared<platform::MemorySecretStore>();
        // Records the target of each request, so the composed name can be checked below, and again
        // serves one backend for all of them.
        KeychainSecureCredentialStore store(DEFAULT_COMMERCIAL_TARGET_PREFIX, [&](const QString& target) {
            targets << target;
            return backing;
        });
        store.set_secret(QStringLiteral("account-refresh-token-v1"), QStringLiteral("令牌"));
        QCOMPARE(targets.last(), QStringLiteral("QiMu:AIOrvane:Commercial:account-refresh-token-v1"));
        QCOMPARE(store.get_secret(QStringLiteral("account-refresh-token-v1")).value(), QStringLiteral("令牌"));

        // The explicit length of 3 keeps the NUL inside the string; without it the conversion
        // would stop after "a". Empty values and values with a NUL are refused.
        for (const QString& bad : {QString(), QString::fromUtf16(u"a\0b", 3)}) {
            QVERIFY_THROWS_EXCEPTION(SecretValueError, store.set_secret(QStringLiteral("x"), bad));
        }
        // Unlike the name rule, the ban on empty values holds for the in-memory store too.
        QVERIFY_THROWS_EXCEPTION(SecretValueError, MemorySecureCredentialStore().set_secret(QStringLiteral("x"), {}));
        // Over the keyring's size limit, counted in UTF-8 bytes.
        store.set_secret(QStringLiteral("big"), QString(5120, u'a'));
        // 1707 characters of three bytes each make 5121 bytes, one over the 5120 that were just
        // accepted. A limit counted in characters would let this through.
        QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailableError,
                                 store.set_secret(QStringLiteral("big"), QString(1707, u'令')));

        // The byte 0xFF cannot occur in UTF-8, so the read must fail instead of returning
        // replacement characters. The name "x" finds these bytes because the factory returns this
        // backend for any target.
        backing->write(QStringLiteral("Gemini API"), QByteArray("\xff\xfe", 2));
        QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailableError, store.get_secret(QStringLiteral("x")));

        backing->set_failing(true, true, true);
        QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailableError, store.get_secret(QStringLiteral("x")));
        // A failing delete throws; returning false would claim that nothing was stored.
        QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailableError, store.delete_secret(QStringLiteral("x")));
    }

    void keychain_unreachable_fails_at_once() {
        auto backing = std::make_shared<platform::MemorySecretStore>();
        backing->set_available(false);
        try {
            // The exception leaves the constructor, so a caller learns about the missing service
            // before it has a store to use.
            KeychainSecureCredentialStore store(DEFAULT_COMMERCIAL_TARGET_PREFIX,
                                                [&](const QString&) { return backing; });
            QFAIL("built without a secret service");
        } catch (const SecureStoreUnavailableError& e) {
            QCOMPARE(e.message(), QStringLiteral("operating-system secure storage is unavailable"));
        }
    }

    void memory_store_concurrent_use() {
        MemorySecureCredentialStore store;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Eight threads share the store. Each has a key of its own, where it must read back
            // exactly what it wrote, and all fight over "shared", where any thread's number from 0
            // to 7 is right.
            threads.emplace_back([&store, t] {
                const QString own = QStringLiteral("k%1").arg(t);
                for (int i = 0; i < 500; ++i) {
                    store.set_secret(own, QString::number(i + 1));
                    store.set_secret(QStringLiteral("shared"), QString::number(t));
                    const auto shared = store.get_secret(QStringLiteral("shared"));
                    // QVERIFY would just return from this lambda, so a mismatch ends the process
                    // at once instead.
                    if (!shared || shared->toInt() < 0 || shared->toInt() > 7) std::abort();
                    // The value changes with each round, so a stale one from the round before is
                    // noticed. An empty optional also compares unequal, which catches a lost
                    // write.
                    if (store.get_secret(own) != QString::number(i + 1)) std::abort();
                    store.delete_secret(own);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // The shared key is never deleted, while each private key is removed as the last step of
        // its round.
        QVERIFY(store.get_secret(QStringLiteral("shared")).has_value());
        QVERIFY(!store.get_secret(QStringLiteral("k0")).has_value());
    }
};

// Nothing here needs widgets, so the test runs on a plain QCoreApplication without a display.
QTEST_GUILESS_MAIN(TestCommercialConfig)
#include "tst_ai_commercial_config.moc"
