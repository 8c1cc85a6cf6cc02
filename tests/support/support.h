#pragma once
// Shared test helpers: temporary folders, running real programs, files as bytes.
#include <cstdint>
#include <filesystem>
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
};

// Runs argv[0] (looked up in PATH when it has no slash) without a shell; captures both streams.
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = {});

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

}  // namespace testsupport
