#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace qimu::test {

// Crash tests run part of their work in a copy of the test program that is killed (SIGKILL) at a
// chosen step, so that what it leaves behind is exactly what a crash leaves.
//
// A test program with crash children calls this first thing in main(): in a child it runs
// `child(role, arguments)` and exits with its result; in the test run it returns -1.
int run_crash_child_if_asked(int argc, char** argv, int (*child)(const QString& role, const QStringList& arguments));

struct ChildOutcome {
    bool killed = false;  // ended by SIGKILL
    int exit_code = -1;   // when it exited
    QString output;       // its standard output and error
};
// Runs this program again as a child in `role` with `arguments` and waits for it to end.
ChildOutcome run_crash_child(const QString& role, const QStringList& arguments);

// Ends this process at once with SIGKILL, as a user's kill -9 would.
[[noreturn]] void kill_self();

// Makes a pass-through VFS the default, for connections opened from now on; once armed, it kills
// this process at the next write to a main database file. Armed inside a COMMIT, that leaves the
// rollback journal synced and the database half written.
void install_database_kill_switch();
void arm_kill_at_next_database_write();

}  // namespace qimu::test
