#include "limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  LimitedRun r;
  // ASan reserves terabytes of address space for its shadow, so there the allocator's own
  // limit stands in for RLIMIT_AS.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(*e);
  if (kAsan)
    env.push_back("ASAN_OPTIONS=malloc_limit_mb=" + std::to_string(limits.memoryBytes >> 20) +
                  ":allocator_may_return_null=1:detect_leaks=0");
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    if (!kAsan) {
      rlimit as{limits.memoryBytes, limits.memoryBytes};
      setrlimit(RLIMIT_AS, &as);
    }
    if (limits.fileSizeBytes) {
      // A write past the limit then fails with EFBIG, as on a full disk.
      signal(SIGXFSZ, limits.defaultFileSizeSignal ? SIG_DFL : SIG_IGN);
      rlimit fsz{limits.fileSizeBytes, limits.fileSizeBytes};
      setrlimit(RLIMIT_FSIZE, &fsz);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(outPipe[0]);
  close(errPipe[0]);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

bool startsWithToolName(const std::string& err, const std::string& tool) {
  std::string stem = tool.size() > 4 && tool.ends_with(".exe") ? tool.substr(0, tool.size() - 4) : tool;
  return err.rfind(tool + ": ", 0) == 0 || err.rfind(stem + ": ", 0) == 0;
}

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream v;
    v << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_nlink << ' ' << st.st_mtim.tv_sec
      << '.' << st.st_mtim.tv_nsec << ' ';
    if (S_ISLNK(st.st_mode)) {
      v << fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(it->path(), std::ios::binary);
      v << f.rdbuf();
    }
    s[it->path().lexically_relative(dir).string()] = v.str();
  }
  return s;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostile
