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

void addSystemFiles(const fs::path& tree, std::initializer_list<size_t> sizes, const std::string& names,
                    const std::string& entry) {
  const fs::path blanks = tree / names / "été ünïcödé";
  for (const fs::path& d : {tree / "app" / "Settings", tree / "bin", tree / "big dir", blanks})
    fs::create_directories(d);
  writeFile(tree / "app" / "Settings" / "Settings.apk", seededBytes("apk", 300000));
  for (size_t n : sizes)
    writeFile(tree / "bin" / ("f" + std::to_string(n)), seededBytes("f" + std::to_string(n), n));
  writeFile(blanks / "a b.txt", "blank\n");
  for (int i = 0; i < 700; ++i) writeFile(tree / "big dir" / (entry + std::to_string(i)), std::to_string(i));
}

RunResult runVellicor(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{binTool("Vellicor.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

}  // namespace testsupport
