#pragma once

namespace qimu {

// Sends the records of "qimu" and its children to standard error at INFO instead of a file, for a
// start whose log folder cannot be written. Installs the unhandled-failure hook once.
void configure_stderr_logging();

}  // namespace qimu
