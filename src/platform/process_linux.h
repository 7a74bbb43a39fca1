#pragma once

#include <memory>

#include <QString>
#include <QStringList>

#include "platform/platform.h"

// Process services of the Linux desktop: detached launch through posix_spawn in a new session,
// waiting for a process, and the foreground permission (which Linux desktops do not restrict).

namespace qimu::platform {

// Starts `program` in its own session with standard streams on /dev/null and no descriptor of this
// process inherited, so it outlives this process. Returns its process id, or -1 when it could not
// be started. An empty `working_dir` keeps the current one.
qint64 spawn_detached(const QString& program, const QStringList& arguments, const QString& working_dir = {});

// True while a process with this id exists and is not a zombie.
bool process_is_alive(qint64 pid);

std::unique_ptr<ProcessLauncher> make_process_launcher();
std::unique_ptr<Foreground> make_foreground();

}  // namespace qimu::platform
