#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "core/json.h"
#include "core/settings_store.h"

namespace qimu {

// The small user-interface settings of the program, every value a text, kept in one JSON file
// that is rewritten whole and atomically on every change.
class UiPreferences : public SettingsStore {
public:
    // The known keys with their defaults, in file order. Only these are loaded back.
    static const QList<QPair<QString, QString>>& DEFAULTS();

    // Loads `path` (default: `ui_settings_path()`); an unreadable file leaves the defaults, is
    // logged, and is copied aside before the first write replaces it.
    explicit UiPreferences(const QString& path = QString());

    const QString& path() const { return path_; }
    // Every key with its text, in order: the defaults' order, then keys set during the run.
    QList<QPair<QString, QString>> values() const;
    QSet<QString>& invalid_keys() { return invalid_keys_; }
    const QSet<QString>& invalid_keys() const { return invalid_keys_; }

    QString get(const QString& key, const QString& fallback = QString()) const override;
    bool contains(const QString& key) const { return values_.contains(key); }

    // Stores the value's text and rewrites the file; a failed write throws and leaves the old
    // file intact (the value in memory is already changed).
    void set(const QString& key, const QString& value) override;
    void set(const QString& key, const char* value) { set(key, QString::fromUtf8(value)); }
    void set(const QString& key, bool value);
    void set(const QString& key, int value);
    void set(const QString& key, qint64 value);
    void set(const QString& key, double value);

    QList<Json> get_json_list(const QString& key) const;
    void set_json_list(const QString& key, const QList<Json>& list);

    // Once the data folder was replaced under the running program (a restore, an overwrite
    // import), its file belongs to the new library: later changes stay in memory only.
    void detach_from_file() { detached_ = true; }
    bool detached_from_file() const { return detached_; }
    // While the data folder is being swapped, changes stay in memory; released, what changed
    // meanwhile is written at once (and a failed write throws, as `set` does).
    void hold_writes(bool held);

private:
    void load();
    void write();

    QString path_;
    QStringList order_;
    QHash<QString, QString> values_;
    QSet<QString> invalid_keys_;
    bool detached_ = false;
    bool held_ = false;
    bool changed_while_held_ = false;
    // The file was there but could not be used: it is copied aside before the first write.
    bool damaged_ = false;
};

// Older per-user location of the settings file, read only as the source of a one-time copy.
QString ui_settings_path();

// Texts that turn a boolean preference off, compared in lower case.
bool preference_is_off(const QString& text, const QStringList& off_words = {QStringLiteral("0"), QStringLiteral("no"),
                                                                            QStringLiteral("false")});

}  // namespace qimu
