/*
 * Keeps the interface settings as texts in memory and mirrors them to one JSON file. The
 * constructor fills in the defaults and then lets load() lay the file's values over them; after
 * that the file is not read back. Setters change the map first and end in write(), which can leave
 * the file alone: while writes are held, or once the object is detached. A file that could not be
 * read is copied aside before it is replaced. Values carry no type here, so callers interpret the
 * text themselves or use the JSON list helpers.
 */
#include "library/ui_preferences.h"

#include <utility>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "library/config.h"

namespace qimu {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order becomes the initial order_. List-valued settings hold JSON text, to be
// read with get_json_list().
const QList<QPair<QString, QString>>& UiPreferences::DEFAULTS() {
    static const QList<QPair<QString, QString>> defaults = {
        {QStringLiteral("theme"), QStringLiteral("light")},
        {QStringLiteral("view_mode"), QStringLiteral("management")},
        {QStringLiteral("management_view"), QStringLiteral("grid")},
        {QStringLiteral("gallery_effect"), QStringLiteral("standard")},
        {QStringLiteral("last_navigation"), QStringLiteral("all")},
        {QStringLiteral("screenshot_hotkey"), QStringLiteral("Alt+Q")},
        {QStringLiteral("bookmark_open_mode"), QStringLiteral("single")},
        {QStringLiteral("board_section_expanded"), QStringLiteral("1")},
        {QStringLiteral("board_minimap"), QStringLiteral("1")},
        {QStringLiteral("board_card_shadow"), QStringLiteral("1")},
        {QStringLiteral("board_low_performance"), QStringLiteral("0")},
        {QStringLiteral("board_default_canvas"), QStringLiteral("infinite")},
        {QStringLiteral("board_default_background"), QStringLiteral("#F7F6F2")},
        {QStringLiteral("board_default_zoom"), QStringLiteral("1.0")},
        {QStringLiteral("board_autosave_ms"), QStringLiteral("600")},
        {QStringLiteral("board_recovery_minutes"), QStringLiteral("5")},
        {QStringLiteral("board_export_scale"), QStringLiteral("2")},
        {QStringLiteral("board_presentation_background"), QStringLiteral("#F5F6F8")},
        {QStringLiteral("board_default_card_size"), QStringLiteral("280x180")},
        {QStringLiteral("board_asset_arrangement"), QStringLiteral("grid")},
        {QStringLiteral("workflow_section_expanded"), QStringLiteral("1")},
        {QStringLiteral("file_library_section_expanded"), QStringLiteral("1")},
        {QStringLiteral("workspace_sidebar_width"), QStringLiteral("245")},
        {QStringLiteral("asset_details_width"), QStringLiteral("330")},
        {QStringLiteral("asset_card_width"), QStringLiteral("210")},
        {QStringLiteral("quick_note"), QString()},
        {QStringLiteral("pinned_modules"), QStringLiteral(R"(["all","files:all","boards:all","workflow:projects"])")},
        {QStringLiteral("more_modules"), QStringLiteral("[]")},
        {QStringLiteral("module_order"),
         QStringLiteral(R"(["library","smart","bookmarks","files:all","inspiration-boards","design-workflow","folders"])")},
        {QStringLiteral("recent_entries"), QStringLiteral("[]")},
        {QStringLiteral("asset_details_collapsed"), QStringLiteral("0")},
        {QStringLiteral("visual_search_result_view"), QStringLiteral("grid")},
        {QStringLiteral("games.tetris.high_score"), QStringLiteral("0")},
        {QStringLiteral("games.tetris.show_ghost"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_data_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_ideas_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_workflow_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_system_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_pinned_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_recent_expanded"), QStringLiteral("1")},
        {QStringLiteral("navigation_group_more_expanded"), QStringLiteral("1")},
    };
    return defaults;
}

// The defaults go in before load(), so a missing, damaged or partial file still leaves a value for
// each known key. Nothing is written here; the file first appears or changes when a setter runs.
UiPreferences::UiPreferences(const QString& path) : path_(path.isEmpty() ? ui_settings_path() : path) {
    for (const auto& [key, text] : DEFAULTS()) {
        order_ << key;
        values_.insert(key, text);
    }
    load();
}

void UiPreferences::load() {
    // A missing file is not damage: damaged_ stays false, and the first write creates the file
    // without copying anything aside.
    if (!QFileInfo::exists(path_)) return;
    Json document;
    try {
        document = read_json_file(path_);
    } catch (const std::exception& e) {
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not read UI settings: %1").arg(path_), e);
        damaged_ = true;
        return;
    }
    if (!document.is_object()) {
        get_logger().warning(
            QStringLiteral("Could not read UI settings: %1 does not hold a JSON object; the defaults are used").arg(path_));
        damaged_ = true;
        return;
    }
    // The loop runs over the known keys, not over the file. Other entries are ignored, and since
    // write() builds its document from order_, the next write leaves them out.
    for (const auto& [key, fallback] : DEFAULTS()) {
        const auto it = document.find(to_std(key));
        if (it == document.end()) continue;
        const Json& entry = *it;
        // The note is taken exactly as stored, because its outer spaces and line breaks are
        // content and an empty note is a real value. The other keys are trimmed below.
        if (key == QLatin1String("quick_note") && entry.is_string()) {
            values_[key] = from_std(entry.get<std::string>());
            continue;
        }
        QString text;
        if (entry.is_string()) text = from_std(entry.get<std::string>());
        else if (entry.is_number_integer()) text = QString::number(entry.get<qint64>());
        else if (entry.is_number_unsigned()) text = QString::number(entry.get<quint64>());
        else if (entry.is_number_float()) text = QString::fromStdString(python_float_repr(entry.get<double>()));
        else {
            // Booleans, null, arrays and objects end up here. The default stays in force and the
            // key is remembered for invalid_keys().
            invalid_keys_.insert(key);
            continue;
        }
        text = text.trimmed();
        // Blank text does not replace a default: a theme of "  " leaves "light".
        if (!text.isEmpty()) values_[key] = text;
    }
}

// QHash has no stable order, so the sequence comes from order_.
QList<QPair<QString, QString>> UiPreferences::values() const {
    QList<QPair<QString, QString>> out;
    out.reserve(order_.size());
    for (const QString& key : order_) out.append({key, values_.value(key)});
    return out;
}

// The fallback serves keys that were neither defaulted nor set. A key that holds empty text
// returns that empty text.
QString UiPreferences::get(const QString& key, const QString& fallback) const {
    const auto it = values_.constFind(key);
    return it == values_.constEnd() ? fallback : *it;
}

// A new key joins order_ once; without that, write() would not save it. The map changes before the
// file does, so a throwing write() leaves the new value in memory.
void UiPreferences::set(const QString& key, const QString& value) {
    if (!values_.contains(key)) order_ << key;
    values_.insert(key, value);
    write();
}

// The stored text "False" counts as off in preference_is_off(), which lowers it to "false" before
// comparing.
void UiPreferences::set(const QString& key, bool value) {
    set(key, value ? QStringLiteral("True") : QStringLiteral("False"));
}
void UiPreferences::set(const QString& key, int value) { set(key, QString::number(value)); }
void UiPreferences::set(const QString& key, qint64 value) { set(key, QString::number(value)); }
// load() formats floating-point numbers with the same function, so a number set here and one found
// in the file give the same text.
void UiPreferences::set(const QString& key, double value) {
    set(key, QString::fromStdString(python_float_repr(value)));
}

// Malformed text or JSON that is not an array yields an empty list instead of an exception. An
// unknown key does too, through the "[]" fallback.
QList<Json> UiPreferences::get_json_list(const QString& key) const {
    try {
        const Json parsed = parse_json(get(key, QStringLiteral("[]")).toUtf8());
        if (!parsed.is_array()) return {};
        return QList<Json>(parsed.begin(), parsed.end());
    } catch (const std::exception&) {
        return {};
    }
}

void UiPreferences::set_json_list(const QString& key, const QList<Json>& list) {
    Json array = Json::array();
    for (const Json& item : list) array.push_back(item);
    set(key, QString::fromUtf8(to_json_text(array, JsonWriteStyle::compact())));
}

// held_ must be cleared before write() is called, or write() would only mark the change again.
// Several changes made during a hold become one write. The exchange clears the mark even if that
// write throws; the values stay in memory and go out with the next successful write.
void UiPreferences::hold_writes(bool held) {
    held_ = held;
    if (!held && std::exchange(changed_while_held_, false)) write();
}

// The document is rebuilt from memory in full, so a write also carries earlier changes that did
// not reach the file.
void UiPreferences::write() {
    Json document = Json::object();
    for (const QString& key : order_) document[to_std(key)] = to_std(values_.value(key));
    QByteArray text = to_json_text(document, JsonWriteStyle::indented(2));
    text += '\n';
    AtomicWriteOptions options;
    // Detachment is tested before the hold, so a detached object does not even mark changes for a
    // later write.
    if (detached_) return;
    if (held_) {
        changed_while_held_ = true;
        return;
    }
    if (damaged_) {
        // The defaults never replace a file the user may still want back: it is copied aside first,
        // and without a copy the settings of this run stay in memory.
        try {
            const QString copy = keep_damaged_copy(path_);
            get_logger().warning(QStringLiteral("The unreadable UI settings %1 were kept as %2").arg(path_, copy));
        } catch (const std::exception& e) {
            get_logger().exception(
                LogLevel::Error,
                QStringLiteral("No copy of the unreadable UI settings %1 could be kept; changes stay unsaved").arg(path_),
                e);
            // Nothing in this class resets this, so one failed copy stops file writes for the rest
            // of the object's life.
            detached_ = true;
            return;
        }
        // Cleared before the write itself: if that fails, the copy already exists and the next
        // attempt does not make another.
        damaged_ = false;
    }
    // The temporary file lies in the target's folder, and the process ID keeps two running
    // programs apart: process 4242 uses ".ui-settings.json.4242.tmp".
    options.temp_path = QFileInfo(path_).dir().filePath(
        QStringLiteral(".%1.%2.tmp").arg(QFileInfo(path_).fileName()).arg(::getpid()));
    write_file_atomic(path_, text, options);
}

// The environment variable wins, then the development build's own data folder, then the per-user
// location. With QIMU_UI_SETTINGS_DIR=/tmp/q the result is /tmp/q/ui-settings.json.
QString ui_settings_path() {
    const QString env = qEnvironmentVariable("QIMU_UI_SETTINGS_DIR").trimmed();
    if (!env.isEmpty()) return QDir(env).filePath(QStringLiteral("ui-settings.json"));
    if (is_development_build()) {
        // applicationDirPath() needs a QCoreApplication object, so a call made before one exists
        // falls back to the current folder.
        const QString program = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
        return QDir(program).filePath(QStringLiteral("data/ui-settings.json"));
    }
    // LOCALAPPDATA where it is set; the per-user data folder of this desktop otherwise.
    QString local = qEnvironmentVariable("LOCALAPPDATA").trimmed();
    if (local.isEmpty()) local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(local).filePath(QStringLiteral("Qimu/ui-settings.json"));
}

// The text is trimmed and lowered, but off_words is not, so its entries must be in lower case. "
// False " matches "false"; empty text matches none of the default words and so counts as on.
bool preference_is_off(const QString& text, const QStringList& off_words) {
    return off_words.contains(text.trimmed().toLower());
}

}  // namespace qimu
