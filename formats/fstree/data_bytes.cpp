#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "formats/fstree/extract.h"

namespace brelvane::fstree {

namespace {

class Counter {
 public:
  Counter(const View& fs, bool exact) : fs_(fs), exact_(exact) {}

  Written run() {
    fsmeta::Metadata head;
    head.image = fs_.imageParams();
    head.erofs = fs_.erofsParams();
    total_.metadata = fsmeta::serialize(head).size();
    try {
      Node root = fs_.node(fs_.rootId());
      dirs_.insert(root.id);
      total_.metadata += recordBytes(root, "");
      walk(root, "", 0);
    } catch (const FormatError&) {
      // Nothing can be extracted either; the extraction says why.
    }
    total_.metadata = std::min(total_.metadata, fsmeta::kMaxMetaFileBytes);
    return total_;
  }

 private:
  void walk(const Node& dir, const std::string& rel, uint32_t depth) {
    if (depth >= kMaxDepth) return;
    std::vector<DirItem> items;
    try {
      items = fs_.list(dir, [](const std::string&) {});
    } catch (const FormatError&) {
      return;
    }
    for (const DirItem& d : items) {
      const std::string path = rel.empty() ? d.name : rel + "/" + d.name;
      if (path.size() > fsmeta::kMaxPath) continue;
      try {
        Node n = fs_.node(d.id);
        const uint32_t type = n.mode & kTypeMask;
        if (type == S_IFDIR) {
          if (!dirs_.insert(d.id).second) continue;
          total_.metadata += recordBytes(n, path);
          walk(n, path, depth + 1);
          continue;
        }
        auto [first, fresh] = firstPath_.try_emplace(d.id, path);
        total_.metadata += recordBytes(n, path, fresh ? std::string() : first->second);
        if (type == S_IFREG && fresh) total_.data += bytesOf(n);
      } catch (const FormatError&) {
      }
    }
  }

  // The entry's lines in the metadata file, as the extraction writes them.
  uint64_t recordBytes(const Node& n, const std::string& path, const std::string& hardLinkOf = {}) const {
    fsmeta::Entry e = recordOf(n, path);
    e.hardLinkOf = hardLinkOf;
    try {
      e.xattrs = fs_.xattrs(n);
      if ((n.mode & kTypeMask) == S_IFLNK) e.linkTarget = fs_.symlinkTarget(n);
    } catch (const FormatError&) {
    }
    return fsmeta::entryText(e).size();
  }

  uint64_t bytesOf(const Node& file) const {
    if (!exact_) return fs_.dataBytes(file);
    uint64_t n = 0;
    fs_.forEachPiece(file, [&](const Piece& p) { n += p.length; });
    return n;
  }

  const View& fs_;
  const bool exact_;
  std::unordered_set<uint64_t> dirs_;
  std::unordered_map<uint64_t, std::string> firstPath_;  // entries other than folders
  Written total_;
};

}  // namespace

Written bytesWritten(const View& fs, bool exact) { return Counter(fs, exact).run(); }

}  // namespace brelvane::fstree
