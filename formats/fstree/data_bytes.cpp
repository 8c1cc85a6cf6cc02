#include <sys/stat.h>

#include <unordered_set>

#include "formats/fstree/extract.h"

namespace brelvane::fstree {

namespace {

class Counter {
 public:
  Counter(const View& fs, bool exact) : fs_(fs), exact_(exact) {}

  uint64_t run() {
    try {
      Node root = fs_.node(fs_.rootId());
      dirs_.insert(root.id);
      walk(root, 0);
    } catch (const FormatError&) {
      // Nothing can be extracted either; the extraction says why.
    }
    return total_;
  }

 private:
  void walk(const Node& dir, uint32_t depth) {
    if (depth >= kMaxDepth) return;
    std::vector<DirItem> items;
    try {
      items = fs_.list(dir, [](const std::string&) {});
    } catch (const FormatError&) {
      return;
    }
    for (const DirItem& d : items) {
      try {
        Node n = fs_.node(d.id);
        const uint32_t type = n.mode & kTypeMask;
        if (type == S_IFDIR && dirs_.insert(d.id).second) walk(n, depth + 1);
        if (type == S_IFREG && (n.links <= 1 || linked_.insert(d.id).second)) total_ += bytesOf(n);
      } catch (const FormatError&) {
      }
    }
  }

  uint64_t bytesOf(const Node& file) const {
    if (!exact_) return fs_.dataBytes(file);
    uint64_t n = 0;
    fs_.forEachPiece(file, [&](const Piece& p) { n += p.length; });
    return n;
  }

  const View& fs_;
  const bool exact_;
  std::unordered_set<uint64_t> dirs_, linked_;
  uint64_t total_ = 0;
};

}  // namespace

uint64_t dataBytes(const View& fs, bool exact) { return Counter(fs, exact).run(); }

}  // namespace brelvane::fstree
