/*
 * Lets tests drive the PPT page without real dialogs, a stored key or a remote planner.
 * PageFixture puts a temporary directory, an INI settings file, a key store held in memory and
 * recorded dialogs into one Options value. The dialog callbacks write to the fixture's own log and
 * the settings go out as a raw pointer, so the fixture has to outlive everything built from its
 * options. GatedPlanner stands beside it and lets a test stop a planning run midway and decide
 * when and how it ends.
 */
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <QSemaphore>
#include <QSettings>
#include <QTemporaryDir>

#include "ai/ppt/ai_ppt_workbench.h"
#include "ai/services/gemini_credentials.h"

namespace qimu::test {

inline const QString TEST_GEMINI_KEY = QStringLiteral("AIzaTestKey_0123456789abcdefXYZ");

class MemoryKeyBackend : public CredentialBackend {
public:
    explicit MemoryKeyBackend(std::optional<QString> key) : key_(std::move(key)) {}
    bool available() override { return true; }
    std::optional<QString> read() override { return key_; }
    void write(const QString& api_key) override { key_ = api_key; }
    // Takes the key and reports whether one was there: the first call after a write returns true,
    // a second one returns false.
    bool remove() override { return std::exchange(key_, std::nullopt).has_value(); }

private:
    std::optional<QString> key_;
};

// Each call makes a new backend, so a key written through one store is not seen by a store from
// another call.
inline std::shared_ptr<GeminiCredentialStore> memory_key_store(bool with_key) {
    return std::make_shared<GeminiCredentialStore>(
        std::make_shared<MemoryKeyBackend>(with_key ? std::optional<QString>(TEST_GEMINI_KEY) : std::nullopt),
        QHash<QString, QString>{});
}

// A planner that waits at a gate: each run enters, then blocks until the test opens the gate once.
// Without a gate it answers at once. Runs are numbered from 1; each slide title names its run.
class GatedPlanner : public PptPlanningProvider {
public:
    explicit GatedPlanner(QString id = QStringLiteral("local-mock"), bool gated = true)
        : id_(std::move(id)), gated_(gated) {}

    QString provider_id() const override { return id_; }
    QString provider_display_name() const override { return QStringLiteral("测试规划"); }
    QList<PptSlide> generate(const DeckPlanRequest& request) override {
        const int run = ++runs;
        // Signalled before the wait, so a test that acquires entered knows the run has started and
        // is at or near the gate.
        entered.release();
        // The gate starts with no permits and each release lets one run pass. A release made early
        // is kept, so the next run goes straight through.
        if (gated_) gate.acquire();
        // Read after the gate, so a test can still choose failure while the run is blocked.
        if (!failure.isEmpty()) throw PptProviderError(failure);
        QList<PptSlide> slides;
        for (int i = 0; i < 3; ++i) {
            PptSlide slide;
            slide.layout_type = i == 0 ? QStringLiteral("cover") : QStringLiteral("title_content");
            slide.title = QStringLiteral("第%1次 · %2").arg(run).arg(i + 1);
            if (i > 0) slide.bullets = {QStringLiteral("要点甲"), QStringLiteral("要点乙")};
            slides << slide;
        }
        Q_UNUSED(request);
        return slides;
    }

    // Atomic because the test may read it while a run is on another thread. Failed runs count too.
    std::atomic<int> runs{0};
    QSemaphore gate;
    QSemaphore entered;
    // Empty means success. Set it before opening the gate, as the string itself has no lock.
    QString failure;

private:
    QString id_;
    bool gated_;
};

// What the page asked and warned; questions answer `answer`.
struct DialogLog {
    QStringList warnings;
    QStringList questions;
    QStringList question_texts;
    bool answer = false;
    std::optional<QString> text_answer;
    QString file_answer;
    // The save dialog's answer (empty: cancelled) and what it offered.
    QString save_answer;
    QStringList save_suggestions;
    QStringList informations;

    // The callbacks capture this and read the answers when called, so answers may change later,
    // but the log must not move or die before them.
    AiPptDialogs dialogs() {
        AiPptDialogs d;
        d.warning = [this](QWidget*, const QString& title, const QString& text) { warnings << title + u'｜' + text; };
        d.question = [this](QWidget*, const QString& title, const QString& text) {
            questions << title;
            question_texts << text;
            return answer;
        };
        d.text_input = [this](QWidget*, const QString&, const QString&, const QString&) { return text_answer; };
        d.open_file = [this](QWidget*, const QString&, const QString&, const QString&) { return file_answer; };
        d.save_file = [this](QWidget*, const QString&, const QString& suggested, const QString&) {
            save_suggestions << suggested;
            return save_answer;
        };
        d.information = [this](QWidget*, const QString& title, const QString& text) {
            informations << title + u'｜' + text;
        };
        return d;
    }
};

// A temporary data root, an INI settings file inside it, and the page's other inputs.
struct PageFixture {
    // Declared before settings, whose initializer needs its path. Destruction runs in reverse, so
    // the settings are written out before the directory is removed.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings =
        std::make_unique<QSettings>(dir.filePath(QStringLiteral("ai-ppt.ini")), QSettings::IniFormat);
    DialogLog log;

    // Only composes the path; nothing here creates the directory.
    QString root() const { return dir.filePath(QStringLiteral("ai_ppt_projects")); }

    AiPptWorkbench::Options options(bool with_key = false, bool read_only = false,
                                    std::shared_ptr<PptPlanningProvider> local = {},
                                    std::shared_ptr<PptPlanningProvider> gemini = {}) {
        AiPptWorkbench::Options o;
        o.read_only = read_only;
        o.settings = settings.get();
        o.credential_store = memory_key_store(with_key);
        o.local_provider = std::move(local);
        o.gemini_provider = std::move(gemini);
        o.dialogs = log.dialogs();
        return o;
    }
};

}  // namespace qimu::test
