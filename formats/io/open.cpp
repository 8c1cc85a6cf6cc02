/*
 * Opens inputs and folders, and compares paths by identity before a run writes. Inputs are opened
 * first and their type is checked on the descriptor, so a name replaced in between makes no
 * difference. openBeneath tries openat2 and otherwise goes through walkFolders, which
 * openFolderBeneath uses directly; both report failure through errno, which the callers turn into
 * a FormatError or an invalid Fd. checkOutputs and isInside share pathToBe, which also handles
 * names that do not exist yet, and idOf, which recognises one file under several names.
 */
#include "formats/io/open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "formats/io/error.h"

namespace brelvane {

namespace fs = std::filesystem;

namespace {

void requireRegular(const Fd& fd, const std::string& label) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(label, "cannot stat: " + sysError());
  if (S_ISDIR(st.st_mode)) fail(label, "is a folder, not a file");
  if (!S_ISREG(st.st_mode)) fail(label, "is not a regular file (a FIFO, device or socket)");
}

// Inode numbers repeat across file systems, so only the pair with the device identifies a file.
struct Id {
  dev_t dev;
  ino_t ino;
  bool operator==(const Id&) const = default;
};

// Any stat failure gives nullopt, and two nullopts compare equal, so callers test one side before
// comparing.
std::optional<Id> idOf(const std::string& path, bool followLink) {
  struct stat st {};
  int r = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return std::nullopt;
  return Id{st.st_dev, st.st_ino};
}

// The absolute path PATH will have: its folder resolved, its own name kept (a link there is
// replaced, not followed).
fs::path pathToBe(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec).lexically_normal();
  // A path such as "a/b/.." normalises to "a/", which has no last name to keep, so it is resolved
  // whole below.
  if (abs.has_filename()) {
    fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
    return ec ? abs : parent / abs.filename();
  }
  fs::path dir = fs::weakly_canonical(abs, ec);
  return ec ? abs : dir;
}

}  // namespace

Fd openInput(const std::string& path) {
  // Opening a FIFO for reading would otherwise wait for a writer before requireRegular could
  // refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail(path, "cannot open: " + sysError());
  requireRegular(fd, path);
  return fd;
}

Fd openFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fail(path, errno == ENOTDIR ? "is not a folder" : "cannot open the folder: " + sysError());
  return fd;
}

namespace {

std::string joined(const std::vector<std::string>& comps, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += (i ? "/" : "") + comps[i];
  return s;
}

// The folder of the first COUNT components of COMPS beneath DIR, walked one component at a
// time without following a link; with CREATE, missing folders are made. -1 with errno set
// on failure, and *FAILED the number of components that were reached.
int walkFolders(int dir, const std::vector<std::string>& comps, size_t count, bool create, size_t* failed) {
  // The walk starts on a descriptor of its own, so the caller keeps DIR; with COUNT 0 this one is
  // the result.
  Fd cur(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; cur.valid() && i < count; ++i) {
    if (failed) *failed = i;
    // Every ".." is refused, even one that would stay beneath DIR, with the errno openat2 gives
    // for an escape.
    if (comps[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), comps[i].c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the name meanwhile; the second openat still refuses it if
      // it is a link or a file.
      if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) return -1;
      fd = ::openat(cur.get(), comps[i].c_str(), flags);
    }
    cur = Fd(fd);
  }
  return cur.release();
}

// "a/b/c" gives three names and an empty string gives one empty name, so the result always has a
// last element.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> comps;
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    comps.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return comps;
    start = slash + 1;
  }
}

}  // namespace

int openBeneath(int dir, const std::string& rel, int flags) {
  if (rel.empty()) return ::openat(dir, ".", flags | O_CLOEXEC);
#ifdef SYS_openat2
  // A path past the platform's limit is walked below, one component at a time.
  if (rel.size() < PATH_MAX) {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long r = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    // ENOSYS comes from a kernel without openat2 and EPERM can come from a sandbox filter; both
    // fall through to the walk. Any other error is the final answer.
    if (r >= 0 || (errno != ENOSYS && errno != EPERM)) return int(r);
  }
#endif
  // Older kernels and long paths: one component at a time.
  const std::vector<std::string> comps = components(rel);
  // walkFolders sees only the names before the last, so the last needs its own check.
  if (comps.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  Fd parent(walkFolders(dir, comps, comps.size() - 1, false, nullptr));
  if (!parent.valid()) return -1;
  return ::openat(parent.get(), comps.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

Fd openFolderBeneath(int dir, const std::vector<std::string>& comps, bool create, const std::string& label) {
  size_t reached = 0;
  Fd fd(walkFolders(dir, comps, comps.size(), create, &reached));
  if (fd.valid()) return fd;
  if (errno == ENOENT && !create) return fd;
  // REACHED is the index of the name that failed: for a/b/c with b a link it is 1, and the message
  // shows "a/b".
  const std::string upTo = joined(comps, reached + 1);
  if (errno == ELOOP || errno == ENOTDIR)
    fail(label, "path goes through \"" + upTo + "\", which is not a folder (a link or a file)");
  fail(label, "cannot open folder \"" + upTo + "\": " + sysError());
}

Fd openInputBeneath(int dir, const std::string& rel, const std::string& label) {
  Fd fd(openBeneath(dir, rel, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing folder on the way gives ENOENT too, and counts as nothing there.
    if (errno == ENOENT) return fd;
    if (errno == ELOOP || errno == EXDEV)
      fail(label, "is a symbolic link, or lies beyond one; only regular files inside the folder are read");
    fail(label, "cannot open: " + sysError());
  }
  requireRegular(fd, label);
  return fd;
}

std::string readSmallFile(const std::string& path, const std::string& what, uint64_t cap) {
  return readSmallFile(openInput(path), path, what, cap);
}

std::string readSmallFile(const Fd& fd, const std::string& label, const std::string& what, uint64_t cap) {
  requireRegular(fd, label);
  auto tooLarge = [&] { fail(label, what + " larger than " + std::to_string(cap) + " bytes"); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(label, "cannot stat: " + sysError());
  // Refuses an oversized file before memory is reserved for it; exactly CAP bytes pass.
  if (uint64_t(st.st_size) > cap) tooLarge();
  std::string text;
  text.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (uint64_t off = 0;;) {
    // Reading by offset ignores and keeps the descriptor's own position, so an Fd that was read
    // before still yields the whole file.
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(label, "read error: " + sysError());
    if (n == 0) break;
    if (text.size() + size_t(n) > cap) tooLarge();  // it grew while read
    text.append(buf, size_t(n));
    off += uint64_t(n);
  }
  return text;
}

void checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::error_code ec;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& out = outputs[i];
    fs::path outPath = pathToBe(out);
    // The output's own link is identified here, while inputs are followed: an input link to the
    // output file matches, an output link to the input does not.
    std::optional<Id> outId = idOf(out, false);
    for (const std::string& in : inputs) {
      fs::path inPath = fs::weakly_canonical(fs::absolute(in, ec), ec);
      // The path test catches outputs not yet created; the identity test catches hard links, whose
      // paths differ.
      if (outPath == inPath || (outId && outId == idOf(in, true)))
        fail(out, "the output is also the input " + in + "; choose another output name");
    }
    // Looking only at earlier outputs compares each pair once.
    for (size_t j = 0; j < i; ++j)
      if (outPath == pathToBe(outputs[j]) || (outId && outId == idOf(outputs[j], false)))
        fail(out, "names the same file as the output " + outputs[j]);
  }
}

bool isInside(const std::string& path, const std::string& folder) {
  std::optional<Id> target = idOf(folder, true);
  if (!target) return false;
  // Climbs from the parent, so FOLDER is not inside itself: /a/b/c.img tests /a/b, /a, then /.
  // Ancestors that do not exist yet never match. The root is its own parent, so the loop must stop
  // there.
  for (fs::path p = pathToBe(path).parent_path();; p = p.parent_path()) {
    if (idOf(p.string(), true) == target) return true;
    if (p == p.root_path() || p.empty()) return false;
  }
}

}  // namespace brelvane
