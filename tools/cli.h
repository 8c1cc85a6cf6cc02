#pragma once
// What every tool's main does alike: --help, wrong usage, and the one failure line. Each tool
// names itself once (its kTool) and passes that name to every message.
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "formats/io/error.h"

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

// "TOOL: what is wrong" on stderr, after what stdout already holds; exit code 1. An
// allocation that failed is told as "TOOL: FILE: out of memory", FILE the one the tool works on.
inline int failure(const char* tool, const std::exception& e, const std::string& file = "") {
  std::fflush(stdout);
  if (dynamic_cast<const std::bad_alloc*>(&e))
    std::fprintf(stderr, "%s: %s%sout of memory\n", tool, file.c_str(), file.empty() ? "" : ": ");
  else
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  return 1;
}

// One line of a tool's log on stdout, flushed at once so a window watching it shows it as it comes.
inline void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A long run's percent on a terminal: one line on stderr, rewritten in place, ended at 100.
inline void percentOnTerminal(const char* tool, int percent) {
  std::fprintf(stderr, "\r%s: %d%%%s", tool, percent, percent == 100 ? "\n" : "");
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

// A size in bytes: digits, optionally followed by K, M, G or T (powers of 1024); never 0.
inline bool parseSize(const std::string& text, uint64_t& out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t i = 0;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (mulOverflows(v, 10, v) || addOverflows(v, uint64_t(text[i] - '0'), v)) return false;
  }
  uint64_t mul = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        mul = 1ull << 10;
        break;
      case 'm':
      case 'M':
        mul = 1ull << 20;
        break;
      case 'g':
      case 'G':
        mul = 1ull << 30;
        break;
      case 't':
      case 'T':
        mul = 1ull << 40;
        break;
      default:
        return false;
    }
    if (++i != text.size()) return false;
  }
  return !mulOverflows(v, mul, out) && out > 0;
}

// A whole decimal number, sign allowed.
inline bool parseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

}  // namespace brelvane
