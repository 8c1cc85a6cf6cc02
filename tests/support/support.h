#pragma once
// Shared test helpers: temporary folders, running real programs, files as bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
  int signal = 0;         // the signal that ended it
  bool timedOut = false;  // killed after its timeout
};

// How a child starts: its folder, its timeout, its environment (empty: this process's) and
// what it does between fork and exec (async-signal-safe calls only: limits, signal dispositions).
struct ChildSetup {
  fs::path cwd;
  int timeoutSeconds = 600;
  std::vector<std::string> env;
  std::function<void()> inChild;
};

// Runs argv[0] (looked up in PATH when it has no slash) without a shell; captures both streams,
// stdin reads /dev/null. A child still running after its timeout is killed; its result then has
// exit code -1 and says so in `err`, so a hung tool fails its test instead of the whole run.
RunResult run(const std::vector<std::string>& argv, const ChildSetup& setup);
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = {}, int timeoutSeconds = 600);

// Path of a tool in the built program folder's Bin/.
fs::path binTool(const std::string& name);
fs::path programDir();
fs::path sourceDir();

void writeFile(const fs::path& p, const std::string& bytes);
std::string readFile(const fs::path& p);
// Deterministic pseudo-random bytes seeded by a name, so payloads repeat between runs.
std::string seededBytes(const std::string& seed, size_t len);
bool havePeer(const std::string& program);  // the program is on PATH (or /sbin, /usr/sbin)
// A peer's full path (e2fsprogs lives in /sbin, which a plain PATH may lack); the bare
// name when it is in none of the usual folders.
std::string peerPath(const std::string& program);
// Under CI (CI=true) a missing peer is an install fault: tests that need it fail instead of skipping.
bool missingPeerFails();

}  // namespace testsupport

// Skips the test when `program` is not installed, or fails it under CI.
#define REQUIRE_PEER(program)                                                                      \
  do {                                                                                             \
    const std::string requiredPeer_ = (program);                                                   \
    if (!::testsupport::havePeer(requiredPeer_)) {                                                 \
      if (::testsupport::missingPeerFails()) GTEST_FAIL() << requiredPeer_ << " is not installed"; \
      GTEST_SKIP() << requiredPeer_ << " is not installed";                                        \
    }                                                                                              \
  } while (0)
