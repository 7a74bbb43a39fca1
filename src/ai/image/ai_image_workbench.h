#pragma once

#include <memory>
#include <optional>

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "core/error.h"
#include "core/json.h"

// What every AI image provider and page shares: the parameters, task and result records, the
// provider base class with its signals, the provider ids, the option tables and the settings file.

namespace qimu {

class GeminiCredentialStore;

// A task that cannot be run as asked; the message is shown to the user unchanged.
class AIImageError : public Error {
public:
    explicit AIImageError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};

inline const QString LOCAL_DEMO_PROVIDER_ID = QStringLiteral("mock");
inline const QString GEMINI_PROVIDER_ID = QStringLiteral("gemini");
inline const QString COMMERCIAL_IMAGE_PROVIDER_ID = QStringLiteral("commercial-cloud");
inline const QString LOCAL_REFERENCE_PROVIDER_ID = QStringLiteral("local-reference");
inline const QString LOCAL_DEMO_PROVIDER_LABEL = QStringLiteral("本地演示");
inline const QString LOCAL_DEMO_PROVIDER_DESCRIPTION = QStringLiteral("本地演示（不连接外部 API）");
inline const QString LOCAL_DEMO_MODEL = QStringLiteral("本地演示模型");
inline const QString COMMERCIAL_IMAGE_PROVIDER_LABEL = QStringLiteral("栖木商业 AI Gateway");

inline const QStringList MODEL_OPTIONS{LOCAL_DEMO_MODEL};
inline const QStringList ASPECT_RATIO_OPTIONS{QStringLiteral("1:1"), QStringLiteral("3:4"), QStringLiteral("4:3"),
                                              QStringLiteral("16:9"), QStringLiteral("9:16")};
inline const QList<int> GENERATION_COUNT_OPTIONS{1, 2, 4};
inline const QStringList STYLE_OPTIONS{QStringLiteral("写实"), QStringLiteral("产品效果图"), QStringLiteral("手绘"),
                                       QStringLiteral("秀场概念"), QStringLiteral("极简轻奢")};
inline const QStringList REFERENCE_STRENGTH_OPTIONS{QStringLiteral("低"), QStringLiteral("中"), QStringLiteral("高")};
// Compared case-insensitively.
inline const QStringList REFERENCE_IMAGE_SUFFIXES{QStringLiteral(".bmp"), QStringLiteral(".jpg"),
                                                  QStringLiteral(".png"), QStringLiteral(".jpeg"),
                                                  QStringLiteral(".webp")};
inline constexpr int MAX_REFERENCE_IMAGES = 5;
inline constexpr int RECENT_PROMPT_LIMIT = 10;

inline const QString AI_IMAGE_SETTINGS_ORGANIZATION = QStringLiteral("Qimu");
inline const QString AI_IMAGE_SETTINGS_APPLICATION = QStringLiteral("AIOrvane");
inline const QString WORKBENCH_PROVIDER_SETTING = QStringLiteral("ai_image_workbench/provider");
inline const QString BOARD_AI_PROVIDER_SETTING = QStringLiteral("inspiration_board_ai/provider");

// True when the file name ends in one of REFERENCE_IMAGE_SUFFIXES.
bool is_reference_image_name(const QString& path);

// The generation settings of one task. The map form (to_map / from_map) is stored by the
// conversation store and sent to the gateway, so its ten keys and their order are fixed.
struct AIImageGenerationParameters {
    QString model = LOCAL_DEMO_MODEL;
    QString aspect_ratio = QStringLiteral("1:1");
    int generation_count = 1;
    double temperature = 1.0;
    QString reference_strength = QStringLiteral("中");
    QString style = QStringLiteral("产品效果图");
    bool search_enhanced = false;
    int output_length = 1024;
    double top_p = 0.95;
    std::optional<qint64> seed;  // none: random

    Json to_map() const;
    // Missing keys and values of the wrong type take the defaults; a seed that is not a whole
    // number is read as none.
    static AIImageGenerationParameters from_map(const Json& map);

    bool operator==(const AIImageGenerationParameters&) const = default;
};

// One request, built by a page with a fresh random UUID as id for every run.
struct AIImageGenerationTask {
    QString id;
    QString prompt;
    QStringList reference_images;  // 0..MAX_REFERENCE_IMAGES paths, in the order shown
    AIImageGenerationParameters parameters;
    QString created_at;  // ISO-8601 with offset
    std::optional<QString> selected_base_image;
    QList<QVariantMap> conversation_context;  // each {role, text, attachment_count}
    QString conversation_summary;
};

// One produced image.
struct AIImageGenerationResult {
    QString id;
    QString task_id;
    QImage image;
    QString title;
    QString provider = LOCAL_DEMO_PROVIDER_ID;
    QString path;  // managed copy, "ai-assets://..." reference or previewed file; may be empty
};

using AIImageGenerationResults = QList<AIImageGenerationResult>;

// A random UUID in the 36-character hyphenated form.
QString new_ai_image_id();

// The name shown as a result's source.
QString image_provider_display_name(const QString& provider_id);

// The per-user INI settings of the AI image pages.
std::unique_ptr<QSettings> create_ai_ui_settings(QObject* parent = nullptr);

// Base of every image provider. Lives on the GUI thread; every signal reaches the receivers there.
// A task is refused by generation_failed inside the start call, or accepted by
// generation_started inside the call and later ended by exactly one generation_finished or
// generation_failed. Failures are never thrown to the page.
class AIImageProvider : public QObject {
    Q_OBJECT

public:
    explicit AIImageProvider(QString provider_id = QStringLiteral("base"), QObject* parent = nullptr);
    ~AIImageProvider() override;

    const QString& provider_id() const { return provider_id_; }
    // The `provider` its results carry, so that pages can label them honestly.
    virtual QString result_provider_id() const { return provider_id_; }

    virtual void generate_images(const AIImageGenerationTask& task) = 0;
    virtual void edit_images(const AIImageGenerationTask& task) = 0;
    virtual void continue_from_image(const AIImageGenerationTask& task) = 0;
    // Best effort; an end signal of the task may still follow.
    virtual void cancel(const std::optional<QString>& task_id);

    // What a page's Gemini slot needs beyond the contract. A provider that offers it answers every
    // test_connection by connection_tested.
    virtual bool offers_connection_test() const { return false; }
    virtual void test_connection(const QString& model);
    // Stops every task and request; called when the page closes.
    virtual void shutdown();
    // The Gemini key store the provider reads, when it has one.
    virtual std::shared_ptr<GeminiCredentialStore> credential_store() const { return nullptr; }

signals:
    void generation_started(const qimu::AIImageGenerationTask& task);
    void generation_finished(const qimu::AIImageGenerationTask& task, const qimu::AIImageGenerationResults& results);
    void generation_failed(const qimu::AIImageGenerationTask& task, const QString& message);
    void connection_tested(bool ok, const QString& message);
    void generation_retrying(const qimu::AIImageGenerationTask& task, const QString& message);

private:
    QString provider_id_;
};

// Registers the records with Qt's meta-type system; idempotent, called by every provider.
void register_ai_image_types();

}  // namespace qimu

Q_DECLARE_METATYPE(qimu::AIImageGenerationParameters)
Q_DECLARE_METATYPE(qimu::AIImageGenerationTask)
Q_DECLARE_METATYPE(qimu::AIImageGenerationResult)
Q_DECLARE_METATYPE(qimu::AIImageGenerationResults)
