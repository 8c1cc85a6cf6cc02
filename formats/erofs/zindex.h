#pragma once
// Logical cluster records of a compressed inode, decoded from either index form as they are
// asked for.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/erofs/reader.h"

namespace brelvane::erofs {

struct Lcluster {
  uint32_t type = 0;        // LC_PLAIN, LC_HEAD1, LC_NONHEAD, LC_HEAD2
  uint32_t clusterofs = 0;  // heads: where the extent starts inside the logical cluster
  uint64_t pblk = 0;        // heads: first block of the physical cluster
  uint32_t delta0 = 0;      // non-heads: distance back to the head
  uint32_t cblkcnt = 0;     // first non-head of a big cluster: its block count
};

class Zindex {
 public:
  // Reads the map header and the index area of IN; throws FormatError when they are damaged.
  Zindex(const Reader& fs, const Inode& in);
  uint32_t advise() const { return advise_; }
  uint32_t algorithm(uint32_t type) const { return type == LC_HEAD2 ? algs_ >> 4 : algs_ & 0xF; }
  uint32_t lclusterBits() const { return lcb_; }
  uint64_t count() const { return total_; }
  uint32_t inlineSize() const { return idataSize_; }
  uint64_t inlineOffset() const { return idataOff_; }  // where a packed last cluster lies
  Lcluster at(uint64_t lcn) const;

 private:
  const Reader& fs_;
  std::string what_;
  bool compact_ = false;
  uint32_t advise_ = 0, algs_ = 0, lcb_ = 12, idataSize_ = 0;
  uint64_t total_ = 0, base_ = 0, end_ = 0, idataOff_ = 0;
  uint64_t initial4b_ = 0, count2b_ = 0;
  // A window of the index area, read as the records are asked for: the area's size follows
  // the size the inode claims, so it is never read whole.
  mutable std::vector<uint8_t> window_;
  mutable uint64_t windowAt_ = 0;

  const uint8_t* bytes(uint64_t pos, uint64_t len) const;
  Lcluster full(uint64_t lcn) const;
  Lcluster compacted(uint64_t lcn) const;
  void position(uint64_t lcn, uint64_t& pos, uint32_t& shift) const;
};

}  // namespace brelvane::erofs
