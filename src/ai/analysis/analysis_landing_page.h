#pragma once

#include <vector>

#include <QFrame>
#include <QScrollArea>

class QGridLayout;
class QLabel;
class QPushButton;

namespace qimu {

// One module on the landing page: its step number, title, description and a start button.
class AnalysisModuleCard : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisModuleCard(const QString& module_key, QWidget* parent = nullptr);
    const QString& module_key() const { return module_key_; }
    QPushButton* start_button() const { return start_; }

signals:
    void start_requested(const QString& module_key);

private:
    QString module_key_;
    QPushButton* start_ = nullptr;
};

// The overview of the analysis center: the workflow banner over the module cards, in one column
// below 760 px of viewport width and two from there on.
class AIAnalysisLandingPage : public QScrollArea {
    Q_OBJECT
public:
    static inline const int TWO_COLUMN_WIDTH = 760;

    explicit AIAnalysisLandingPage(QWidget* parent = nullptr);
    void set_cards(const std::vector<AnalysisModuleCard*>& cards);
    const std::vector<AnalysisModuleCard*>& cards() const { return cards_; }
    int column_count() const { return columns_; }
    QLabel* workflow_banner() const { return banner_; }
    QGridLayout* grid() const { return grid_; }
    void _reflow(bool force = false);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QGridLayout* grid_ = nullptr;
    QLabel* banner_ = nullptr;
    std::vector<AnalysisModuleCard*> cards_;
    int columns_ = 0;
};

}  // namespace qimu
