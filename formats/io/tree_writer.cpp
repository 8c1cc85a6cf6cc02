/*
 * Makes entries under an open root folder, relative to folder descriptors. The caller gets a
 * descriptor from folder() or openFolder() and passes it as dir to make the entries inside. A
 * leftover in the way is removed by clear(), which refuses folders, before the entry is made. The
 * other methods call neither badEntryName() nor charge(), so callers must check names and charge
 * bytes themselves.
 */
#include "formats/io/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane {

const char* badEntryName(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is a dot name";
  if (name.find('/') != std::string::npos) return "contains '/'";
  if (name.find('\0') != std::string::npos) return "contains a NUL byte";
  return nullptr;
}

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) fail(path, "cannot create folder: " + sysError());
  struct stat st {};
  // stat follows links, so a link to a folder is accepted here, unlike in TreeWriter::folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(path, "exists and is not a folder");
  return false;
}

bool TreeWriter::clear(int dir, const std::string& name) const {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    // Set by hand because no call failed; file() recognises a folder in the way by this value.
    errno = EISDIR;
    return false;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

Fd TreeWriter::folder(int dir, const std::string& name, mode_t mode, const std::string& label) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // EEXIST may stand for a folder, a file or a link; the open below accepts nothing but a real
  // folder and so tells them apart. A folder already there keeps its own mode.
  if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST)
    fail(label, "cannot create folder: " + sysError());
  Fd sub(::openat(dir, name.c_str(), kFlags));
  if (!sub.valid() && (errno == ENOTDIR || errno == ELOOP)) {  // a leftover file or link
    if (!clear(dir, name) || ::mkdirat(dir, name.c_str(), mode) != 0)
      fail(label, "cannot replace with a folder: " + sysError());
    sub = Fd(::openat(dir, name.c_str(), kFlags));
  }
  if (!sub.valid()) fail(label, "cannot open folder: " + sysError());
  return sub;
}

Fd TreeWriter::file(int dir, const std::string& name, mode_t mode, const std::string& label) const {
  // O_EXCL fails on an existing name, so a leftover is unlinked rather than truncated, which would
  // also empty its other hard links.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(dir, name.c_str(), kFlags, mode));
  if (!fd.valid() && errno == EEXIST) {
    if (!clear(dir, name))
      fail(label, errno == EISDIR ? std::string("a folder of that name already exists")
                                  : "cannot replace: " + sysError());
    fd = Fd(::openat(dir, name.c_str(), kFlags, mode));
  }
  if (!fd.valid()) fail(label, "cannot create: " + sysError());
  return fd;
}

void TreeWriter::symlink(int dir, const std::string& name, const std::string& target,
                         const std::string& label) const {
  if (::symlinkat(target.c_str(), dir, name.c_str()) == 0) return;
  if (errno == EEXIST && clear(dir, name) && ::symlinkat(target.c_str(), dir, name.c_str()) == 0) return;
  fail(label, "cannot create symlink: " + sysError());
}

bool TreeWriter::hardLink(const std::string& first, mode_t type, int dir, const std::string& name,
                          const std::string& label) const {
  // "a/b/c" splits into "a/b" and "c"; a plain "c" gives "", which openFolder takes as the root.
  const size_t slash = first.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : first.substr(0, slash);
  const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
  Fd from = openFolder(parent);
  if (!from.valid()) return false;
  struct stat st {};
  if (::fstatat(from.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((st.st_mode & S_IFMT) != type) {
    errno = ENOENT;  // replaced by an entry of another kind since
    return false;
  }
  // The first pass may meet a leftover, clear it and go round again; EEXIST on the second ends in
  // the error below. Flags of 0 make linkat link a symlink itself, not its target.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(from.get(), base.c_str(), dir, name.c_str(), 0) == 0) return true;
    if (errno == EPERM || errno == EMLINK || errno == EXDEV) return false;
    if (errno != EEXIST || attempt == 1 || !clear(dir, name)) break;
  }
  fail(label, "cannot make a hard link to /" + first + ": " + sysError());
}

bool TreeWriter::special(int dir, const std::string& name, mode_t mode, dev_t dev) const {
  if (!clear(dir, name)) return false;
  return ::mknodat(dir, name.c_str(), mode, dev) == 0;
}

void TreeWriter::charge(uint64_t bytes, const std::string& label) {
  // Comparing before subtracting keeps the unsigned budget_ from wrapping: with 100 left, 60
  // leaves 40, and a further 50 throws and leaves the 40 untouched.
  if (bytes > budget_)
    fail(label, "the files written add up to more than may be unpacked here (" + std::to_string(budget_) +
                    " bytes were left for " + std::to_string(bytes) + ")");
  budget_ -= bytes;
}

Fd TreeWriter::openFolder(const std::string& rel) const {
  return Fd(openBeneath(root_, rel, O_RDONLY | O_DIRECTORY));
}

}  // namespace brelvane
