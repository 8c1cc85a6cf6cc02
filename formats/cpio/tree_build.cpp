#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "formats/cpio/safe_dir.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"

namespace brelvane::cpio {

namespace {

using LinkKey = std::tuple<size_t, uint32_t, uint32_t, uint32_t>;

constexpr uint64_t kMaxEntryBytes = 0xffffffffULL;  // the header's filesize field

std::string readAt(int dirFd, const std::string& name, const std::string& label) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(label, "cannot open: " + sysError());
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(label, "cannot stat: " + sysError());
  if (!S_ISREG(st.st_mode)) fail(label, "is no longer a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxEntryBytes) fail(label, "file too large for a cpio entry (4 GiB)");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(label, "read error: " + sysError());
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxEntryBytes) fail(label, "file too large for a cpio entry (4 GiB)");
  }
  if (data.size() != static_cast<uint64_t>(st.st_size))
    fail(label, "changed size while it was packed (" + std::to_string(st.st_size) + " bytes when opened, " +
                    std::to_string(data.size()) + " read)");
  return data;
}

std::string readLinkAt(int dirFd, const std::string& name, const std::string& label) {
  char buf[4097];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
  if (n < 0) fail(label, "cannot read link: " + sysError());
  if (static_cast<size_t>(n) >= sizeof buf) fail(label, "link target too long");
  return std::string(buf, static_cast<size_t>(n));
}

uint32_t diskType(const struct stat& st, const std::string& label) {
  if (S_ISDIR(st.st_mode)) return kDirectory;
  if (S_ISREG(st.st_mode)) return kRegular;
  if (S_ISLNK(st.st_mode)) return kSymlink;
  fail(label, "unsupported file type in the folder (only files, folders and links are packed)");
}

bool isSpecial(uint32_t type) { return type == kCharDev || type == kBlockDev || type == kFifo || type == kSocket; }

// Every path below the folder, parents before children, names sorted; links not followed.
void listTree(int dirFd, const std::string& prefix, const std::string& label, std::vector<std::string>& out) {
  int fd = ::dup(dirFd);
  if (fd < 0) fail(label, "cannot read folder: " + sysError());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    fail(label, "cannot read folder: " + sysError());
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    out.push_back(rel);
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(label + "/" + rel, "cannot stat: " + sysError());
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail(label + "/" + rel, "cannot open folder: " + sysError());
      Fd g(sub);
      listTree(sub, rel, label, out);
    }
  }
}

}  // namespace

BuildResult build(const std::string& dir, const Meta& meta) {
  Fd root = openRoot(dir);
  BuildResult result;

  struct Present {
    std::vector<std::string> comps;
    std::optional<struct stat> st;
  };
  std::vector<Present> present(meta.entries.size());
  std::set<std::string> recorded;
  std::set<LinkKey> liveCarriers;
  uint32_t maxIno = 0;
  size_t archive = 0;
  for (size_t i = 0; i < meta.entries.size(); ++i) {
    const Entry& e = meta.entries[i].entry;
    maxIno = std::max(maxIno, e.ino);
    if (e.isTrailer()) { ++archive; continue; }
    const std::string label = dir + "/" + e.name;
    present[i].comps = splitName(dir, e.name);
    present[i].st = statEntry(root.get(), present[i].comps, label);
    recorded.insert(joinName(present[i].comps));
    if (present[i].st && meta.entries[i].hasData && e.type() == kRegular && e.nlink > 1)
      liveCarriers.insert({archive, e.ino, e.devMajor, e.devMinor});
  }

  std::vector<Entry> added;
  std::vector<std::string> all;
  listTree(root.get(), "", dir, all);
  for (const std::string& rel : all) {
    if (recorded.count(rel)) continue;
    const std::string label = dir + "/" + rel;
    std::vector<std::string> comps = splitName(dir, rel);
    Fd parent = openParent(root.get(), comps, false, label);
    auto st = statEntry(root.get(), comps, label);
    if (!parent.valid() || !st) fail(label, "vanished while reading the folder");
    Entry e;
    e.name = rel;
    e.ino = ++maxIno;
    uint32_t type = diskType(*st, label);
    e.mode = type | (static_cast<uint32_t>(st->st_mode) & 07777);
    e.nlink = type == kDirectory ? 2 : 1;
    if (type == kRegular) e.data = readAt(parent.get(), comps.back(), label);
    if (type == kSymlink) e.data = readLinkAt(parent.get(), comps.back(), label);
    added.push_back(std::move(e));
  }
  result.added = added.size();

  size_t lastTrailer = meta.entries.size();
  for (size_t i = 0; i < meta.entries.size(); ++i)
    if (meta.entries[i].entry.isTrailer()) lastTrailer = i;

  archive = 0;
  for (size_t i = 0; i < meta.entries.size(); ++i) {
    if (i == lastTrailer) {
      for (auto& e : added) result.entries.push_back(std::move(e));
      added.clear();
    }
    const MetaEntry& m = meta.entries[i];
    Entry e = m.entry;
    if (e.isTrailer()) {
      ++archive;
      result.entries.push_back(std::move(e));
      continue;
    }
    if (present[i].comps.empty()) {  // the root entry "."
      result.entries.push_back(std::move(e));
      continue;
    }
    if (!present[i].st) {
      ++result.removed;
      continue;
    }
    const std::string label = dir + "/" + e.name;
    uint32_t type = diskType(*present[i].st, label);
    if (type == kRegular && isSpecial(e.type())) {
      result.entries.push_back(std::move(e));  // placeholder of a device node, fifo or socket
      continue;
    }
    if (type != e.type()) e.mode = type | (e.mode & 07777);
    if (type != kDirectory) {
      Fd parent = openParent(root.get(), present[i].comps, false, label);
      if (!parent.valid()) fail(label, "vanished while reading the folder");
      bool sharedLink = type == kRegular && e.nlink > 1 && !m.hasData &&
                        liveCarriers.count({archive, e.ino, e.devMajor, e.devMinor});
      if (type == kSymlink) e.data = readLinkAt(parent.get(), present[i].comps.back(), label);
      else if (!sharedLink) e.data = readAt(parent.get(), present[i].comps.back(), label);
    }
    result.entries.push_back(std::move(e));
  }
  if (!added.empty()) {
    for (auto& e : added) result.entries.push_back(std::move(e));
    Entry trailer;
    trailer.name = kTrailerName;
    trailer.nlink = 1;
    result.entries.push_back(std::move(trailer));
  }
  return result;
}

}  // namespace brelvane::cpio
