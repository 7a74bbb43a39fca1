#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QUrl>

#include "ai/analysis/analysis_pptx_export.h"
#include "ai/services/ai_analysis_provider.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qimu {

// What a failed save, export or analysis run shows the user: the failure's own message, or its type's short name
// when the message is empty.
QString analysis_failure_text(std::exception_ptr failure);

// The report view of one analysis module page: a state line, the report as native cards, and
// copy, save and deck export. GUI thread only; case pictures decode on the pool at shown size.
class AnalysisResultPanel : public QFrame {
    Q_OBJECT
public:
    static inline const QSize CASE_PICTURE_SIZE{150, 112};
    static inline const int SUMMARY_TWO_COLUMN_WIDTH = 560;

    explicit AnalysisResultPanel(const QString& module_key, QWidget* parent = nullptr, bool read_only = false);

    const QString& module_key() const { return module_key_; }
    bool read_only() const { return read_only_; }
    const std::optional<AnalysisReport>& report() const { return report_; }
    const QString& result_text() const { return result_text_; }
    const QString& result_markdown() const { return result_markdown_; }
    bool is_stale() const { return stale_; }
    bool is_exporting() const { return exporting_; }
    bool is_busy() const { return busy_; }
    int summary_columns() const { return summary_columns_; }
    QString state_text() const;
    QScrollArea* report_scroll() const { return report_scroll_; }
    QPushButton* copy_button() const { return copy_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* pptx_button() const { return pptx_; }
    // Case pictures still decoding on the pool.
    int pending_pictures() const { return pending_pictures_; }
    // Report cards not built yet: the cards below the first screen are built in later event-loop
    // turns while the panel is shown.
    int pending_cards() const { return int(steps_.size() - built_steps_); }

    void show_loading();
    void set_report(const AnalysisReport& report);
    void show_error(const QString& message);
    void abort_loading(const QString& message);
    void set_stale(bool stale = true);
    void clear_report();
    // Shows the stale line again after a failure covered it.
    void reshow_stale();
    void set_read_only(bool flag);
    bool copy_report();
    std::optional<QString> save_report(const std::optional<QString>& path = std::nullopt,
                                       const QString& selected_filter = {});
    std::optional<QString> export_pptx(const std::optional<QString>& path = std::nullopt);
    void scroll_to_top();
    static QString normalized_save_path(const QString& path, const QString& selected_filter = {});

    // Lays the summary cards out for a report area of this visible width.
    void _reflow_summary_cards(int visible_width);

    // Opens a source link; the system browser unless a test replaces it.
    std::function<bool(const QUrl&)> url_opener;
    // The save and export dialogs; tests replace them. Return the chosen path (empty: cancelled)
    // and the chosen filter through the second argument.
    std::function<QString(const QString& title, const QString& proposal, const QString& filters, QString* selected)>
        ask_save_path;
    // Opens the large preview of a case picture.
    std::function<void(const QString& path)> run_preview;
    // The deck writer; tests replace it to make it fail.
    std::function<AnalysisPptxExportResult(const AnalysisReport&, const QString&)> export_deck;

    // Whether a source URL may be opened: http or https with a host.
    static bool is_openable_source_url(const QString& url);

signals:
    void status_message(const QString& text);
    void stale_changed(bool stale);
    void pptx_export_started();
    void pptx_export_finished(const qimu::AnalysisPptxExportResult& result);
    void pptx_export_failed(const QString& message);
    // A case picture arrived or its slot was dropped; the bench waits for the last one.
    void pictures_settled();
    // The last card of the report is shown.
    void cards_settled();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Group {
        QString label;
        QStringList values;
        bool warning = false;
    };

    void set_state(const QString& kind, const QString& text);
    void refresh_actions();
    void clear_sections();
    QString done_text() const;

    QLabel* body(const QStringList& lines, bool emphasised = false);
    QLabel* heading(const QString& text, int px, int weight, const QString& colour);
    QFrame* card(const QString& name, const QString& style);
    void append_group(QVBoxLayout* layout, const Group& group, bool warning_card);
    void render_group_card(const QString& title, const QString& name, const std::vector<Group>& groups, bool warning);
    void add_card(QWidget* card);
    int card_width() const;
    // Builds the next card of the report and shows it; answers the height it takes.
    int build_next_card();
    void show_first_screen();
    void build_more_cards(int generation);
    void cards_finished();

    void render_header(const AnalysisReport& r);
    void render_summary(const AnalysisReport& r);
    void render_evidence(const AnalysisReport& r);
    void render_brand_alignment(const AnalysisReport& r);
    void render_scores(const AnalysisReport& r);
    void render_names(const AnalysisReport& r);
    void render_method_chain(const AnalysisReport& r);
    void render_priority_actions(const AnalysisReport& r);
    void render_claim_warnings(const AnalysisReport& r);
    void render_cases(const AnalysisReport& r);
    void render_palette(const AnalysisReport& r);
    void render_matrix(const AnalysisReport& r);
    void render_section(const AnalysisSection& section, int index);
    void render_sources(const AnalysisReport& r);

    QString module_key_;
    bool read_only_ = false;
    std::optional<AnalysisReport> report_;
    QString result_text_;
    QString result_markdown_;
    bool stale_ = false;
    bool exporting_ = false;
    bool busy_ = false;
    int summary_columns_ = 0;
    int generation_ = 0;
    int pending_pictures_ = 0;

    QLabel* state_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* pptx_ = nullptr;
    QScrollArea* report_scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* content_layout_ = nullptr;
    std::vector<QPointer<QWidget>> cards_;
    std::vector<std::function<void()>> steps_;
    size_t built_steps_ = 0;
    std::vector<QWidget*> summary_cards_;
    QGridLayout* summary_grid_ = nullptr;
};

}  // namespace qimu
