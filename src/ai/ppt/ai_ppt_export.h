#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_models.h"
#include "office/editable_pptx_export.h"
#include "office/presentation.h"

namespace qimu {

namespace pptx {
class PptxReader;
}

// The presentation export's own failures; the save step's errors pass as the writer raises them.
class AiPptExportError : public EditablePptxExportError {
public:
    explicit AiPptExportError(QString message, ErrorKind kind = ErrorKind::General)
        : EditablePptxExportError(std::move(message), kind) {}
};

// One export's stop flag: set from the GUI thread, read at the export's checkpoints only.
class ExportCancellationToken {
public:
    bool cancelled() const { return cancelled_; }
    void cancel() { cancelled_ = true; }
    // Throws AiPptExportError "导出已取消，未写入目标文件。" once cancelled.
    void raise_if_cancelled() const;

private:
    bool cancelled_ = false;
};

struct AiPptExportResult {
    QString path;
    int slide_count = 0;
    int shape_count = 0;
    int text_shape_count = 0;
    int picture_count = 0;
    qint64 size_bytes = 0;
    QString sha256;
    bool editable = true;
    QStringList overflow_warnings;
    int empty_image_slot_count = 0;
    int low_resolution_warning_count = 0;
};

struct PptxEditability {
    int shape_count = 0;
    int text_shape_count = 0;
    int picture_count = 0;
    // "第 {page} 页对象“{name}”超出画布" for each shape beyond the page.
    QStringList overflow_warnings;
};

// Draws one slide of the project on an empty slide; `page` counts from 1.
void render_slide(pptx::Slide& slide, const PptSlide& item, const PptTheme& colors, int page, int total);

// Counts the shapes of every slide and names those that leave the page.
PptxEditability inspect_pptx_editability(const pptx::Presentation& presentation);
PptxEditability inspect_pptx_editability(const pptx::PptxReader& presentation);

using AiPptExportProgress = std::function<void(int value, const QString& message)>;

// Writes the project as an editable PPTX (ending forced to ".pptx"). The project is not changed.
// Throws AiPptExportError for the export's own failures and EditablePptxExportError or IoError as
// the atomic save reports them; a failure leaves an existing destination as it was.
AiPptExportResult export_ai_pptx(const PptProject& project, const QString& destination,
                                 const AiPptExportProgress& progress_callback = {},
                                 std::shared_ptr<ExportCancellationToken> cancellation_token = {});

// Tests only: called with the written temporary file before it is reopened and checked, so that a
// test can spoil it and see the check refuse it.
extern std::function<void(const QString& temporary_path)> _ai_ppt_export_before_check;

}  // namespace qimu
