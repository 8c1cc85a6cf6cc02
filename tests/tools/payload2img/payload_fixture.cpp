/*
 * Makes test payloads by running a Python generator as a child process, and runs the payload
 * converter on them. Tests either call generate() for a folder of their own or shared(), which
 * generates a new combination of scenario and flags once and hands back the same folder
 * afterwards. payloadIn() then turns that folder into the file name the converter takes.
 */
#include "payload_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace payloadtest {

using namespace testsupport;

void generate(const std::string& scenario, const fs::path& out, const std::vector<std::string>& flags) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (sourceDir() / "tests/tools/payload2img/make_payload.py").string(),
                                sourceDir().string(), scenario, out.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto r = run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

const fs::path& shared(const std::string& scenario, const std::vector<std::string>& flags) {
  static TempDir root;
  static std::map<std::string, fs::path> made;
  std::string key = scenario;
  for (const auto& f : flags) key += f;
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  // The map only grows, so its size gives a fresh folder name: 0, then 1, and so on.
  fs::path dir = root / std::to_string(made.size());
  generate(scenario, dir, flags);
  // std::map keeps its elements in place, so the returned reference stays valid as later payloads
  // are added.
  return made[key] = dir;
}

fs::path payloadIn(const fs::path& dir) {
  return fs::exists(dir / "ota.zip") ? dir / "ota.zip" : dir / "payload.bin";
}

RunResult payload2img(const std::vector<std::string>& args) {
  std::vector<std::string> argv{binTool("payload2img.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {}, 120);
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With EC passed in, a missing folder gives an end iterator instead of an exception, and the
  // list stays empty.
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace payloadtest
