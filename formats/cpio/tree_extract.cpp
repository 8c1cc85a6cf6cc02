#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <tuple>

#include "formats/cpio/safe_dir.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"
#include "formats/io/pending.h"

namespace brelvane::cpio {

namespace {

using LinkKey = std::tuple<size_t, uint32_t, uint32_t, uint32_t>;  // archive, ino, dev

bool isHardLinked(const Entry& e) { return e.type() == kRegular && e.nlink > 1; }

// Removes whatever non-folder is at `name` (a duplicate name in a later archive wins).
void clearName(int dirFd, const std::string& name, const std::string& label) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) fail(label, "a folder of that name already exists");
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) fail(label, "cannot replace: " + sysError());
}

void writeFile(int dirFd, const std::string& name, const std::string& data, mode_t perm,
               const std::string& label, uint64_t& budget) {
  if (data.size() > budget)
    fail(label, "the files written add up to more than the ramdisk may unpack to (" + std::to_string(budget) +
                    " bytes were left for " + std::to_string(data.size()) + ")");
  budget -= data.size();
  clearName(dirFd, name, label);
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) fail(label, "cannot create: " + sysError());
  Fd guard(fd);
  PendingRemoval pending(dirFd, name);  // a signal mid-way removes the cut file
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(label, "write error: " + sysError());
    done += static_cast<size_t>(n);
  }
}

// Makes NAME in DIR_FD a hard link to the file written at FIRST; false when it is gone
// (replaced by a later entry), so the caller writes a copy instead.
bool linkTo(int root, const std::vector<std::string>& first, int dirFd, const std::string& name,
            const std::string& label) {
  Fd from = openParent(root, first, false, label);
  if (!from.valid()) return false;
  clearName(dirFd, name, label);
  struct stat st {};
  if (::fstatat(from.get(), first.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (::linkat(from.get(), first.back().c_str(), dirFd, name.c_str(), 0) == 0) return true;
  if (errno == EPERM || errno == EMLINK || errno == EXDEV) return false;  // no links here: copies instead
  fail(label, "cannot create hard link: " + sysError());
}

}  // namespace

uint64_t dataBytes(const std::vector<Entry>& entries) {
  uint64_t bytes = 0;
  for (const Entry& e : entries)
    if (e.type() == kRegular) bytes += e.data.size();
  return bytes;
}

void extract(const std::string& source, const std::string& dir, const std::vector<Entry>& entries,
             uint64_t maxBytes) {
  // Hard-linked names share the bytes that one of them carries (newc: the last one). The
  // first name written gets them; the others become hard links to it.
  std::map<LinkKey, const std::string*> carriers;
  std::map<LinkKey, std::vector<std::string>> firstNames;
  uint64_t budget = maxBytes;
  size_t archive = 0;
  for (const Entry& e : entries) {
    if (e.isTrailer()) {
      ++archive;
      continue;
    }
    if (isHardLinked(e) && !e.data.empty()) carriers[{archive, e.ino, e.devMajor, e.devMinor}] = &e.data;
  }

  Fd root = openRoot(dir);
  archive = 0;
  for (const Entry& e : entries) {
    if (e.isTrailer()) {
      ++archive;
      continue;
    }
    std::vector<std::string> comps = splitName(source, e.name);
    const std::string label = source + ": entry \"" + e.name + "\"";
    uint32_t type = e.type();
    if (type != kRegular && type != kDirectory && type != kSymlink && type != kCharDev && type != kBlockDev &&
        type != kFifo && type != kSocket)
      fail(label, "unknown file type (mode " + std::to_string(e.mode) + ")");
    if (comps.empty()) {
      if (type != kDirectory) fail(label, "the root entry is not a folder");
      continue;
    }
    Fd parent = openParent(root.get(), comps, true, label);
    const std::string& last = comps.back();
    mode_t perm = static_cast<mode_t>((e.mode & 0777) | 0600);
    switch (type) {
      case kDirectory: {
        struct stat st {};
        if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) break;
          clearName(parent.get(), last, label);
        }
        if (::mkdirat(parent.get(), last.c_str(), 0755) != 0)
          fail(label, "cannot create folder: " + sysError());
        break;
      }
      case kRegular: {
        if (!isHardLinked(e)) {
          writeFile(parent.get(), last, e.data, perm, label, budget);
          break;
        }
        const LinkKey key{archive, e.ino, e.devMajor, e.devMinor};
        auto first = firstNames.find(key);
        if (first != firstNames.end() && linkTo(root.get(), first->second, parent.get(), last, label)) break;
        auto it = carriers.find(key);
        writeFile(parent.get(), last, it != carriers.end() ? *it->second : e.data, perm, label, budget);
        if (first == firstNames.end()) firstNames.emplace(key, comps);
        break;
      }
      case kSymlink: {
        if (e.data.empty()) fail(label, "symbolic link with an empty target");
        if (e.data.find('\0') != std::string::npos) fail(label, "symbolic link target holds a NUL byte");
        clearName(parent.get(), last, label);
        if (::symlinkat(e.data.c_str(), parent.get(), last.c_str()) != 0)
          fail(label, "cannot create link: " + sysError());
        break;
      }
      default:  // device nodes, fifos, sockets: the metadata file holds what they are
        writeFile(parent.get(), last, std::string(), 0644, label, budget);
        break;
    }
  }
}

}  // namespace brelvane::cpio
