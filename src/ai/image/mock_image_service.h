#pragma once

#include <QSize>

#include "ai/image/ai_image_workbench.h"

namespace qimu {

// The picture size of the demo: the longer side 760, the shorter at least 420; an unreadable
// ratio counts as 1:1.
QSize mock_image_size(const QString& aspect_ratio);

// One deterministic placeholder picture: the colours come from the prompt, style, base image and
// index alone. Throws AIImageError when the picture cannot be made.
QImage render_mock_image(const AIImageGenerationTask& task, int index);

// The offline provider: after `delay_ms` it answers every task with placeholder handbag pictures.
// Needs no key and no network; everything runs on the GUI thread.
class MockAIImageGenerationService : public AIImageProvider {
    Q_OBJECT

public:
    explicit MockAIImageGenerationService(int delay_ms = 1200, QObject* parent = nullptr);

    int delay_ms() const { return delay_ms_; }

    void generate_images(const AIImageGenerationTask& task) override { start(task); }
    void edit_images(const AIImageGenerationTask& task) override { start(task); }
    void continue_from_image(const AIImageGenerationTask& task) override { start(task); }

private:
    void start(const AIImageGenerationTask& task);
    void finish(const AIImageGenerationTask& task);

    int delay_ms_;
};

}  // namespace qimu
