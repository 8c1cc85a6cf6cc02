#pragma once
// What the superimg.exe tests share: the generator of super images, the tool, and Debian's
// make-dynpart-mappings as the judge of the metadata checksums.
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace supertest {

namespace fs = testsupport::fs;

inline testsupport::RunResult tool(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  std::vector<std::string> argv = {testsupport::binTool("superimg.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv, cwd);
}

// Writes a super image of SHAPE (and expected/NAME.img) into DIR; see gen_super.py.
inline void generate(const fs::path& dir, const std::string& shape, const std::string& fault = "") {
  std::vector<std::string> argv = {
      "python3", (testsupport::sourceDir() / "tests/tools/super/gen_super.py").string(), dir.string(), shape};
  if (!fault.empty()) argv.push_back(fault);
  auto r = testsupport::run(argv);
  if (r.exitCode != 0) throw std::runtime_error("gen_super.py: " + r.err);
}

// The lines make-dynpart-mappings prints about the metadata of SLOT. It cannot map anything
// here (no device-mapper), so its exit code says nothing: an empty answer is a pass.
inline std::string metadataComplaints(const fs::path& image, int slot) {
  auto r = testsupport::run({"make-dynpart-mappings", image.string(), std::to_string(slot)});
  std::istringstream in(r.err + r.out);
  std::string line, out;
  bool reachedMapper = false;
  while (std::getline(in, line)) {
    if (line.find("mapper") != std::string::npos || line.find("kernel") != std::string::npos) {
      reachedMapper = true;
      continue;
    }
    if (line.find(image.string()) != std::string::npos || line.find("No valid") != std::string::npos ||
        line.find("Unknown") != std::string::npos)
      out += line + "\n";
  }
  if (out.empty() && !reachedMapper)
    out = "make-dynpart-mappings stopped before the device-mapper step: " + r.err;
  return out;
}

}  // namespace supertest
