#pragma once

#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QSet>
#include <QRectF>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include "library/asset_record.h"
#include "core/error.h"

// The carousel view of the collection: the current asset large in the middle, its neighbours
// smaller, lower and fainter on both sides. Only the middle card ever gets its full image.

namespace qimu {

class ImmersiveGalleryError : public Error {
    using Error::Error;
};
using ImmersiveGalleryValueError = KindError<ImmersiveGalleryError, ErrorKind::Validation>;

// Cards painted on each side of the middle one, per effect level.
struct EffectRadii {
    int low = 4;
    int standard = 6;
    int high = 8;
};
inline constexpr EffectRadii EFFECT_RADII{};
inline constexpr int HIGH_RES_CACHE_LIMIT = 3;
inline constexpr int THUMB_CACHE_LIMIT = 24;
inline constexpr int MAX_RUNNING_DECODES = 2;
// A left drag at least this long (horizontally, in px) steps instead of clicking.
inline constexpr int GALLERY_SWIPE_THRESHOLD = 48;

class ImmersiveGallery : public QWidget {
    Q_OBJECT
public:
    // An empty `thumb_dir` means the library's THUMB_DIR.
    explicit ImmersiveGallery(QString thumb_dir = {}, QWidget* parent = nullptr);

    const QList<AssetRecord>& records() const { return records_; }
    int current_index() const { return current_index_; }
    QString effect_level() const { return effect_level_; }
    bool active() const { return active_; }

    // `ids`, when given, are the records' ids in the same order (the caller often has them
    // already; reading them out of many records is what makes a large list slow to hand over).
    void set_records(const QList<AssetRecord>& records, std::optional<qint64> preferred_item_id = std::nullopt,
                     const QList<qint64>& ids = {});
    // A changed record shown in place, found by its id; false when the gallery does not hold it.
    bool update_record(const AssetRecord& record);
    bool select_item(qint64 item_id, bool emit_selection = true);
    bool select_index(int position, bool emit_selection = true);
    bool previous_image();
    bool next_image();
    void set_active(bool active);
    // "low", "standard" or "high"; anything else throws ImmersiveGalleryValueError.
    void set_effect_level(const QString& level);
    std::vector<int> visible_indices() const;
    std::optional<QVariantMap> current_record() const;
    std::optional<qint64> current_item_id() const;

    // Card geometry in the widget's current size.
    QRectF card_rect(int position) const;
    double card_opacity(int position) const;
    int effect_radius() const;

    // Inspection, for the window's status and for tests.
    const std::vector<std::pair<int, QRectF>>& hit_list() const { return hit_list_; }
    int load_generation() const { return load_generation_; }
    int running_decode_count() const { return static_cast<int>(running_.size()); }
    int thumbnail_cache_size() const { return static_cast<int>(thumbs_.size()); }
    int full_cache_size() const { return static_cast<int>(full_.size()); }
    bool has_full_image(qint64 item_id) const { return full_.contains(item_id); }
    bool has_cached_thumbnail(qint64 item_id) const { return thumbs_.contains(item_id); }

signals:
    void current_changed(qint64 item_id);
    void asset_opened(qint64 item_id);
    void position_changed(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // asset id → pixmap, least recently used first.
    class PixmapLru {
    public:
        explicit PixmapLru(int limit) : limit_(limit) {}
        const QPixmap* touch(qint64 id);
        void put(qint64 id, QPixmap pixmap);
        bool contains(qint64 id) const { return entries_.count(id) != 0; }
        void retain_only(const QList<qint64>& ids);
        std::size_t size() const { return entries_.size(); }

    private:
        int limit_;
        std::list<qint64> order_;
        std::map<qint64, std::pair<QPixmap, std::list<qint64>::iterator>> entries_;
    };

    struct Request {
        qint64 item_id;
    };

    void announce_current(bool emit_selection);
    void request_current_full_image();
    void schedule_retry();
    void on_loaded(int position, int generation, const QImage& image);
    void on_failed(int position, int generation, const QString& error);
    QPixmap picture_for(int position);
    QPixmap scaled_to_fit(const QPixmap& picture, const QSize& area);
    bool contains_item(qint64 item_id) const;
    std::optional<qint64> item_id_at(int position) const;

    QString thumb_dir_;
    QList<AssetRecord> records_;
    QList<qint64> ids_;  // parallel to records_
    int current_index_ = -1;
    QString effect_level_ = QStringLiteral("standard");
    bool active_ = false;
    PixmapLru thumbs_{THUMB_CACHE_LIMIT};
    PixmapLru full_{HIGH_RES_CACHE_LIMIT};
    int load_generation_ = 0;
    std::map<std::pair<int, int>, Request> running_;
    std::vector<std::pair<int, QRectF>> hit_list_;
    std::optional<QPoint> drag_origin_;
    bool retry_pending_ = false;
    // The full image shrunk for the middle card, so a repaint does not rescale a large photo.
    struct ScaledPicture {
        qint64 source_key = 0;
        QSize area;
        QPixmap pixmap;
    };
    ScaledPicture scaled_;
};

}  // namespace qimu
