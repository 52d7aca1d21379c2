// Files that take what a run cannot keep in memory (held log lines, the log kept for saving):
// without a name, so that they vanish however the run ends, in TMPDIR when it is set and else
// beside the target, where the run has already been told there is room and the right to write.
#pragma once

#include <cstdio>
#include <string>

namespace tolvane::engine {

// TMPDIR when set and not empty; else the folder the target will be written in; else, for a
// target that is a device, the system's temporary folder.
std::string spillFolderFor(const std::string& targetPath);

// A new empty file without a name in folder, open for reading and writing. A failure is an
// IoError that names the folder.
std::FILE* openSpillFile(const std::string& folder);

}  // namespace tolvane::engine
