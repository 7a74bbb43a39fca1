/*
 * Builds analysis reports through the local mock provider and writes small PNG files to disk. A
 * report is made from a module key plus optional inputs, selections and image paths, and can then
 * be copied under another provider label without running the analysis again.
 */
#pragma once

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include "ai/services/local_mock_provider.h"
#include "core/image_codec.h"
#include "test_support.h"

// Reports and images shared by the analysis deck tests.
namespace qimu::deck_test {

using Inputs = std::vector<std::pair<QString, QString>>;
using Selections = std::vector<std::pair<QString, QStringList>>;

inline AnalysisReport demo_report(const QString& module, const Inputs& inputs = {}, const Selections& selections = {},
                                  const QStringList& images = {}) {
    Inputs all = inputs;
    // A fixed time is passed as an ordinary input, after the caller's own pairs, so callers need
    // not supply one.
    all.emplace_back("generated_at", "2025-03-08 09:30:00");
    return LocalMockAnalysisProvider().analyze(
        AnalysisRequest({.module_key = module, .text_inputs = all, .image_paths = images, .selections = selections}));
}

// The same report under another provider label.
inline AnalysisReport relabelled(const AnalysisReport& report, const QString& provider_id, bool is_mock) {
    AnalysisReportFields f = report.fields();
    f.provider_id = provider_id;
    f.is_mock = is_mock;
    return AnalysisReport(f);
}

inline QString write_png(const QString& path, QSize size = {40, 20}, QColor color = Qt::darkRed) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(color);
    // The parent folders are made first, so a path in a new subfolder works; mkpath also succeeds
    // when they already exist.
    QDir().mkpath(QFileInfo(path).absolutePath());
    test::write_file(path, encode_png(image));
    return path;
}

}  // namespace qimu::deck_test
