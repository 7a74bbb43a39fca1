/*
 * Declares Qt form pages that build their own input widgets, judge whether the input is sufficient
 * and turn it into an AnalysisRequest. They plug into BaseAnalysisModulePage by overriding its
 * hooks: _build_form receives the layout to fill, _validation_messages and _inputs_valid report on
 * the input, and _build_request and _clear_fields are supplied by each concrete form. Pages led by
 * images take their checks and button handling from ImageLedAnalysisForm, while TrendAnalysisForm
 * brings its own. Widget pointers start as null and the accessors return them as they stand, so
 * the form must be built before a caller uses them.
 */
#pragma once

#include "ai/analysis/analysis_image_input.h"
#include "ai/analysis/analysis_module_page.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;
class QWidget;

// The four research module pages: brand DNA, hot-product DNA, selling points and trend radar.
namespace qimu {

QLabel* _section_heading(const QString& text);
void _configure_line_edit(QLineEdit* edit, const QString& placeholder);
void _configure_text_edit(QPlainTextEdit* edit, const QString& placeholder, int height = 82);

// The three image-led forms share one shape: a required image input, optional texts, two buttons.
class ImageLedAnalysisForm : public BaseAnalysisModulePage {
    Q_OBJECT
public:
    QPushButton* clear_button() const { return clear_; }
    QPushButton* run_button() const { return run_; }
    AnalysisImageInput* required_images() const { return required_; }

protected:
    using BaseAnalysisModulePage::BaseAnalysisModulePage;
    // The three image-led subclasses override neither the two checks nor _update_submit_state, so
    // a change here reaches all of them at once.
    bool _inputs_valid() const override;
    QStringList _validation_messages() const override;
    void _update_submit_state() override;
    // Adds the "清空" and run buttons, right-aligned.
    void add_buttons(QVBoxLayout* layout, const QString& prefix, const QString& run_text);
    void watch_required(AnalysisImageInput* input);

    // Plain pointers, and no destructor here deletes them; as usual in Qt, their lifetime has to
    // come from a parent widget.
    AnalysisImageInput* required_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* run_ = nullptr;
};

class BrandDNAAnalysisForm : public ImageLedAnalysisForm {
    Q_OBJECT
public:
    // The provider arrives as a shared_ptr by value, so the caller may keep its own reference and
    // share ownership.
    explicit BrandDNAAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent = nullptr);

protected:
    void _build_form(QVBoxLayout* layout) override;
    AnalysisRequest _build_request() const override;
    void _clear_fields() override;

private:
    QLineEdit* name_ = nullptr;
    QLineEdit* focus_ = nullptr;
    QPlainTextEdit* evidence_ = nullptr;
};

class HotProductDNAAnalysisForm : public ImageLedAnalysisForm {
    Q_OBJECT
public:
    explicit HotProductDNAAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent = nullptr);

protected:
    void _build_form(QVBoxLayout* layout) override;
    AnalysisRequest _build_request() const override;
    void _clear_fields() override;

private:
    QPlainTextEdit* description_ = nullptr;
    QLineEdit* competitor_ = nullptr;
    QLineEdit* price_ = nullptr;
    QLineEdit* focus_ = nullptr;
};

class SellingPointAnalysisForm : public ImageLedAnalysisForm {
    Q_OBJECT
public:
    explicit SellingPointAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent = nullptr);
    // The base class has room for one required input only, so the second image input is held here
    // and needs its own accessor; required_images() never returns it.
    AnalysisImageInput* scene_images() const { return scene_; }

protected:
    void _build_form(QVBoxLayout* layout) override;
    AnalysisRequest _build_request() const override;
    void _clear_fields() override;

private:
    AnalysisImageInput* scene_ = nullptr;
    QPlainTextEdit* scene_text_ = nullptr;
    QLineEdit* material_ = nullptr;
    QPlainTextEdit* requirements_ = nullptr;
};

// Derives straight from the base page, so nothing of the image-led validation applies: this class
// has to supply its own checks, submit state and clear button.
class TrendAnalysisForm : public BaseAnalysisModulePage {
    Q_OBJECT
public:
    explicit TrendAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent = nullptr);

    QString analysis_mode() const;
    QString market_period() const;
    QString target_season() const;
    QStringList selected_dimensions() const;
    bool set_analysis_mode(const QString& mode, bool notify = true);
    bool start_all_analysis();

    QPushButton* clear_button() const { return clear_; }
    QPushButton* analyze_selected_button() const { return analyze_selected_; }
    QPushButton* analyze_all_button() const { return analyze_all_; }
    AnalysisImageInput* reference_images() const { return images_; }
    QCheckBox* dimension_box(const QString& key) const;
    QComboBox* season_box() const { return season_; }
    QLineEdit* custom_season_edit() const { return custom_; }
    QWidget* custom_row() const { return custom_row_; }

protected:
    void _build_form(QVBoxLayout* layout) override;
    bool _inputs_valid() const override;
    QStringList _validation_messages() const override;
    AnalysisRequest _build_request() const override;
    void _clear_fields() override;
    void _update_submit_state() override;

private:
    bool custom_season_missing() const;
    void _update_target_season_visibility();

    QString mode_;
    QButtonGroup* mode_group_ = nullptr;
    QLabel* mode_help_ = nullptr;
    QStackedWidget* scope_stack_ = nullptr;
    QComboBox* period_ = nullptr;
    QComboBox* season_ = nullptr;
    QLineEdit* custom_ = nullptr;
    QWidget* custom_row_ = nullptr;
    QLineEdit* focus_ = nullptr;
    // A vector of pairs keeps the boxes in the order they were added. Unlike a map it does not
    // enforce unique keys, so whoever fills it must do so.
    std::vector<std::pair<QString, QCheckBox*>> dimensions_;
    AnalysisImageInput* images_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* analyze_selected_ = nullptr;
    QPushButton* analyze_all_ = nullptr;
};

}  // namespace qimu
