#pragma once

#include <QString>

#include "ai/ppt/ai_ppt_models.h"

namespace qimu {

// The absolute canonical file a slot's attachment path names under `root`, or empty when it
// resolves outside the store (a "..", an absolute path or a symbolic link leading away).
QString resolved_slot_path(const QString& root, const QString& project_attachment_path);

// Derives every slot's `source_path` and `missing` again after a project is read from `root`.
void hydrate_project_image_paths(PptProject& project, const QString& root);

}  // namespace qimu
