/*
 * Declares the base widget of the analysis pages: a scroll area with an input form and a result
 * panel that hands its work to an AnalysisProvider on a pool thread. A concrete page fills in the
 * form through the pure virtual hooks, and the base keeps the run state, the last report and the
 * requests belonging to them. An AnalysisWorker carries one request to the provider, and its
 * outcome returns through AnalysisWorkerSignals under a request id. The page then tells its
 * surroundings through its own signals.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QRunnable>
#include <QScrollArea>
#include <QTimer>

#include "ai/analysis/analysis_result_panel.h"
#include "ai/services/ai_analysis_provider.h"

class QAbstractButton;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qimu {

struct AnalysisModuleDetail {
    QString title;
    QString description;
    QString accent;
};

// Being inline, this is one list shared by all files that include the header, not a copy in each.
inline const QStringList MODULE_ORDER = {MODULE_TREND, MODULE_BRAND, MODULE_HOT_PRODUCT, MODULE_SELLING_POINTS};
// Only declared here. Its initialisation runs at program start in its own source file, so static
// initialisers of other files must not read it: the order between files is not fixed.
extern const std::map<QString, AnalysisModuleDetail> MODULE_DETAILS;
extern const std::vector<std::pair<QString, QString>> TREND_DIMENSIONS;

using SharedAnalysisReport = std::shared_ptr<const AnalysisReport>;

// The signal object of one run. Made on the GUI thread beside its worker and shared with it, so
// its queued signals reach the page on the GUI thread; a page that is gone has no connection left.
class AnalysisWorkerSignals : public QObject {
    Q_OBJECT
signals:
    // The report travels as a shared pointer to const data, so a queued delivery copies a pointer
    // and not the report. The type is written with its namespace because Qt's meta-object system
    // records parameter types by their spelled name.
    void finished(const QString& request_id, const qimu::SharedAnalysisReport& report);
    void failed(const QString& request_id, const QString& message);
    void progress(const QString& request_id, const QString& message);
};

// One provider call on a pool thread. Holds only plain values and shared ownership of the
// provider and of its signal object; never touches a widget.
class AnalysisWorker : public QRunnable {
public:
    AnalysisWorker(QString request_id, std::shared_ptr<AnalysisProvider> provider, AnalysisRequest request,
                   std::shared_ptr<AnalysisWorkerSignals> signals_object);
    // Runs on the pool thread. QRunnable objects are by default deleted by the pool after run()
    // returns, so nothing should keep a plain pointer to a worker once it has been started.
    void run() override;

private:
    QString request_id_;
    std::shared_ptr<AnalysisProvider> provider_;
    AnalysisRequest request_;
    // Shared ownership keeps the signal object alive until the worker lets go of it, even if the
    // page has dropped its own share by then.
    std::shared_ptr<AnalysisWorkerSignals> signals_;
};

using PreflightCheck = std::function<std::pair<bool, QString>()>;

class BaseAnalysisModulePage : public QScrollArea {
    Q_OBJECT
public:
    static inline const int analysis_delay_ms = 180;
    static inline const int TWO_COLUMN_WIDTH = 900;

    // The form cannot be built in this constructor: the hooks are pure virtual and the derived
    // object does not exist yet. That is why build() is a separate step.
    BaseAnalysisModulePage(const QString& module_key, std::shared_ptr<AnalysisProvider> provider,
                           QWidget* parent = nullptr, bool read_only = false);
    ~BaseAnalysisModulePage() override;

    const QString& module_key() const { return module_key_; }
    bool is_running() const { return running_; }
    bool report_is_stale() const;
    bool read_only() const { return read_only_; }
    // A reference to the page's own member, so it changes when the page stores another report.
    // Copy the value if it has to outlast that.
    const std::optional<AnalysisReport>& report() const { return report_; }
    const QString& result_text() const { return result_text_; }
    const std::optional<AnalysisRequest>& last_request() const { return last_request_; }
    const QString& model_profile() const { return model_profile_; }
    bool use_google_search() const { return use_google_search_; }
    int analysis_timeout() const { return analysis_timeout_; }
    AnalysisResultPanel* result_panel() const { return result_panel_; }
    QFrame* input_panel() const { return input_panel_; }
    QPushButton* cancel_button() const { return cancel_; }
    QString form_status() const;
    QString form_status_state() const { return status_state_; }
    int column_count() const { return columns_; }

    // An empty preflight is the default and means there is nothing to ask; calling an empty
    // std::function throws, so it has to be tested first.
    void configure_execution(std::shared_ptr<AnalysisProvider> provider, const QString& model_profile = "fast",
                             bool use_google_search = false, int timeout = 120, PreflightCheck preflight = {});
    bool validate(bool show_message = true);
    bool start_analysis();
    bool cancel_analysis();
    bool clear();
    bool confirm_clear();
    bool copy_report();
    std::optional<QString> save_report(const std::optional<QString>& path = std::nullopt,
                                       const QString& selected_filter = {});
    std::optional<QString> export_pptx(const std::optional<QString>& path = std::nullopt);
    void set_read_only(bool flag);
    bool _can_run() const { return !read_only_; }
    // Depends on read_only_ alone, like _can_run(); whether an analysis is running is not looked
    // at here.
    bool _can_write() const { return !read_only_; }
    // Says why on the form when the module cannot be cleared now.
    bool _clear_allowed();
    // Lays the page out for a viewport of this width (one or two columns).
    void _apply_responsive_layout(bool force = false);

    // The clear question; tests replace it.
    std::function<bool(const QString& title, const QString& text)> ask_confirm;

signals:
    void analysis_started(const QString& module_key);
    void analysis_finished(const qimu::AnalysisReport& report);
    void analysis_failed(const QString& message);
    void status_message(const QString& text);
    void input_conditions_changed();
    void report_stale_changed(bool stale);

protected:
    // Builds the form; called by the concrete page's constructor.
    void build();

    virtual void _build_form(QVBoxLayout* layout) = 0;
    virtual bool _inputs_valid() const = 0;
    virtual QStringList _validation_messages() const = 0;
    virtual AnalysisRequest _build_request() const = 0;
    virtual void _clear_fields() = 0;
    // The one form hook with a base implementation, so a concrete page may leave it as it is.
    virtual void _update_submit_state();

    void _register_action_buttons(const std::vector<QAbstractButton*>& buttons);
    void _register_write_buttons(const std::vector<QAbstractButton*>& buttons);
    void _on_input_conditions_changed();
    void _set_form_status(const QString& message, const QString& state = QStringLiteral("neutral"));
    // Uses the result panel as the sign that the form exists, since that pointer starts out null.
    bool built() const { return result_panel_ != nullptr; }

    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<AnalysisRequest> _current_condition_request() const;
    void _sync_report_stale();
    void _complete_analysis();
    void _analysis_worker_finished(const QString& request_id, const SharedAnalysisReport& answer);
    void _analysis_worker_failed(const QString& request_id, const QString& message);
    void _analysis_worker_progress(const QString& request_id, const QString& message);
    void _finish_active_request();
    void _abort_for_permission_change();
    void _set_running(bool running);
    void _apply_permissions();
    void _bind_input_tracking();
    void _relay_status(const QString& message);
    void _scroll_to_result();

    QString module_key_;
    std::shared_ptr<AnalysisProvider> provider_;
    bool read_only_ = false;
    std::optional<AnalysisReport> report_;
    std::vector<AnalysisSection> result_sections_;
    QString result_text_;
    std::optional<AnalysisRequest> last_request_;
    std::optional<AnalysisRequest> pending_run_request_;
    std::optional<AnalysisRequest> pending_condition_request_;
    std::optional<AnalysisRequest> report_condition_request_;
    std::optional<AnalysisRequest> previous_last_request_;
    bool running_ = false;
    bool tracking_suspended_ = false;
    QString model_profile_ = QStringLiteral("fast");
    bool use_google_search_ = false;
    int analysis_timeout_ = 120;
    PreflightCheck preflight_;
    QString active_request_id_;
    std::shared_ptr<AnalysisCancellationToken> active_token_;
    // The page's shares of the signal objects. Erasing an entry destroys the object only if no
    // worker still holds a share.
    std::map<QString, std::shared_ptr<AnalysisWorkerSignals>> workers_;
    bool closed_ = false;
    // A member and not a heap object, so a shot still pending is cancelled when the page is
    // destroyed.
    QTimer analysis_timer_;
    // QPointer becomes null when its button is destroyed elsewhere, so test each entry before
    // using it.
    std::vector<QPointer<QAbstractButton>> action_buttons_;
    std::vector<QPointer<QAbstractButton>> analysis_buttons_;
    std::vector<QPointer<QAbstractButton>> write_buttons_;
    QString status_state_ = QStringLiteral("neutral");
    // Zero matches neither the one-column nor the two-column layout, which marks that no layout
    // has been applied yet.
    int columns_ = 0;

    QWidget* content_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QFrame* input_panel_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    AnalysisResultPanel* result_panel_ = nullptr;
};

}  // namespace qimu

// Has to stand outside the namespace. It makes the pointer type known to QMetaType, which queued
// signals need in order to copy their arguments between threads.
Q_DECLARE_METATYPE(qimu::SharedAnalysisReport)
