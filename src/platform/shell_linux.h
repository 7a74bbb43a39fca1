#pragma once

#include <memory>

#include <QString>

#include "platform/platform.h"

// Opening and revealing files on a Linux desktop. Paths travel as single arguments (a URL or a
// D-Bus string list), never through a shell.

namespace qimu::platform {

// The file URI that the file manager's ShowItems call expects for `path` (absolute, percent-encoded).
QString file_uri(const QString& path);

// open_path: QDesktopServices with a local-file URL. reveal_in_file_manager: the session bus
// service org.freedesktop.FileManager1 ShowItems([uri], ""), falling back to opening the folder
// that holds the file when no file manager answers.
std::unique_ptr<Shell> make_shell();

}  // namespace qimu::platform
