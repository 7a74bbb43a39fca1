/*
 * Turns generation settings into a JSON map and back, and holds the small helpers and base-class
 * defaults the image providers build on. Reading starts from a default-constructed record and
 * overwrites a field only when its key holds a usable type, so partial or damaged maps still give
 * a complete record. Constructing a provider registers the record types with Qt before that
 * provider can emit a signal carrying them.
 */
#include "ai/image/ai_image_workbench.h"

#include <QUuid>

namespace qimu {

// Looks at the ending of the string alone and opens nothing, so "a.JPG" passes whether or not the
// file exists.
bool is_reference_image_name(const QString& path) {
    for (const QString& suffix : REFERENCE_IMAGE_SUFFIXES) {
        if (path.endsWith(suffix, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

Json AIImageGenerationParameters::to_map() const {
    Json map = Json::object();
    map["model"] = to_std(model);
    map["aspect_ratio"] = to_std(aspect_ratio);
    map["generation_count"] = generation_count;
    map["temperature"] = temperature;
    map["reference_strength"] = to_std(reference_strength);
    map["style"] = to_std(style);
    map["search_enhanced"] = search_enhanced;
    map["output_length"] = output_length;
    map["top_p"] = top_p;
    // An unset seed is written as null, so the key stays present; from_map reads null back as none
    // because it is not an integer.
    map["seed"] = seed ? Json(*seed) : Json(nullptr);
    return map;
}

namespace {

// Leaves `out` untouched when the key is missing or not a string, which is how the caller's
// default survives.
void read_text(const Json& map, const char* key, QString& out) {
    auto it = map.find(key);
    if (it != map.end() && it->is_string()) {
        out = from_std(it->get<std::string>());
    }
}

// Whole numbers only; a bool is not one.
void read_int(const Json& map, const char* key, int& out) {
    auto it = map.find(key);
    if (it != map.end() && it->is_number_integer()) {
        out = static_cast<int>(it->get<qint64>());
    }
}

// Whole numbers are accepted too, so a stored 1 is read as 1.0.
void read_real(const Json& map, const char* key, double& out) {
    auto it = map.find(key);
    if (it != map.end() && it->is_number()) {
        out = it->get<double>();
    }
}

}  // namespace

AIImageGenerationParameters AIImageGenerationParameters::from_map(const Json& map) {
    AIImageGenerationParameters p;
    if (!map.is_object()) {
        return p;
    }
    read_text(map, "model", p.model);
    read_text(map, "aspect_ratio", p.aspect_ratio);
    read_int(map, "generation_count", p.generation_count);
    read_real(map, "temperature", p.temperature);
    read_text(map, "reference_strength", p.reference_strength);
    read_text(map, "style", p.style);
    if (auto it = map.find("search_enhanced"); it != map.end() && it->is_boolean()) {
        p.search_enhanced = it->get<bool>();
    }
    read_int(map, "output_length", p.output_length);
    read_real(map, "top_p", p.top_p);
    // Read here rather than through read_int, which would narrow the value to int and cannot fill
    // an optional.
    if (auto it = map.find("seed"); it != map.end() && it->is_number_integer()) {
        p.seed = it->get<qint64>();
    }
    return p;
}

QString new_ai_image_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString image_provider_display_name(const QString& provider_id) {
    // Normalised first, so " Gemini " matches "gemini".
    const QString id = provider_id.trimmed().toLower();
    if (id == GEMINI_PROVIDER_ID) {
        return QStringLiteral("Gemini");
    }
    if (id == LOCAL_REFERENCE_PROVIDER_ID) {
        return QStringLiteral("本地参考图");
    }
    // Gateway results are paid cloud work and must never pass for the demo.
    if (id == COMMERCIAL_IMAGE_PROVIDER_ID) {
        return COMMERCIAL_IMAGE_PROVIDER_LABEL;
    }
    // Every other id, including an empty one, gets the demo label, so a new provider needs its own
    // branch above.
    return LOCAL_DEMO_PROVIDER_LABEL;
}

std::unique_ptr<QSettings> create_ai_ui_settings(QObject* parent) {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, AI_IMAGE_SETTINGS_ORGANIZATION,
                                       AI_IMAGE_SETTINGS_APPLICATION, parent);
}

void register_ai_image_types() {
    qRegisterMetaType<AIImageGenerationParameters>();
    qRegisterMetaType<AIImageGenerationTask>();
    qRegisterMetaType<AIImageGenerationResult>();
    qRegisterMetaType<AIImageGenerationResults>();
}

AIImageProvider::AIImageProvider(QString provider_id, QObject* parent)
    : QObject(parent), provider_id_(std::move(provider_id)) {
    register_ai_image_types();
}

AIImageProvider::~AIImageProvider() = default;

void AIImageProvider::cancel(const std::optional<QString>&) {}

// Emits no connection_tested; a provider whose offers_connection_test returns true has to override
// this as well.
void AIImageProvider::test_connection(const QString&) {}

void AIImageProvider::shutdown() {}

}  // namespace qimu
