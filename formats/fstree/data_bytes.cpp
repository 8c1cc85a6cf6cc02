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
      const size_t pathBytes = rel.empty() ? d.name.size() : rel.size() + 1 + d.name.size();
      if (pathBytes > fsmeta::kMaxPath) continue;
      try {
        Node n = fs_.node(d.id);
        const uint32_t type = n.mode & kTypeMask;
        if (type == S_IFDIR) {
          if (!dirs_.insert(d.id).second) continue;
          const std::string path = rel.empty() ? d.name : rel + "/" + d.name;
          total_.metadata += recordBytes(n, path);
          walk(n, path, depth + 1);
          continue;
        }
        // Only the exact count needs the path itself; the bound, its length.
        const std::string path = exact_ ? (rel.empty() ? d.name : rel + "/" + d.name) : std::string();
        auto [first, fresh] = firstPath_.try_emplace(d.id, First{path, pathBytes});
        total_.metadata += recordBytes(n, path, pathBytes, fresh ? nullptr : &first->second);
        if (type == S_IFREG && fresh) total_.data += bytesOf(n);
      } catch (const FormatError&) {
      }
    }
  }

  struct First {
    std::string path;  // exact count only
    size_t bytes = 0;
  };

  // The entry's lines in the metadata file: as the extraction writes them when exact, else
  // a bound that needs neither the formatting nor a symlink's target read.
  uint64_t recordBytes(const Node& n, const std::string& path, size_t pathBytes = 0,
                       const First* hardLinkOf = nullptr) const {
    fsmeta::Entry e = recordOf(n, exact_ ? path : std::string());
    if (hardLinkOf && exact_) e.hardLinkOf = hardLinkOf->path;
    const bool symlink = (n.mode & kTypeMask) == S_IFLNK;
    try {
      e.xattrs = fs_.xattrs(n);
      if (symlink && exact_) e.linkTarget = fs_.symlinkTarget(n);
    } catch (const FormatError&) {
    }
    if (exact_) return fsmeta::entryText(e).size();
    // A hard link to a symlink carries the target too; a target is as long as the link's size.
    const uint64_t texts =
        std::max(pathBytes, path.size()) + (hardLinkOf ? hardLinkOf->bytes : 0) + (symlink ? n.size : 0);
    return fsmeta::entryTextBound(e) + 3 * texts;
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
  std::unordered_map<uint64_t, First> firstPath_;  // entries other than folders
  Written total_;
};

}  // namespace

Written bytesWritten(const View& fs, bool exact) { return Counter(fs, exact).run(); }

}  // namespace brelvane::fstree
