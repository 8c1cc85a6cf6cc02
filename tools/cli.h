#pragma once
// What every tool's main does alike: --help, wrong usage, and the one failure line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace brelvane {

inline bool helpAsked(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

// Usage on stderr; exit code 2.
inline int usageError(const char* usage) {
  std::fputs(usage, stderr);
  return 2;
}

// "TOOL: what is wrong" on stderr, after what stdout already holds; exit code 1.
inline int failure(const char* tool, const std::exception& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool, e.what());
  return 1;
}

}  // namespace brelvane
