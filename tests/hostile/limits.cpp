/*
 * Runs a tool under resource limits and records folder contents for comparison. runLimited
 * prepares the environment in the parent and leaves the limits to a hook for the child, so the
 * test process keeps its own. Equal snapshots from before and after a run show that nothing
 * recorded changed.
 */
#include "limits.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace hostile {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

}  // namespace

LimitedRun runLimited(const std::vector<std::string>& argv, const Limits& limits, const fs::path& cwd) {
  testsupport::ChildSetup setup;
  setup.cwd = cwd;
  setup.timeoutSeconds = limits.timeoutSeconds;
  // ASan reserves terabytes of address space for its shadow, so there the allocator's own
  // limit stands in for RLIMIT_AS.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) setup.env.push_back(*e);
  // The loop above dropped any inherited ASAN_OPTIONS, so this entry is the only one. The shift
  // turns bytes into MiB.
  if (kAsan)
    setup.env.push_back("ASAN_OPTIONS=malloc_limit_mb=" + std::to_string(limits.memoryBytes >> 20) +
                        ":allocator_may_return_null=1:detect_leaks=0");
  const rlimit core{0, 0}, as{limits.memoryBytes, limits.memoryBytes};
  const rlimit fsz{limits.fileSizeBytes, limits.fileSizeBytes};
  setup.inChild = [&] {
    setrlimit(RLIMIT_CORE, &core);
    if (!kAsan) setrlimit(RLIMIT_AS, &as);
    if (limits.fileSizeBytes) {
      // A write past the limit then fails with EFBIG, as on a full disk.
      signal(SIGXFSZ, limits.defaultFileSizeSignal ? SIG_DFL : SIG_IGN);
      // An ignored signal stays ignored across exec; by default SIGXFSZ would kill the tool before
      // it saw EFBIG.
      setrlimit(RLIMIT_FSIZE, &fsz);
    }
  };
  return testsupport::run(argv, setup);
}

bool startsWithToolName(const std::string& err, const std::string& tool) {
  // For "bootimg.exe" both "bootimg.exe: " and "bootimg: " match.
  std::string stem = tool.size() > 4 && tool.ends_with(".exe") ? tool.substr(0, tool.size() - 4) : tool;
  return err.rfind(tool + ": ", 0) == 0 || err.rfind(stem + ": ", 0) == 0;
}

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  std::error_code ec;
  // An error ends the walk without throwing, so a missing folder gives an empty snapshot.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream v;
    v << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_nlink << ' '
      << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ';
    if (S_ISLNK(st.st_mode)) {
      v << fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(it->path(), std::ios::binary);
      // Content goes last because an empty file sets failbit on v, which would block later output.
      v << f.rdbuf();
    }
    s[it->path().lexically_relative(dir).string()] = v.str();
  }
  return s;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostile
