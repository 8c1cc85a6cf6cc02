#include "sample_tree.h"

#include <fstream>

namespace testsupport {

std::vector<std::string> withOptions(std::vector<std::string> argv, const std::string& options) {
  size_t s = 0;
  while (s < options.size()) {
    size_t e = options.find(' ', s);
    if (e == std::string::npos) e = options.size();
    if (e > s) argv.push_back(options.substr(s, e - s));
    s = e + 1;
  }
  return argv;
}

void addHolesAndLinks(const fs::path& tree) {
  {
    std::ofstream f(tree / "holes", std::ios::binary);
    f << "head";
    f.seekp(3 << 20);
    f << "middle";
    f.seekp((6 << 20) - 4);
    f << "tail";
  }
  fs::create_symlink("Settings/Settings.apk", tree / "app" / "short");
  fs::create_symlink(std::string(200, 'L') + "/target", tree / "app" / "long");
}

}  // namespace testsupport
