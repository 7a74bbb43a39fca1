#pragma once

#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVariantMap>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QVBoxLayout;

#include "library/asset_record.h"

namespace qimu {

inline constexpr int ASSET_DETAILS_MINIMUM_WIDTH = 280;
inline constexpr int SAVE_STATUS_FADE_DELAY_MS = 900;
inline constexpr int SAVE_STATUS_FADE_DURATION_MS = 600;

// The rating choices: shown text and stored value.
struct RatingOption {
    QString label;
    QString value;
};
const QList<RatingOption>& rating_options();

class AssetRatingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit AssetRatingComboBox(QWidget* parent = nullptr);
    // The stored value of the current item: "", "S", "A", "B" or "C".
    QString text() const;
    // Normalised first (legacy scores and lower case are read), unknown values select 未评级.
    void setText(const QVariant& value);
    void clear();
};

// A check box that draws its own tick (and the dash of the partial state) over the indicator, so
// that it reads the same under every style.
class FavoriteCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The collection area's container: a splitter may narrow it below its contents' minimum (they
// are clipped) rather than pinning the side panels.
class CompressibleWorkspace : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override { return {0, 0}; }
};

// The inspector beside the library views. It writes nothing: edits are reported by signals and
// read back through values(); the window saves.
class DetailsPanel : public QScrollArea {
    Q_OBJECT
public:
    explicit DetailsPanel(QWidget* parent = nullptr);

    void set_record(const std::optional<QVariantMap>& record, int selected_count = 0);
    void set_multi_selection(const QList<AssetRecord>& records);
    void set_multi_selection(int count);
    void set_draft(const QVariantMap& draft, const QString& folder_name = QStringLiteral("未分类"));
    void set_draft_folder(const QString& folder_name);
    void set_save_status(const QString& text, const QString& state = {}, bool fade = false);
    QVariantMap values() const;
    void set_writable(bool writable);

    std::optional<qint64> record_id() const { return record_id_; }
    bool draft_mode() const { return draft_mode_; }
    bool writable() const { return writable_; }

    // The fourteen editors by key, in form order.
    QWidget* field(const QString& key) const;
    QLineEdit* line_field(const QString& key) const { return qobject_cast<QLineEdit*>(field(key)); }
    const QList<std::pair<QString, QWidget*>>& fields() const { return fields_; }
    AssetRatingComboBox* rating() const { return rating_; }
    FavoriteCheckBox* favorite() const { return favorite_; }
    QPlainTextEdit* notes() const { return notes_; }
    QLineEdit* path() const { return path_; }
    QLineEdit* created_at() const { return created_at_; }
    QToolButton* save_button() const { return save_button_; }
    QToolButton* source_toggle() const { return source_toggle_; }
    QWidget* source_frame() const { return source_frame_; }
    QLabel* source_value(const QString& key) const;
    QLabel* count_label() const { return count_label_; }
    QLabel* hint_label() const { return hint_label_; }
    QLabel* save_status_label() const { return save_status_; }
    // Where the resource links section sits; the window puts the section in and fills it.
    QWidget* resource_links_host() const { return resource_links_host_; }
    void set_resource_links(QWidget* section);
    QWidget* resource_links() const { return resource_links_; }

signals:
    void text_edited();
    void discrete_changed();
    void width_changed(int width);
    // After every set_record, set_multi_selection and set_draft: what record_id() names may have
    // changed (the window lists that asset's resource links).
    void record_changed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    void set_editing_enabled(bool enabled);
    void set_sources(const QVariantMap& values);
    void set_source_expanded(bool expanded);
    void reset_placeholders();
    void on_text_changed();
    void on_discrete_changed();

    std::optional<qint64> record_id_;
    bool draft_mode_ = false;
    bool record_editable_ = false;
    bool loading_ = false;
    bool writable_ = true;
    quint64 status_counter_ = 0;

    QList<std::pair<QString, QWidget*>> fields_;
    AssetRatingComboBox* rating_ = nullptr;
    FavoriteCheckBox* favorite_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QLineEdit* path_ = nullptr;
    QLineEdit* created_at_ = nullptr;
    QToolButton* save_button_ = nullptr;
    QToolButton* source_toggle_ = nullptr;
    QWidget* source_frame_ = nullptr;
    QList<std::pair<QString, QLabel*>> source_values_;
    QLabel* count_label_ = nullptr;
    QLabel* hint_label_ = nullptr;
    QLabel* save_status_ = nullptr;
    QGraphicsOpacityEffect* status_effect_ = nullptr;
    QPropertyAnimation* status_animation_ = nullptr;
    QWidget* resource_links_host_ = nullptr;
    QWidget* resource_links_ = nullptr;
};

// Source information as rich text: a link for http and https addresses only, escaped text
// otherwise, "-" when empty.
QString source_value_html(const QString& key, const QString& raw);
QString html_escape(const QString& text);

}  // namespace qimu
