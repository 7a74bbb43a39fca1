#pragma once

#include <functional>
#include <memory>

#include <QString>

class QObject;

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

// Hands `url` to the desktop's URL handler (xdg-open, the URL as one argument). False when the
// handler cannot be started. xdg-open only finds out later that no browser will take the URL:
// `failed` is then called, in `context`'s thread, when it ends with a failure. A handler still
// running when `context` goes away is left to finish on its own.
bool open_url(const QString& url, QObject* context, std::function<void()> failed);

}  // namespace qimu::platform
