#pragma once
// Running a tool as a child under resource limits, and snapshots that prove a run left a
// folder untouched.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace hostile {

namespace fs = std::filesystem;

struct Limits {
  uint64_t memoryBytes = uint64_t(512) << 20;  // address space (the allocator's limit under ASan)
  uint64_t fileSizeBytes = 0;                  // RLIMIT_FSIZE; 0 = none. Writes past it fail with EFBIG
  bool defaultFileSizeSignal = false;          // leave SIGXFSZ as it is: the tool must handle it
  int timeoutSeconds = 20;                     // generous: proves "no hang", not speed
};

using LimitedRun = testsupport::RunResult;

LimitedRun runLimited(const std::vector<std::string>& argv, const Limits& limits = {},
                      const fs::path& cwd = {});

// The tool's one error line starts with "TOOL: " (the name with or without ".exe").
bool startsWithToolName(const std::string& err, const std::string& tool);

// Every entry below `dir` (links not followed): type, size, mode, mtime, content or target.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& dir);
// Names directly in `dir`.
std::vector<std::string> listing(const fs::path& dir);

}  // namespace hostile
