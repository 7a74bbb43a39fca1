#pragma once

class QWidget;

namespace qimu {

// The window's few contacts with the AI image page, kept apart from its own header.
void set_ai_image_read_only(QWidget* page, bool read_only);
// Saves the open draft, stops the providers and closes the page's store.
void close_ai_image_workbench(QWidget* page);
// Writes a conversation draft still waiting for its save; the store's error passes on.
void save_ai_image_draft(QWidget* page);

}  // namespace qimu
