#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brelvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// argv[0] as exec finds it: a name without a slash is looked up in PATH here, before the fork.
std::string programPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t s = 0; s <= dirs.size();) {
    size_t e = dirs.find(':', s);
    if (e == std::string::npos) e = dirs.size();
    fs::path p = fs::path(e > s ? dirs.substr(s, e - s) : ".") / prog;
    if (access(p.c_str(), X_OK) == 0) return p.string();
    s = e + 1;
  }
  return prog;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const ChildSetup& setup) {
  RunResult r;
  const std::string prog = programPath(argv.at(0));
  if (access(prog.c_str(), X_OK) != 0) return r;  // cannot be started
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : setup.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (setup.inChild) setup.inChild();
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
    execve(prog.c_str(), args.data(), setup.env.empty() ? environ : envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid > 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setup.timeoutSeconds);
    while (open > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int ready = left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) {
        kill(pid, SIGKILL);
        r.timedOut = true;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && !r.timedOut) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    if (r.timedOut)
      r.err +=
          "\n[test support: " + argv[0] + " killed after " + std::to_string(setup.timeoutSeconds) + " s]\n";
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return r;
}

RunResult run(const std::vector<std::string>& argv, const fs::path& cwd, int timeoutSeconds) {
  return run(argv, ChildSetup{cwd, timeoutSeconds, {}, {}});
}

fs::path programDir() { return BRELVANE_PROGRAM_DIR; }
fs::path binTool(const std::string& name) { return fs::path(BRELVANE_BIN_DIR) / name; }
fs::path sourceDir() { return BRELVANE_SOURCE_DIR; }

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string seededBytes(const std::string& seed, size_t len) {
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 gen(seq);
  std::string out(len, '\0');
  for (size_t i = 0; i < len; i += 8) {
    uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < len; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string peerPath(const std::string& program) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return (fs::path(dir) / program).string();
  return program;
}

bool havePeer(const std::string& program) { return peerPath(program) != program; }

bool missingPeerFails() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace testsupport
