/*
 * Rebuilds a ramdisk archive from an unpacked folder and its recorded metadata. build() first
 * stats the recorded names, then lists the folder for new ones, and finally merges both into
 * entries in archive order. File contents are not loaded: only path and size are kept, and
 * writeArchive() later opens and streams each file, refusing one whose size differs. archiveSize()
 * works from the same list, so it needs no file access.
 */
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

// The size a regular file at ST adds to the archive, refused when a header cannot hold it.
uint64_t fileSize(const struct stat& st, const std::string& label) {
  if (static_cast<uint64_t>(st.st_size) > kMaxEntryBytes)
    fail(label, "file too large for a cpio entry (4 GiB)");
  return static_cast<uint64_t>(st.st_size);
}

// Reads exactly SIZE bytes of FD in pieces, giving each to USE; a file that is now shorter
// or longer is refused.
template <typename Use>
void readExactly(int fd, uint64_t size, const std::string& label, Use use) {
  // While bytes are still due, a read asks for no more than the remainder; once got equals size,
  // it asks for one byte more as a probe. For size 5, a 5-byte file reads 5 and then 0 and ends
  // normally, while a 6-byte file answers the probe and is refused. pread() leaves the file
  // position alone, so the same descriptor can be read twice.
  char buf[1 << 16];
  uint64_t got = 0;
  while (true) {
    size_t want = got < size ? static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - got)) : 1;
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(label, "read error: " + sysError());
    if (n == 0 || got + static_cast<uint64_t>(n) > size) {
      if (got + static_cast<uint64_t>(n) == size) break;
      fail(label, "changed size while it was packed (" + std::to_string(size) + " bytes when listed, " +
                      (n == 0 ? std::to_string(got) + " read" : "more now") + ")");
    }
    use(buf, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
}

Fd openData(const BuildResult& built, const FileData& file, const std::string& label) {
  Fd parent = openParent(built.root.get(), file.comps, false, label);
  if (!parent.valid()) fail(label, "vanished while it was packed");
  // O_NONBLOCK keeps the open from hanging if a fifo has taken the file's place. Type and size are
  // then checked on the open descriptor, so they describe the very file that will be read.
  Fd fd(::openat(parent.get(), file.comps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail(label, "cannot open: " + sysError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(label, "cannot stat: " + sysError());
  if (!S_ISREG(st.st_mode)) fail(label, "is no longer a regular file");
  if (static_cast<uint64_t>(st.st_size) != file.size)
    fail(label, "changed size while it was packed (" + std::to_string(file.size) + " bytes when listed, " +
                    std::to_string(st.st_size) + " now)");
  return fd;
}

std::string readLinkAt(int dirFd, const std::string& name, const std::string& label) {
  // readlinkat() cuts a long target silently and adds no NUL, so a completely filled buffer is
  // treated as too long. Targets of up to 4096 bytes pass.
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

bool isSpecial(uint32_t type) {
  return type == kCharDev || type == kBlockDev || type == kFifo || type == kSocket;
}

// Every path below the folder, parents before children, names sorted; links not followed.
void listTree(int dirFd, const std::string& prefix, const std::string& label, std::vector<std::string>& out) {
  // closedir() closes the descriptor it was given, yet dirFd is still needed for the stats and
  // opens below, hence the duplicate. A duplicate shares its read position with dirFd, which is
  // why the stream is rewound before reading.
  int fd = ::dup(dirFd);
  if (fd < 0) fail(label, "cannot read folder: " + sysError());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    fail(label, "cannot read folder: " + sysError());
  }
  ::rewinddir(d);
  // Names are collected and the stream closed before descending, so no directory stream stays open
  // during the recursion. Sorting makes the result independent of the order readdir() happens to
  // give.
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
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      fail(label + "/" + rel, "cannot stat: " + sysError());
    if (S_ISDIR(st.st_mode)) {
      // The folder could have been swapped for a link since the stat; O_NOFOLLOW makes the open
      // fail then.
      int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail(label + "/" + rel, "cannot open folder: " + sysError());
      Fd g(sub);
      listTree(sub, rel, label, out);
    }
  }
}

}  // namespace

BuildResult build(const std::string& dir, const Meta& meta) {
  BuildResult result;
  result.dir = dir;
  result.root = openRoot(dir);
  const Fd& root = result.root;

  struct Present {
    std::vector<std::string> comps;
    std::optional<struct stat> st;
  };
  // Runs parallel to meta.entries. Slots of trailers stay empty and are not looked at, because
  // both passes handle trailers first.
  std::vector<Present> present(meta.entries.size());
  std::set<std::string> recorded;
  // The names that carry a linked file's data, and which file on disk each is now.
  std::map<LinkKey, std::pair<dev_t, ino_t>> liveCarriers;
  uint32_t maxIno = 0;
  // Counts the trailers passed, so equal inode numbers in two concatenated archives do not count
  // as one file. The second pass restarts the count and must advance it in the same way.
  size_t archive = 0;
  for (size_t i = 0; i < meta.entries.size(); ++i) {
    const Entry& e = meta.entries[i].entry;
    maxIno = std::max(maxIno, e.ino);
    if (e.isTrailer()) {
      ++archive;
      continue;
    }
    const std::string label = dir + "/" + e.name;
    present[i].comps = splitName(dir, e.name);
    present[i].st = statEntry(root.get(), present[i].comps, label);
    // The normalised name goes in, because listTree() yields paths without "./"; a recorded
    // "./init" would otherwise be added again as new.
    recorded.insert(joinName(present[i].comps));
    if (present[i].st && meta.entries[i].hasData && e.type() == kRegular && e.nlink > 1)
      liveCarriers[{archive, e.ino, e.devMajor, e.devMinor}] = {present[i].st->st_dev, present[i].st->st_ino};
  }

  std::vector<std::pair<Entry, std::optional<FileData>>> added;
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
    // Numbering continues above the highest recorded inode, so a new file cannot be mistaken for a
    // link to a recorded one: with a maximum of 300, the first new entry gets 301.
    e.ino = ++maxIno;
    uint32_t type = diskType(*st, label);
    e.mode = type | (static_cast<uint32_t>(st->st_mode) & 07777);
    e.nlink = type == kDirectory ? 2 : 1;
    std::optional<FileData> file;
    if (type == kRegular) file = FileData{comps, fileSize(*st, label)};
    if (type == kSymlink) e.data = readLinkAt(parent.get(), comps.back(), label);
    added.emplace_back(std::move(e), std::move(file));
  }
  result.added = added.size();

  // Without any trailer this stays one past the end, so the merge loop never reaches it and the
  // new entries are appended after the loop.
  size_t lastTrailer = meta.entries.size();
  for (size_t i = 0; i < meta.entries.size(); ++i)
    if (meta.entries[i].entry.isTrailer()) lastTrailer = i;

  // Keeps entries and files the same length, since writeArchive() and archiveSize() pair them by
  // index.
  auto push = [&](Entry e, std::optional<FileData> file = std::nullopt) {
    result.entries.push_back(std::move(e));
    result.files.push_back(std::move(file));
  };
  auto pushAdded = [&] {
    for (auto& [e, file] : added) push(std::move(e), std::move(file));
    added.clear();
  };
  archive = 0;
  for (size_t i = 0; i < meta.entries.size(); ++i) {
    if (i == lastTrailer) pushAdded();
    const MetaEntry& m = meta.entries[i];
    Entry e = m.entry;
    if (e.isTrailer()) {
      ++archive;
      push(std::move(e));
      continue;
    }
    if (present[i].comps.empty()) {  // the root entry "."
      push(std::move(e));
      continue;
    }
    if (!present[i].st) {
      ++result.removed;
      continue;
    }
    const std::string label = dir + "/" + e.name;
    uint32_t type = diskType(*present[i].st, label);
    // Must come before the type comparison below, which would otherwise turn the recorded device,
    // fifo or socket into a plain file.
    if (type == kRegular && isSpecial(e.type())) {
      push(std::move(e));  // placeholder of a device node, fifo or socket
      continue;
    }
    // When the kind of file changed on disk, the type bits follow the disk while the low twelve
    // permission bits stay as recorded.
    if (type != e.type()) e.mode = type | (e.mode & 07777);
    std::optional<FileData> file;
    if (type == kSymlink) {
      Fd parent = openParent(root.get(), present[i].comps, false, label);
      if (!parent.valid()) fail(label, "vanished while reading the folder");
      e.data = readLinkAt(parent.get(), present[i].comps.back(), label);
    } else if (type == kRegular) {
      // The folder as it stands decides: a name is still one file with its carrier only when
      // both are one file on disk; an edit that replaced it makes it a file of its own.
      const auto carrier = liveCarriers.find({archive, e.ino, e.devMajor, e.devMinor});
      // Take a, b and c with one inode, c carrying the bytes. If a is still the same disk file as
      // c, it goes out without data. If b was replaced, it gets a fresh inode, a link count of 1
      // and its own bytes. If c is gone from the folder and no other carrier remains, a and b each
      // bring their bytes.
      const bool linked = e.nlink > 1 && carrier != liveCarriers.end();
      const bool sameFile =
          linked && carrier->second == std::make_pair(present[i].st->st_dev, present[i].st->st_ino);
      if (linked && !sameFile) e.ino = ++maxIno, e.nlink = 1;
      if (!(linked && sameFile && !m.hasData))
        file = FileData{present[i].comps, fileSize(*present[i].st, label)};
    }
    push(std::move(e), std::move(file));
  }
  // Reached only when the metadata had no trailer, as pushAdded() empties the list once it has
  // run. The new entries then need a trailer to close the archive.
  if (!added.empty()) {
    pushAdded();
    Entry trailer;
    trailer.name = kTrailerName;
    trailer.nlink = 1;
    push(std::move(trailer));
  }
  return result;
}

void writeArchive(const BuildResult& built, ByteSink& out) {
  ArchiveWriter w(out);
  for (size_t i = 0; i < built.entries.size(); ++i) {
    const Entry& e = built.entries[i];
    const auto& file = built.files[i];
    if (!file) {
      w.begin(e, e.data.size(), e.crcFormat ? byteSum(e.data) : e.check);
      w.data(e.data.data(), e.data.size());
      w.end(e);
      continue;
    }
    const std::string label = built.dir + "/" + e.name;
    Fd fd = openData(built, *file, label);
    uint32_t sum = 0;
    // Adds bytes as byteSum() does, but across pieces, so the file need not be held in memory.
    auto add = [&](const char* p, size_t n) {
      for (size_t k = 0; k < n; ++k) sum += static_cast<unsigned char>(p[k]);
    };
    if (e.crcFormat) readExactly(fd.get(), file->size, label, add);  // the check goes before the bytes
    const uint32_t check = sum;
    // The lambda adds to sum by reference, so it has to start from zero again for the second pass.
    sum = 0;
    w.begin(e, file->size, e.crcFormat ? check : e.check);
    readExactly(fd.get(), file->size, label, [&](const char* p, size_t n) {
      if (e.crcFormat) add(p, n);
      w.data(p, n);
    });
    // An edit that keeps the size passes readExactly(); comparing both sums catches content that
    // changed the total between the two reads. The header is already out by then, so the output so
    // far is incomplete.
    if (e.crcFormat && sum != check) fail(label, "changed while it was packed");
    w.end(e);
  }
}

uint64_t archiveSize(const BuildResult& built) {
  uint64_t pos = 0;
  for (size_t i = 0; i < built.entries.size(); ++i) {
    const Entry& e = built.entries[i];
    // Uses the listed sizes, which writeArchive() insists on, and the writer's own rounding, so
    // both arrive at the same length.
    pos = recordEnd(pos, e.name.size(), built.files[i] ? built.files[i]->size : e.data.size(), e.padAfter);
  }
  return pos;
}

}  // namespace brelvane::cpio
