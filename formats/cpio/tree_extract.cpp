#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <tuple>

#include "formats/cpio/safe_dir.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"
#include "formats/io/pending.h"
#include "formats/io/tree_writer.h"

namespace brelvane::cpio {

namespace {

using LinkKey = std::tuple<size_t, uint32_t, uint32_t, uint32_t>;  // archive, ino, dev

bool isHardLinked(const Entry& e) { return e.type() == kRegular && e.nlink > 1; }

// A later entry of the same name replaces an earlier one (a duplicate name in a later archive wins).
void writeFile(TreeWriter& tree, int dirFd, const std::string& name, const std::string& data, mode_t perm,
               const std::string& label) {
  tree.charge(data.size(), label);
  Fd fd = tree.file(dirFd, name, perm, label);
  PendingRemoval pending(dirFd, name);  // a signal mid-way removes the cut file
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(label, "write error: " + sysError());
    done += static_cast<size_t>(n);
  }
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
  std::map<LinkKey, std::string> firstNames;
  size_t archive = 0;
  for (const Entry& e : entries) {
    if (e.isTrailer()) {
      ++archive;
      continue;
    }
    if (isHardLinked(e) && !e.data.empty()) carriers[{archive, e.ino, e.devMajor, e.devMinor}] = &e.data;
  }

  Fd root = openRoot(dir);
  TreeWriter tree(root.get(), maxBytes);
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
      case kDirectory:
        tree.folder(parent.get(), last, 0755, label);
        break;
      case kRegular: {
        if (!isHardLinked(e)) {
          writeFile(tree, parent.get(), last, e.data, perm, label);
          break;
        }
        const LinkKey key{archive, e.ino, e.devMajor, e.devMinor};
        // A first name gone since (replaced by a later entry), or a folder that keeps no
        // hard links: this name gets a copy.
        auto first = firstNames.find(key);
        if (first != firstNames.end() && tree.hardLink(first->second, S_IFREG, parent.get(), last, label))
          break;
        auto it = carriers.find(key);
        writeFile(tree, parent.get(), last, it != carriers.end() ? *it->second : e.data, perm, label);
        if (first == firstNames.end()) firstNames.emplace(key, joinName(comps));
        break;
      }
      case kSymlink:
        if (e.data.empty()) fail(label, "symbolic link with an empty target");
        if (e.data.find('\0') != std::string::npos) fail(label, "symbolic link target holds a NUL byte");
        tree.symlink(parent.get(), last, e.data, label);
        break;
      default:  // device nodes, fifos, sockets: the metadata file holds what they are
        writeFile(tree, parent.get(), last, std::string(), 0644, label);
        break;
    }
  }
}

}  // namespace brelvane::cpio
