#pragma once

#include <QString>

namespace qimu {

// A small text-valued settings store, for parts that keep a few values without caring where they
// live (the program's UI preferences provide it; tests hand in their own).
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored text of `key`, or `fallback` when there is none. May throw when the store fails.
    virtual QString get(const QString& key, const QString& fallback = QString()) const = 0;
    // Stores the text; throws when it cannot be written.
    virtual void set(const QString& key, const QString& value) = 0;
};

}  // namespace qimu
