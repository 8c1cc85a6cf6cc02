#pragma once
// Which stretches of an image an extraction has read, and for which entry. A stretch read a
// second time is either a damaged image or, where the format lets entries share data, a
// further copy; copies are paid from a budget the reader sets from the image's own size, so
// a small image cannot turn into a huge extraction.
#include <cstdint>
#include <map>

namespace brelvane::fstree {

class Claims {
 public:
  explicit Claims(uint64_t budget) : left_(budget) {}

  struct Repeat {
    uint64_t units = 0;    // of the stretch read before
    uint64_t first = 0;    // the first of them
    uint64_t otherId = 0;  // the entry that read it first
  };
  // Records [first, first + count) as read for entry ID; returns what of it was read before.
  Repeat claim(uint64_t id, uint64_t first, uint64_t count);
  // Pays COST from the budget of copies; false (and nothing paid) when it does not cover it.
  bool spend(uint64_t cost);

 private:
  uint64_t left_;
  struct Run {
    uint64_t end;  // exclusive
    uint64_t id;
  };
  std::map<uint64_t, Run> runs_;  // by first unit; disjoint
};

}  // namespace brelvane::fstree
