#pragma once

class QWidget;

namespace qimu {

// The window's few contacts with the AI image page, kept apart from its own header.
void set_ai_image_read_only(QWidget* page, bool read_only);
// Saves the open draft, stops the providers and closes the page's store.
void close_ai_image_workbench(QWidget* page);

}  // namespace qimu
