/*
 * Carries an AI analysis from input to printable result: shared vocabulary, a request, a report
 * and the provider interface between them. A caller fills AnalysisRequestFields, the
 * AnalysisRequest constructor turns it into a record without setters, and a provider's analyze
 * answers with an AnalysisReport built the same way from AnalysisReportFields. Loosely typed
 * input, such as a map in place of a record, enters through the fields structs, so the
 * constructors are the point where it is settled or refused. A shared cancellation token lets the
 * caller stop a run that already holds its request. The report is then read through accessors,
 * exported as a map or rendered as text or Markdown.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace qimu {

// ---------------------------------------------------------------------------------------------
// Vocabulary of the four research modules and of the trend radar.

inline const QString MODULE_TREND = QStringLiteral("trend");
// These strings are map keys and list entries further down, so a new module needs a constant here
// plus an entry in MODULE_KEYS, MODULE_TITLES and MODULE_IMAGE_LIMITS; the compiler does not
// notice a missing one.
inline const QString MODULE_BRAND = QStringLiteral("brand");
inline const QString MODULE_HOT_PRODUCT = QStringLiteral("hot_product");
inline const QString MODULE_SELLING_POINTS = QStringLiteral("selling_points");
// Built at start-up from the four constants above, so it has to stay below them: variables in one
// header are initialised in the order they are defined.
inline const QStringList MODULE_KEYS = {MODULE_TREND, MODULE_BRAND, MODULE_HOT_PRODUCT, MODULE_SELLING_POINTS};
// A std::map iterates by key, giving brand, hot_product, selling_points, trend. Loop over
// MODULE_KEYS when the order matters and use this for lookup. Being const it has no operator[], so
// an unknown key means find() returning end() or at() throwing std::out_of_range.
inline const std::map<QString, QString> MODULE_TITLES = {
    {MODULE_TREND, QStringLiteral("流行趋势雷达")},
    {MODULE_BRAND, QStringLiteral("品牌DNA分析")},
    {MODULE_HOT_PRODUCT, QStringLiteral("爆款DNA分析")},
    {MODULE_SELLING_POINTS, QStringLiteral("新款卖点分析")},
};
// Most reference images one request may carry, by module.
inline const std::map<QString, int> MODULE_IMAGE_LIMITS = {
    {MODULE_TREND, 8}, {MODULE_BRAND, 8}, {MODULE_HOT_PRODUCT, 1}, {MODULE_SELLING_POINTS, 3}};

inline const QString TREND_ANALYSIS_MARKET = QStringLiteral("market");
inline const QString TREND_ANALYSIS_FORECAST = QStringLiteral("forecast");
// Market comes first here, while TREND_ANALYSIS_LABELS iterates forecast first because its keys
// are sorted; take the order from this list and the wording from the map.
inline const QStringList TREND_ANALYSIS_MODES = {TREND_ANALYSIS_MARKET, TREND_ANALYSIS_FORECAST};
inline const std::map<QString, QString> TREND_ANALYSIS_LABELS = {
    {TREND_ANALYSIS_MARKET, QStringLiteral("市场分析")},
    {TREND_ANALYSIS_FORECAST, QStringLiteral("趋势预测")},
};

// The dimension keys follow the same pattern as the modules: a new one also needs its place in
// TREND_DIMENSION_KEYS, which sets the reporting order, and a label in TREND_DIMENSION_LABELS.
inline const QString TREND_DIMENSION_SHAPE = QStringLiteral("shape");
inline const QString TREND_DIMENSION_MATERIAL = QStringLiteral("material");
inline const QString TREND_DIMENSION_COLOR = QStringLiteral("color");
inline const QString TREND_DIMENSION_STYLE = QStringLiteral("style");
// Selected dimensions are always reported in this order.
inline const QStringList TREND_DIMENSION_KEYS = {TREND_DIMENSION_SHAPE, TREND_DIMENSION_MATERIAL, TREND_DIMENSION_COLOR,
                                                 TREND_DIMENSION_STYLE};
// Sorted by key this runs color, material, shape, style, which differs from the reporting order
// shape, material, color, style.
inline const std::map<QString, QString> TREND_DIMENSION_LABELS = {
    {TREND_DIMENSION_SHAPE, QStringLiteral("包型款式")},
    {TREND_DIMENSION_MATERIAL, QStringLiteral("皮料材质")},
    {TREND_DIMENSION_COLOR, QStringLiteral("流行色彩")},
    {TREND_DIMENSION_STYLE, QStringLiteral("流行风格")},
};

inline const QString MOCK_REPORT_BADGE = QStringLiteral("本地演示深度报告");
// Default of AnalysisReportFields::mock_disclaimer, so a report whose provider leaves that field
// alone carries this sentence.
inline const QString MOCK_DISCLAIMER = QStringLiteral("当前为本地演示报告，不代表真实市场数据。");

// Accepted spellings (trimmed, lower-cased) → canonical key.
const std::vector<std::pair<QString, QStringList>>& trend_mode_aliases();
// Each pair holds one canonical key and the list of spellings that lead to it, so resolving a
// user's word means searching the lists and returning the first half of the matching pair.
const std::vector<std::pair<QString, QStringList>>& trend_dimension_aliases();

// ---------------------------------------------------------------------------------------------
// Errors. A value error is a value outside the allowed set or a missing required value; a type
// error is an object of the wrong kind.

class AnalysisError : public Error {
public:
    using Error::Error;
};
using AnalysisValueError = KindError<AnalysisError, ErrorKind::Validation>;
// Derives from AnalysisError, so a handler for that base catches it too. Its kind is General,
// which means code that needs to tell a wrong type from other general failures has to catch this
// class and not look at the kind.
class AnalysisTypeError : public AnalysisError {
public:
    // The kind is fixed here, so a throw site supplies nothing but the message.
    explicit AnalysisTypeError(QString message) : AnalysisError(std::move(message), ErrorKind::General) {}
};

// ---------------------------------------------------------------------------------------------
// Normalisation shared by the records.

// Every run of white space becomes one blank; the ends are trimmed.
QString collapse_whitespace(const QString& text);
// Entries trimmed, blanks dropped; order and duplicates stay.
QStringList clean_list(const QStringList& values);
// Ordering by Unicode code point (UTF-16 unit order puts astral characters too early).
bool code_point_less(const QString& a, const QString& b);
// A JSON value as text, the way a loosely typed caller would print it.
QString json_value_text(const Json& value);
// An integer with any fraction cut toward zero; a text must read as a decimal integer.
long long whole_number(const Json& value);

// ---------------------------------------------------------------------------------------------
// Cancellation: made by whoever starts a run, read by the provider on the worker thread.

class AnalysisCancellationToken {
public:
    // Sets a flag and returns at once without waiting for the worker. Calling it twice is
    // harmless, since the second call stores the same value. The run stops when the provider next
    // looks at the token, not at the moment of the call.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    // The acquire load pairs with the release store in cancel(), so a worker that sees true also
    // sees whatever the cancelling thread wrote before it cancelled.
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // Throws the provider's cancelled error ("请求已取消。") once the flag is set.
    void raise_if_cancelled() const;

private:
    // No member sets this back to false, so a cancelled token stays cancelled and a new run needs
    // a new token. The atomic also makes the class non-copyable, which is why requests hold it
    // through a shared_ptr.
    std::atomic<bool> cancelled_{false};
};

// ---------------------------------------------------------------------------------------------
// Brand lens of every analysis.

struct AnalysisBrandContextFields {
    QString brand_name;
    QString positioning;
    QString target_age;
    QString price_band;
    QStringList core_materials;
    QString brand_claim;
    QStringList key_competitors;
    QStringList development_focus;
    QString naming_style;
    QStringList craftsmanship_risks;
};

// Has no default constructor, so whatever contains one must initialise it explicitly; that is why
// the fields structs below give their brand_context a default value.
class AnalysisBrandContext {
public:
    explicit AnalysisBrandContext(const AnalysisBrandContextFields& fields);
    // Every one of the ten fields, no other key; otherwise a type error.
    static AnalysisBrandContext from_map(const Json& map);

    // The accessors return references into this object, so a result must not outlive the context
    // it came from; copy the value if it has to.
    const QString& brand_name() const { return f_.brand_name; }
    const QString& positioning() const { return f_.positioning; }
    const QString& target_age() const { return f_.target_age; }
    const QString& price_band() const { return f_.price_band; }
    const QStringList& core_materials() const { return f_.core_materials; }
    const QString& brand_claim() const { return f_.brand_claim; }
    const QStringList& key_competitors() const { return f_.key_competitors; }
    const QStringList& development_focus() const { return f_.development_focus; }
    const QString& naming_style() const { return f_.naming_style; }
    const QStringList& craftsmanship_risks() const { return f_.craftsmanship_risks; }

    Json to_dict() const;
    // The fields struct declares no equality of its own, so this cannot simply be defaulted: a
    // field added to the struct has to be added to the comparison by hand.
    bool operator==(const AnalysisBrandContext& other) const;

private:
    AnalysisBrandContextFields f_;
};

// Defined in a source file and copied by the default initialisers of AnalysisRequestFields and
// AnalysisReportFields. Avoid creating either struct as a global in another source file, because
// the order of initialisation between source files is not fixed and the copy could be taken before
// this object exists.
extern const AnalysisBrandContext DEFAULT_VELTO_BRAND_CONTEXT;

// ---------------------------------------------------------------------------------------------
// The input of one analysis.

struct AnalysisRequestFields {
    QString module_key;
    std::vector<std::pair<QString, QString>> text_inputs;
    QStringList image_paths;
    std::vector<std::pair<QString, QStringList>> selections;
    // A record, or a map of its ten fields; anything else is refused.
    std::variant<AnalysisBrandContext, Json> brand_context = DEFAULT_VELTO_BRAND_CONTEXT;
    // Starts as an empty object and not as null, so code that looks up keys in it finds an object
    // even when the caller sets no schema.
    Json report_schema = Json::object();
    QString provider_id;
    QString analysis_mode;
    QString date_range;
    QString target_season;
    QString focus;
    QStringList selected_dimensions;
    bool use_google_search = false;
    QString model_profile = QStringLiteral("fast");
    // Json so that a loosely typed caller can pass what it has; the request stores an int, so the
    // conversion takes place while the request is constructed.
    Json timeout = 120;
    // Null unless the caller supplies one, which means a run that cannot be cancelled. Code that
    // polls it must test the pointer before calling raise_if_cancelled().
    std::shared_ptr<AnalysisCancellationToken> cancellation_token;
    QString request_id;
};

class AnalysisRequest {
public:
    using TextInputs = std::vector<std::pair<QString, QString>>;
    using Selections = std::vector<std::pair<QString, QStringList>>;

    // Where loose input becomes strict: the brand_context variant ends up as a record and the Json
    // timeout as an int. As there are no setters, changing a request means editing the fields and
    // constructing again, which passes through the same step.
    explicit AnalysisRequest(const AnalysisRequestFields& fields);

    const QString& module_key() const { return module_key_; }
    // Sorted by key in code-point order.
    const TextInputs& text_inputs() const { return text_inputs_; }
    const QStringList& image_paths() const { return image_paths_; }
    // Sorted by key in code-point order; each value list sorted too.
    const Selections& selections() const { return selections_; }
    const AnalysisBrandContext& brand_context() const { return brand_context_; }
    const Json& report_schema() const { return report_schema_; }
    const QString& provider_id() const { return provider_id_; }
    const QString& analysis_mode() const { return analysis_mode_; }
    const QString& date_range() const { return date_range_; }
    const QString& target_season() const { return target_season_; }
    const QString& focus() const { return focus_; }
    const QStringList& selected_dimensions() const { return selected_dimensions_; }
    bool use_google_search() const { return use_google_search_; }
    const QString& model_profile() const { return model_profile_; }
    int timeout() const { return timeout_; }
    // Copies of a request share one token, so cancelling through any copy is seen by all of them,
    // even though the request itself is const.
    const std::shared_ptr<AnalysisCancellationToken>& cancellation_token() const { return cancellation_token_; }
    const QString& request_id() const { return request_id_; }

    // This and the next two accessors are second names for module_key, text_inputs and
    // image_paths. They read the same members, so the pairs cannot drift apart.
    const QString& module_type() const { return module_key_; }
    const TextInputs& user_inputs() const { return text_inputs_; }
    const QStringList& reference_images() const { return image_paths_; }

    // The value of one text input, or empty.
    QString text_input(const QString& key) const;
    // The values of one selection; nullopt when the key is absent (present and empty differ).
    std::optional<QStringList> selection(const QString& key) const;

    // Ignores the schema, the token and the request id.
    bool operator==(const AnalysisRequest& other) const;

private:
    QString module_key_;
    // Vectors compare position by position, so the sorted order is what makes the same entries,
    // supplied in another order, end up identical. In code-point order a key starting with U+FF5E
    // comes before one starting with U+1F600, although the latter's first UTF-16 unit, D83D, is
    // smaller than FF5E.
    TextInputs text_inputs_;
    QStringList image_paths_;
    Selections selections_;
    // Must be set in the constructor's initialiser list, because the type cannot be
    // default-constructed.
    AnalysisBrandContext brand_context_;
    Json report_schema_;
    QString provider_id_;
    QString analysis_mode_;
    QString date_range_;
    QString target_season_;
    QString focus_;
    QStringList selected_dimensions_;
    bool use_google_search_ = false;
    QString model_profile_;
    int timeout_ = 120;
    std::shared_ptr<AnalysisCancellationToken> cancellation_token_;
    QString request_id_;
};

// ---------------------------------------------------------------------------------------------
// Report records.

struct AnalysisCaseStudyFields {
    QString case_type;
    QString title;
    QString image_path;
    QString file_name;
    QStringList observed_signals;
    QStringList learnings;
    QStringList limitations;
};

// The constructor takes all fields at once and nothing changes them afterwards, so derived values
// such as summary() are computed on each call without any risk of going stale.
class AnalysisCaseStudy {
public:
    explicit AnalysisCaseStudy(const AnalysisCaseStudyFields& fields);
    const QString& case_type() const { return f_.case_type; }
    const QString& title() const { return f_.title; }
    const QString& image_path() const { return f_.image_path; }
    const QString& file_name() const { return f_.file_name; }
    const QStringList& observed_signals() const { return f_.observed_signals; }
    const QStringList& learnings() const { return f_.learnings; }
    const QStringList& limitations() const { return f_.limitations; }

    QString source_label() const;
    // Puts one observed signal on each line: signals A and B give "A", a line feed, then "B", with
    // no line feed at the end. An empty list gives an empty string.
    QString summary() const { return f_.observed_signals.join(QLatin1Char('\n')); }
    // Another name for learnings(), returning the same list.
    const QStringList& borrowable_points() const { return f_.learnings; }

    Json to_dict() const;
    // The image path is not part of equality.
    bool operator==(const AnalysisCaseStudy& other) const;

private:
    AnalysisCaseStudyFields f_;
};

// A plain aggregate without a constructor, so unlike the record classes it stores its texts
// exactly as given; tidying them is up to the code that fills it. The defaulted equality compares
// all four texts, case included.
struct AnalysisColor {
    QString name;
    QString hex;
    QString usage;
    QString pairing;
    Json to_dict() const;
    bool operator==(const AnalysisColor&) const = default;
};

// Also a plain aggregate: confidence is free text here, and no default is filled in when it is
// left out.
struct AnalysisMatrixItem {
    QString name;
    QString strength;
    QString opportunity;
    QString risk;
    QString confidence;
    QString action;
    Json to_dict() const;
    bool operator==(const AnalysisMatrixItem&) const = default;
};

class AnalysisScoreItem {
public:
    // Takes the score as Json so that numbers from a parsed model answer can be handed over
    // directly; score() then returns a plain int.
    AnalysisScoreItem(const QString& name, const Json& score, const QString& rationale);
    const QString& name() const { return name_; }
    int score() const { return score_; }
    const QString& rationale() const { return rationale_; }
    Json to_dict() const;
    bool operator==(const AnalysisScoreItem&) const = default;

private:
    QString name_;
    int score_ = 0;
    QString rationale_;
};

class AnalysisPriorityAction {
public:
    // Three texts of the same type in a row: swapping two of them still compiles, so check the
    // order direction, action, priority at the call site.
    AnalysisPriorityAction(const QString& direction, const QString& action, const QString& priority);
    const QString& direction() const { return direction_; }
    const QString& action() const { return action_; }
    const QString& priority() const { return priority_; }
    Json to_dict() const;
    bool operator==(const AnalysisPriorityAction&) const = default;

private:
    QString direction_, action_, priority_;
};

class AnalysisNameCandidate {
public:
    AnalysisNameCandidate(const QString& name, const QString& meaning);
    const QString& name() const { return name_; }
    const QString& meaning() const { return meaning_; }
    Json to_dict() const;
    bool operator==(const AnalysisNameCandidate&) const = default;

private:
    QString name_, meaning_;
};

// The content list is ordered and the defaulted equality respects that, so two steps with the same
// lines in a different order are not equal.
class AnalysisFlowStep {
public:
    AnalysisFlowStep(const QString& label, const QStringList& content);
    const QString& label() const { return label_; }
    const QStringList& content() const { return content_; }
    Json to_dict() const;
    bool operator==(const AnalysisFlowStep&) const = default;

private:
    QString label_;
    QStringList content_;
};

class AnalysisBrandAlignment {
public:
    // All five parameters are string lists, so the compiler cannot catch a mix-up. The order is
    // strengths, difference opportunities, borrowable, avoid copying, executable actions; swapping
    // the third and fourth would turn advice into its opposite.
    AnalysisBrandAlignment(const QStringList& strengths, const QStringList& difference_opportunities,
                           const QStringList& borrowable, const QStringList& avoid_copying,
                           const QStringList& executable_actions);
    const QStringList& strengths() const { return strengths_; }
    const QStringList& difference_opportunities() const { return difference_opportunities_; }
    const QStringList& borrowable() const { return borrowable_; }
    const QStringList& avoid_copying() const { return avoid_copying_; }
    const QStringList& executable_actions() const { return executable_actions_; }
    Json to_dict() const;
    bool operator==(const AnalysisBrandAlignment&) const = default;

private:
    QStringList strengths_, difference_opportunities_, borrowable_, avoid_copying_, executable_actions_;
};

struct AnalysisSectionFields {
    QString key;
    QString title;
    QStringList items;
    QString summary;
    QStringList findings;
    QStringList examples;
    QStringList evidence;
    QStringList recommendations;
    QStringList risks;
    // Used when the caller does not touch the field, so a section built without a stated
    // confidence counts as medium.
    QString confidence = QStringLiteral("中");
    QStringList related_images;
};

// To alter a section, take the copy from fields(), change it and construct a new one; the original
// is unaffected, and the changed values go through the constructor like fresh input.
class AnalysisSection {
public:
    explicit AnalysisSection(const AnalysisSectionFields& fields);
    const QString& key() const { return f_.key; }
    const QString& title() const { return f_.title; }
    const QStringList& items() const { return f_.items; }
    const QString& summary() const { return f_.summary; }
    const QStringList& findings() const { return f_.findings; }
    const QStringList& examples() const { return f_.examples; }
    const QStringList& evidence() const { return f_.evidence; }
    const QStringList& recommendations() const { return f_.recommendations; }
    const QStringList& risks() const { return f_.risks; }
    const QString& confidence() const { return f_.confidence; }
    const QStringList& related_images() const { return f_.related_images; }
    // The fields as given, for building a changed copy.
    AnalysisSectionFields fields() const { return f_; }

    // Joins items and nothing else; findings, evidence and the other lists are not part of it. No
    // items gives an empty string.
    QString content() const { return f_.items.join(QLatin1Char('\n')); }
    Json to_dict() const;
    // Related images are not part of equality.
    bool operator==(const AnalysisSection& other) const;

private:
    AnalysisSectionFields f_;
};

struct AnalysisGroundingSourceFields {
    QString source_id;
    QString title;
    QString domain;
    QString url;
    QStringList cited_sections;
    QString retrieved_at;
};

// Can be built from typed fields or from a map through from_map, which lets AnalysisReportFields
// accept grounding sources in either form.
class AnalysisGroundingSource {
public:
    explicit AnalysisGroundingSource(const AnalysisGroundingSourceFields& fields);
    // The four required texts, optionally cited_sections and retrieved_at, no other key.
    static AnalysisGroundingSource from_map(const Json& map);
    const QString& source_id() const { return f_.source_id; }
    const QString& title() const { return f_.title; }
    const QString& domain() const { return f_.domain; }
    const QString& url() const { return f_.url; }
    const QStringList& cited_sections() const { return f_.cited_sections; }
    const QString& retrieved_at() const { return f_.retrieved_at; }
    Json to_dict() const;
    bool operator==(const AnalysisGroundingSource& other) const;

private:
    AnalysisGroundingSourceFields f_;
};

struct AnalysisEvidenceItemFields {
    QString evidence_id;
    QString evidence_type;
    // null, 0, "" and "0" mean no image; anything else is a whole number raised to at least 1.
    Json image_index;
    QString filename;
    QString visible_fact;
    QString confidence;
    QStringList related_findings;
};

class AnalysisEvidenceItem {
public:
    explicit AnalysisEvidenceItem(const AnalysisEvidenceItemFields& fields);
    const QString& evidence_id() const { return evidence_id_; }
    const QString& evidence_type() const { return evidence_type_; }
    // An empty optional means the evidence belongs to no image, so test it before using the value.
    // Image numbers start at 1, so subtract one before indexing a list: image 2 is
    // image_paths()[1].
    std::optional<int> image_index() const { return image_index_; }
    const QString& filename() const { return filename_; }
    const QString& visible_fact() const { return visible_fact_; }
    const QString& confidence() const { return confidence_; }
    const QStringList& related_findings() const { return related_findings_; }
    // The line a report prints for it: 图片 2（a.png）：F｜置信度：高
    QString text() const;
    Json to_dict() const;
    bool operator==(const AnalysisEvidenceItem&) const = default;

private:
    QString evidence_id_, evidence_type_;
    std::optional<int> image_index_;
    QString filename_, visible_fact_, confidence_;
    QStringList related_findings_;
};

using AnalysisEvidenceEntry = std::variant<QString, AnalysisEvidenceItem>;
// Gives one readable line for either form of evidence, so callers need not inspect the variant
// themselves.
QString evidence_entry_text(const AnalysisEvidenceEntry& entry);

// ---------------------------------------------------------------------------------------------
// The one report model.

struct AnalysisReportFields {
    QString module_key;
    QString module_title;
    std::vector<AnalysisSection> sections;
    QString provider_id;
    QString input_fingerprint;
    QString report_title;
    QString analysis_type;
    Json scope = Json::object();  // label → text, printed in insertion order
    QString generated_at;
    QStringList executive_summary;
    QStringList key_findings;
    // Plain texts and full evidence records may be mixed in one list, and their order is kept by
    // the vector.
    std::vector<AnalysisEvidenceEntry> evidence_items;
    std::vector<AnalysisCaseStudy> case_studies;
    std::vector<AnalysisSection> dimension_sections;
    std::vector<AnalysisMatrixItem> opportunity_matrix;
    std::vector<AnalysisColor> color_palette;
    QStringList design_recommendations;
    QStringList concept_directions;
    QStringList risks;
    QStringList validation_plan;
    QStringList limitations;
    AnalysisBrandContext brand_context = DEFAULT_VELTO_BRAND_CONTEXT;
    // Empty means that no alignment was produced, which differs from an alignment whose five lists
    // are empty.
    std::optional<AnalysisBrandAlignment> brand_alignment;
    std::vector<AnalysisScoreItem> scores;
    std::vector<AnalysisPriorityAction> priority_actions;
    std::vector<AnalysisNameCandidate> candidate_names;
    std::vector<AnalysisFlowStep> method_chain;
    QStringList claim_warnings;
    QString mock_disclaimer = MOCK_DISCLAIMER;
    Json metadata = Json::object();
    // The defaults of this field, mock_disclaimer and is_mock together describe a local demo. A
    // provider that returns real results has to override them, above all is_mock, or its report is
    // labelled as a demo.
    QString provider_display_name = QStringLiteral("本地演示");
    QString model_id;
    QString model_display_name;
    // Records, or maps of their fields; anything else is refused.
    std::vector<std::variant<AnalysisGroundingSource, Json>> grounding_sources;
    QStringList warnings;
    Json usage_summary = Json::object();
    bool is_mock = true;
    QString provider_disclaimer;
};

class AnalysisReport {
public:
    // Taken by value so that a caller finished with its fields can std::move them in and avoid
    // copying the many lists. Maps among the grounding sources become records here.
    explicit AnalysisReport(AnalysisReportFields fields);

    const QString& module_key() const { return f_.module_key; }
    const QString& module_title() const { return f_.module_title; }
    const std::vector<AnalysisSection>& sections() const { return f_.sections; }
    const QString& provider_id() const { return f_.provider_id; }
    const QString& input_fingerprint() const { return f_.input_fingerprint; }
    const QString& report_title() const { return f_.report_title; }
    const QString& analysis_type() const { return f_.analysis_type; }
    const Json& scope() const { return f_.scope; }
    const QString& generated_at() const { return f_.generated_at; }
    const QStringList& executive_summary() const { return f_.executive_summary; }
    const QStringList& key_findings() const { return f_.key_findings; }
    const std::vector<AnalysisEvidenceEntry>& evidence_items() const { return f_.evidence_items; }
    const std::vector<AnalysisCaseStudy>& case_studies() const { return f_.case_studies; }
    const std::vector<AnalysisSection>& dimension_sections() const { return f_.dimension_sections; }
    const std::vector<AnalysisMatrixItem>& opportunity_matrix() const { return f_.opportunity_matrix; }
    const std::vector<AnalysisColor>& color_palette() const { return f_.color_palette; }
    const QStringList& design_recommendations() const { return f_.design_recommendations; }
    const QStringList& concept_directions() const { return f_.concept_directions; }
    const QStringList& risks() const { return f_.risks; }
    const QStringList& validation_plan() const { return f_.validation_plan; }
    const QStringList& limitations() const { return f_.limitations; }
    const AnalysisBrandContext& brand_context() const { return f_.brand_context; }
    const std::optional<AnalysisBrandAlignment>& brand_alignment() const { return f_.brand_alignment; }
    const std::vector<AnalysisScoreItem>& scores() const { return f_.scores; }
    const std::vector<AnalysisPriorityAction>& priority_actions() const { return f_.priority_actions; }
    const std::vector<AnalysisNameCandidate>& candidate_names() const { return f_.candidate_names; }
    const std::vector<AnalysisFlowStep>& method_chain() const { return f_.method_chain; }
    const QStringList& claim_warnings() const { return f_.claim_warnings; }
    const QString& mock_disclaimer() const { return f_.mock_disclaimer; }
    const Json& metadata() const { return f_.metadata; }
    const QString& provider_display_name() const { return f_.provider_display_name; }
    const QString& model_id() const { return f_.model_id; }
    const QString& model_display_name() const { return f_.model_display_name; }
    // Every entry is a record once the report is built.
    const std::vector<std::variant<AnalysisGroundingSource, Json>>& grounding_source_entries() const {
        return f_.grounding_sources;
    }
    // Builds a new vector on each call. Keep the result in a local variable before taking
    // references into it: a reference obtained from an element of the temporary dangles once the
    // statement ends.
    std::vector<AnalysisGroundingSource> grounding_sources() const;
    const QStringList& warnings() const { return f_.warnings; }
    const Json& usage_summary() const { return f_.usage_summary; }
    bool is_mock() const { return f_.is_mock; }
    const QString& provider_disclaimer() const { return f_.provider_disclaimer; }

    // The normalised fields, for building a relabelled copy (which normalises again).
    const AnalysisReportFields& fields() const { return f_; }

    // This and the following derived values are returned by value and have no field of their own
    // in AnalysisReportFields; change the fields they draw on to change them.
    QString title() const;
    int input_image_count() const;
    int image_count() const { return input_image_count(); }
    QString mock_status() const;
    QString mock_title() const;
    QString disclaimer() const;

    // Every field in field order, nested records as maps; the derived values are not included.
    Json to_dict() const;

    // The plain text that is copied and saved as .txt, and the Markdown saved as .md; both end
    // with exactly one line feed, and a demo report shows "Mock" as "本地演示".
    QString render_text() const;
    // Independent of render(), which picks between this and render_text() by format name; call it
    // directly when the format is already known.
    QString render_markdown() const;
    // "text"/"txt" or "markdown"/"md", trimmed, any case, leading dots ignored.
    QString render(const QString& format_name = QStringLiteral("text")) const;

    bool operator==(const AnalysisReport& other) const;

private:
    // Holds the fields after normalisation, so feeding fields() into a new report must leave
    // already clean values unchanged; keep that in mind when altering a normalisation rule.
    AnalysisReportFields f_;
};

// ---------------------------------------------------------------------------------------------
// The replaceable provider boundary. `analyze` may be called from several pool threads at once on
// one instance; implementations keep no per-call state in members.

class AnalysisProvider {
public:
    using ProgressCallback = std::function<void(const QString&)>;

    // Virtual so that an implementation deleted through an AnalysisProvider pointer runs its own
    // destructor.
    virtual ~AnalysisProvider() = default;
    // An implementation that does not override this identifies itself as "base", which makes it
    // indistinguishable from others that forgot to.
    virtual QString provider_id() const { return QStringLiteral("base"); }
    // Runs synchronously and returns the finished report, so failure and cancellation reach the
    // caller as exceptions. The request is const, and per-call state belongs in local variables
    // because several calls may overlap on one instance.
    virtual AnalysisReport analyze(const AnalysisRequest& request) = 0;
    // Providers with stages call the callback between them; the base ignores it.
    virtual AnalysisReport analyze_with_progress(const AnalysisRequest& request, const ProgressCallback& progress) {
        Q_UNUSED(progress);
        // Virtual dispatch reaches the implementation's own analyze, so a provider without stages
        // needs to override just that one. No callback is made on this path, so callers must not
        // wait for one. An override that does report progress should test the callback first,
        // because invoking an empty std::function throws std::bad_function_call.
        return analyze(request);
    }
};

}  // namespace qimu
