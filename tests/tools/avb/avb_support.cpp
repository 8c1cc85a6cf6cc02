#include "avb_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

using namespace testsupport;

namespace avbtest {

fs::path key(const std::string& kind) {
  // Made once for the build tree: every test runs as its own process, and a 4096-bit key
  // takes seconds.
  const fs::path keys = programDir().parent_path() / "avb_test_keys";
  fs::create_directories(keys);
  fs::path p = keys / ("key_" + kind + ".pem");
  if (fs::exists(p)) return p;
  const fs::path made = keys / ("key_" + kind + ".pem." + std::to_string(::getpid()));
  std::vector<std::string> argv =
      kind == "ec" ? std::vector<std::string>{"openssl",    "ecparam", "-genkey", "-name",
                                              "prime256v1", "-noout",  "-out",    made.string()}
                   : std::vector<std::string>{"openssl", "genrsa", "-out", made.string(), kind};
  auto r = run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Tests running at once see either no key or a whole one, never one being written; the first
  // key made stays (link never replaces), so a test never signs with one key and checks another.
  if (::link(made.c_str(), p.c_str()) != 0 && errno != EEXIST)
    ADD_FAILURE() << "cannot keep " << p << ": " << std::strerror(errno);
  fs::remove(made);
  return p;
}

RunResult peer(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {"python3", (sourceDir() / "tests/tools/avb/avb_peer.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

std::map<std::string, std::string> peerCheck(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"check", file.string()};
  a.insert(a.end(), args.begin(), args.end());
  auto r = peer(a, file.parent_path());
  EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
  std::map<std::string, std::string> m;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" = ");
    if (at != std::string::npos) m[line.substr(0, at)] = line.substr(at + 3);
  }
  return m;
}

RunResult tool(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {binTool(name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

void expectOneLine(const RunResult& r, const std::string& toolName, const std::string& what) {
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind(toolName + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
}

}  // namespace avbtest
