/*
 * Hosts the AI analysis area as one widget and runs its connection test on a pool thread. The
 * center holds the chosen provider, model profile and search flag, and exposes them with its
 * controls through read-only accessors. A test travels as a worker that holds shared references
 * and answers through a separate signals object; the request id in each answer ties it to the test
 * the center is waiting for. The center must be prepared for destruction before its window goes
 * away, because a worker may still be running.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QRunnable>
#include <QTimer>
#include <QWidget>

#include "ai/services/ai_analysis_provider.h"

// Forward declarations are enough here because these types appear only behind pointers, which
// keeps their headers out of files that include this one.
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSettings;
class QStackedWidget;

namespace qimu {

class AIAnalysisLandingPage;
class AnalysisModuleCard;
class BaseAnalysisModulePage;
class GeminiCredentialStore;

// As inline constants these are one object for the whole program, however many source files
// include the header.
inline const QString LOCAL_PROVIDER_ENTRY = QStringLiteral("local-mock");
inline const QString GEMINI_PROVIDER_ENTRY = QStringLiteral("gemini");
// The account mode's gateway provider: it takes the place of both entries.
inline const QString CLOUD_PROVIDER_ID = QStringLiteral("commercial-cloud");

// QRunnable is not a QObject and cannot emit signals, so a worker needs this companion object to
// report its result.
class ConnectionWorkerSignals : public QObject {
    Q_OBJECT
signals:
    // Both arguments are QStrings, which Qt can copy into a queued connection, so the answer can
    // pass from the pool thread to the GUI thread.
    void finished(const QString& request_id, const QString& message);
    void failed(const QString& request_id, const QString& message);
};

// One connection test on a pool thread; holds plain values and shared ownership only.
class _ConnectionWorker : public QRunnable {
public:
    // Shared pointers keep the provider, token and signals object alive until the worker is gone,
    // even if the center has dropped its own references by then.
    _ConnectionWorker(QString request_id, std::shared_ptr<AnalysisProvider> provider,
                      std::shared_ptr<AnalysisCancellationToken> token,
                      std::shared_ptr<ConnectionWorkerSignals> signals_object);
    // The pool calls this on one of its own threads, so it must not touch widgets.
    void run() override;

private:
    QString request_id_;
    std::shared_ptr<AnalysisProvider> provider_;
    std::shared_ptr<AnalysisCancellationToken> token_;
    std::shared_ptr<ConnectionWorkerSignals> signals_;
};

// The AI analysis page: provider bar, module switch bar, feedback line, and the landing page
// beside the four module pages, which all run on the provider chosen here.
class AIAnalysisCenter : public QWidget {
    Q_OBJECT
public:
    static inline const int FEEDBACK_MS = 5000;

    explicit AIAnalysisCenter(std::shared_ptr<AnalysisProvider> provider = {}, QWidget* parent = nullptr,
                              QSettings* settings = nullptr,
                              std::shared_ptr<GeminiCredentialStore> credential_store = {},
                              std::shared_ptr<AnalysisProvider> gemini_provider = {}, bool read_only = false);
    // Lets a caller pass just a parent: a raw QWidget pointer does not convert to the shared_ptr
    // that comes first in the other constructor.
    explicit AIAnalysisCenter(QWidget* parent);
    // Must be defined where QSettings is a complete type, because own_settings_ deletes one and
    // this header only forward-declares it.
    ~AIAnalysisCenter() override;

    bool open_module(const QString& module_key);
    void show_home();
    void set_read_only(bool flag);
    // Cancels every run and the connection test, then waits briefly for the pool, so that the
    // window can go away without a worker answering into it.
    void prepare_for_destruction();

    // Returns a reference to the member, so a caller that needs the old id after a provider change
    // has to copy it.
    const QString& provider_id() const { return provider_id_; }
    const QString& model_profile() const { return model_profile_; }
    bool trend_google_search() const { return trend_google_search_; }
    bool read_only() const { return read_only_; }
    bool cloud_mode() const;
    const std::shared_ptr<AnalysisProvider>& provider() const { return provider_; }
    const std::shared_ptr<AnalysisProvider>& local_provider() const { return local_provider_; }
    const std::shared_ptr<AnalysisProvider>& gemini_provider() const { return gemini_provider_; }
    const std::optional<QString>& current_module_key() const { return current_module_; }
    BaseAnalysisModulePage* module_page(const QString& key) const;
    AnalysisModuleCard* module_card(const QString& key) const;
    QPushButton* module_button(const QString& key) const;
    QPushButton* home_button() const { return home_button_; }
    AIAnalysisLandingPage* landing_page() const { return landing_; }
    QStackedWidget* page_stack() const { return stack_; }
    QLabel* feedback_label() const { return feedback_; }
    QLabel* provider_badge() const { return provider_badge_; }
    QLabel* read_only_badge() const { return read_only_badge_; }
    QLabel* quota_notice() const { return quota_; }
    QLabel* execution_status() const { return execution_; }
    QLabel* key_status() const { return key_status_; }
    QComboBox* provider_combo() const { return provider_combo_; }
    QComboBox* profile_combo() const { return profile_combo_; }
    QCheckBox* search_box() const { return search_; }
    QPushButton* key_button() const { return key_button_; }
    QPushButton* test_button() const { return test_button_; }
    int switch_columns() const { return switch_columns_; }
    // There is no separate running flag: a non-empty request id is the running state, so the id
    // has to be emptied when a test ends.
    bool connection_running() const { return !connection_request_id_.isEmpty(); }
    // Text of the header badge, for the window's opening message.
    QString badge_text() const;
    // The entry's short name: "本地演示", "Gemini" or the gateway's.
    QString entry_title() const;

    std::pair<bool, QString> _analysis_preflight() const;
    bool _key_is_configured() const;
    void _test_connection();
    void _configure_key();
    void _credential_changed();
    void _reflow_switch_buttons(bool force = false);

    // The key dialog; tests replace it (it gets the center and runs modally).
    std::function<void(AIAnalysisCenter*)> open_key_dialog;

signals:
    void status_message(const QString& text);
    void module_changed(const std::optional<QString>& module_key);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _build_ui();
    void _apply_provider_selection(bool initial);
    void _configure_pages();
    void _apply_permissions();
    void _sync_provider_controls();
    void _update_trend_search_visibility();
    void _refresh_key_status();
    void _show_feedback(const QString& message);
    void _clear_feedback();
    bool _set_setting(const QString& key, const QVariant& value);
    void _on_provider_changed(int index);
    void _on_model_profile_changed(int index);
    void _on_trend_search_changed(bool checked);
    void _connection_worker_finished(const QString& request_id, const QString& message);
    void _connection_worker_failed(const QString& request_id, const QString& message);
    void _connection_answer(const QString& request_id, const QString& message, bool failure);

    // This pointer owns its settings object, while settings_ below is a bare pointer that frees
    // nothing.
    std::unique_ptr<QSettings> own_settings_;
    QSettings* settings_ = nullptr;
    std::shared_ptr<GeminiCredentialStore> credential_store_;
    std::shared_ptr<AnalysisProvider> local_provider_;
    std::shared_ptr<AnalysisProvider> gemini_provider_;
    // Shared ownership allows the provider in use to be the same object as one of the two above.
    std::shared_ptr<AnalysisProvider> provider_;
    bool provider_explicit_ = false;
    // A new center starts from these defaults: the local entry, the fast profile and search
    // switched on.
    QString provider_id_ = LOCAL_PROVIDER_ENTRY;
    QString model_profile_ = QStringLiteral("fast");
    bool trend_google_search_ = true;
    bool read_only_ = false;
    QString initial_notice_;
    std::optional<QString> current_module_;
    QTimer feedback_timer_;
    QString connection_request_id_;
    std::shared_ptr<AnalysisCancellationToken> connection_token_;
    // Each entry is a shared reference, so a signals object lives at least as long as it stays in
    // this map.
    std::map<QString, std::shared_ptr<ConnectionWorkerSignals>> connection_workers_;
    // Starts at 0, which no filled grid has, so the first real column count differs from it.
    int switch_columns_ = 0;

    QLabel* read_only_badge_ = nullptr;
    QLabel* provider_badge_ = nullptr;
    QComboBox* provider_combo_ = nullptr;
    QComboBox* profile_combo_ = nullptr;
    QPushButton* key_button_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QLabel* key_status_ = nullptr;
    QCheckBox* search_ = nullptr;
    QLabel* quota_ = nullptr;
    QLabel* execution_ = nullptr;
    QGridLayout* switch_grid_ = nullptr;
    QPushButton* home_button_ = nullptr;
    // With home at index 0, the button for MODULE_ORDER[i] is at index i + 1.
    std::vector<QPushButton*> switch_buttons_;  // home first, then MODULE_ORDER
    QLabel* feedback_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    AIAnalysisLandingPage* landing_ = nullptr;
    // The const lookups above cannot use operator[] on these maps, as it would insert a null entry
    // for an unknown key.
    std::map<QString, AnalysisModuleCard*> cards_;
    std::map<QString, QPushButton*> buttons_;
    std::map<QString, BaseAnalysisModulePage*> pages_;
};

}  // namespace qimu
