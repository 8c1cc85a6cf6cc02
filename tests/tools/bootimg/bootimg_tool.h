#pragma once
// What the bootimg.exe tests share: running the tool, patching headers, reading its key files.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace bootimgtest {

inline testsupport::RunResult tool(const std::vector<std::string>& args, const testsupport::fs::path& cwd) {
  std::vector<std::string> argv = {testsupport::binTool("bootimg.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv, cwd);
}

inline void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
inline void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

// "key<sep>value" lines; comments (#) and lines without the separator are skipped.
inline std::map<std::string, std::string> keyValues(const std::string& text, const std::string& sep) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(sep);
    if (at == std::string::npos || line[0] == '#') continue;
    m[line.substr(0, at)] = line.substr(at + sep.size());
  }
  return m;
}

}  // namespace bootimgtest
