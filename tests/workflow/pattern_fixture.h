#pragma once

#include <QDir>
#include <QImage>
#include <QStringList>

#include "platform/platform.h"
#include "workflow/design_workflow.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu::test {

// Records what the pages ask the desktop to open or reveal.
class RecordingShell : public platform::Shell {
public:
    bool open_path(const QString& path) override {
        opened << path;
        return true;
    }
    bool reveal_in_file_manager(const QString& path) override {
        revealed << path;
        return true;
    }
    QStringList opened;
    QStringList revealed;
};

// Boxes and dialogs answered without a desktop: warnings are recorded, questions get `answer`,
// the save dialog proposes `save_path`, previews are recorded.
struct RecordedPrompts {
    QStringList warnings;  // "title|text"
    QStringList previews;  // "path|title"
    bool answer = true;
    QString save_path;
    QStringList open_paths;

    PatternPrompts prompts() {
        PatternPrompts p;
        p.warn = [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; };
        p.ask = [this](QWidget*, const QString&, const QString&) { return answer; };
        p.open_files = [this](QWidget*, const QString&) { return open_paths; };
        p.save_file = [this](QWidget*, const QString&, const QString&, const QString&) { return save_path; };
        p.preview = [this](QWidget*, const QString& path, const QString& title) { previews << path + "|" + title; };
        return p;
    }
};

// A picture file of the given size.
inline QString write_picture(const QString& path, QSize size = {400, 300}, QColor color = Qt::red) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    image.save(path, "PNG");
    return path;
}

inline QString add_project(DesignWorkflowRepository& repo, const QVariantMap& values) {
    QVariantMap all = values;
    if (!all.contains("project_name")) all.insert("project_name", QStringLiteral("项目"));
    return repo.create_project(all);
}

}  // namespace qimu::test
