#pragma once
// What every tool's main does alike: --help, wrong usage, and the one failure line. Each tool
// names itself once (its kTool) and passes that name to every message.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace brelvane {

// --help (or -h) alone: prints the usage on stdout and answers true (the tool then exits 0).
inline bool helpAsked(const std::vector<std::string>& args, const char* usage) {
  if (args.size() != 1 || (args[0] != "--help" && args[0] != "-h")) return false;
  std::fputs(usage, stdout);
  return true;
}

// Positional arguments only: none empty, none that looks like an option.
inline bool plainArguments(const std::vector<std::string>& args) {
  return std::none_of(args.begin(), args.end(),
                      [](const std::string& a) { return a.empty() || (a.size() > 1 && a[0] == '-'); });
}

// Usage on stderr, after "TOOL: problem" when there is one; exit code 2.
inline int usageError(const char* tool, const std::string& problem, const std::string& usage) {
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", tool, problem.c_str());
  std::fputs(usage.c_str(), stderr);
  return 2;
}

// "TOOL: what is wrong" on stderr, after what stdout already holds; exit code 1.
inline int failure(const char* tool, const std::exception& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool, e.what());
  return 1;
}

// Tools that walk a folder tree hold one open descriptor per folder level: the soft limit
// goes up to the hard one, so the extractor and the packer reach the same depth.
inline void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace brelvane
