#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QVariantMap>

#include "ai/ppt/ai_ppt_assets.h"

class QComboBox;
class QListWidget;
class QPushButton;

// The helpers and the two small choosers behind the presentation page's image tab.

namespace qimu {

class InspirationBoardRepository;

// A field with its label above it, as every panel of the page shows them.
QWidget* labelled(const QString& label, QWidget* field, QWidget* parent);

// The focus presets of the image tab, label and focal point, in the order the choice lists them.
struct FocusPreset {
    QString label;
    double x;
    double y;
};
const QList<FocusPreset>& focus_presets();
// The index of the preset nearest to (x, y) by the sum of the absolute differences.
int nearest_focus_preset(double x, double y);

// The picture at `path` fitted into `box` with its aspect kept (smaller pictures are enlarged);
// a null pixmap when it cannot be read.
QPixmap fitted_picture(const QString& path, QSize box);

// A board card as a slide picture: an "asset_image" card through the library resolver, an
// "external_image" card from the board's attachment folder (never a path leading out of it);
// nothing for any other card.
std::optional<ImageSource> board_card_image_source(const QVariantMap& card, const QString& board_id,
                                                   const std::function<std::optional<QVariantMap>(qint64)>& resolver,
                                                   const InspirationBoardRepository* store);

// A library record as a recommendation candidate or picked picture.
ImageSource library_image_source(const QVariantMap& record);

// "从灵感板选择图片": a board choice over the picture cards of the chosen board.
class BoardImagePickerDialog : public QDialog {
    Q_OBJECT

public:
    // `boards` as the store lists them; `sources` gives the pictures of one board id.
    BoardImagePickerDialog(const QList<QVariantMap>& boards,
                           std::function<QList<ImageSource>(const QString& board_id)> sources,
                           QWidget* parent = nullptr);

    QComboBox* board_choice() const { return boards_; }
    QListWidget* image_list() const { return images_; }
    QPushButton* use_button() const { return use_; }
    // The source of the current entry; none without one.
    std::optional<ImageSource> chosen() const;

private:
    void refill();

    std::function<QList<ImageSource>(const QString&)> sources_for_;
    std::vector<ImageSource> shown_;
    QComboBox* boards_ = nullptr;
    QListWidget* images_ = nullptr;
    QPushButton* use_ = nullptr;
};

// "本地确定性图片推荐": the ranked candidates with their scores and reasons, the first selected.
class ImageRecommendationDialog : public QDialog {
    Q_OBJECT

public:
    explicit ImageRecommendationDialog(const QList<ImageRecommendation>& recommendations, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    std::optional<ImageRecommendation> chosen() const;

private:
    QList<ImageRecommendation> recommendations_;
    QListWidget* list_ = nullptr;
};

// "{caption or file name} · {score} 分", as the recommendation lists show a candidate.
QString recommendation_label(const ImageSource& source, double score);

}  // namespace qimu
