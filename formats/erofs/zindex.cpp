/*
 * Finds and decodes the record of one logical cluster in a compressed inode's index. The
 * constructor reads the map header, refuses features it cannot handle, and works out where the
 * records start, how they are packed and where they end; lookups depend on those results. at()
 * checks the cluster number and picks the full or compacted decoder, and both fetch bytes through
 * one sliding window. Const methods move that window, so threads cannot share an object without
 * locking.
 */
#include "formats/erofs/zindex.h"

#include <algorithm>

#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

constexpr uint32_t kKnownAdvise =
    ADVISE_COMPACTED_2B | ADVISE_BIG_PCLUSTER_1 | ADVISE_BIG_PCLUSTER_2 | ADVISE_INLINE_PCLUSTER;
constexpr uint64_t kWindow = 64u << 10;
constexpr uint64_t kFirstRead = 512;  // the header and, for most files, all their records

}  // namespace

Zindex::Zindex(const Reader& fs, const Inode& in) : fs_(fs), what_("inode " + std::to_string(in.nid)) {
  compact_ = in.layout == COMPRESSED_COMPACT;
  // The map header is aligned to 8 bytes: a data offset of 100 gives 104.
  const uint64_t h = (in.dataOffset() + 7) & ~uint64_t(7);
  MapHeader hdr;
  if (h < fs.source().size() && fs.source().size() - h > sizeof hdr) {
    window_.resize(size_t(std::min(kFirstRead, fs.source().size() - h)));
    fs.read(h, window_.data(), window_.size(), what_ + " compression header");
    windowAt_ = h;
    hdr = loadAs<MapHeader>(window_.data());
  } else {
    fs.read(h, &hdr, sizeof hdr, what_ + " compression header");  // names the fault
  }
  idataSize_ = hdr.idataSize;
  advise_ = hdr.advise;
  algs_ = hdr.algorithms;
  const uint8_t clusterbits = hdr.clusterbits;
  if (advise_ & ADVISE_FRAGMENT_PCLUSTER || clusterbits & 0x80)
    fs.fault(what_ + " keeps its data in fragments, which this reader cannot decode");
  if (advise_ & ADVISE_INTERLACED_PCLUSTER)
    fs.fault(what_ + " uses interlaced plain clusters, which this reader cannot decode");
  if (advise_ & ~kKnownAdvise)
    fs.fault(what_ + " has unknown compression hints 0x" + std::to_string(advise_));
  if (clusterbits & 0x78) fs.fault(what_ + " has an unknown logical cluster size field");
  if ((advise_ & ADVISE_INLINE_PCLUSTER) && !(fs.sb().incompat & INCOMPAT_ZTAILPACKING))
    fs.fault(what_ + " packs its last cluster inline but the image does not say so");
  if ((advise_ & (ADVISE_BIG_PCLUSTER_1 | ADVISE_BIG_PCLUSTER_2)) &&
      !(fs.sb().incompat & INCOMPAT_BIG_PCLUSTER))
    fs.fault(what_ + " uses big clusters but the image does not say so");
  if (!compact_ && (advise_ & ADVISE_COMPACTED_2B))
    fs.fault(what_ + " has 2-byte index hints on full indexes");
  lcb_ = fs.sb().blkszbits + (clusterbits & 7);
  // Rounded up without adding to the size, which could overflow: 10000 bytes in 4096-byte clusters
  // give 3.
  total_ = (in.size >> lcb_) + ((in.size & ((uint64_t(1) << lcb_) - 1)) != 0);

  uint64_t end;
  if (!compact_) {
    base_ = h + sizeof hdr + 8;  // the header and 8 bytes of padding
    // Bounding the count by the image size first keeps the multiplication below from overflowing.
    if (total_ > fs.source().size() / kFullIndexSize)
      fs.fault(what_ + " has more indexes than the image holds");
    end = base_ + total_ * kFullIndexSize;
  } else {
    base_ = h + sizeof hdr;
    // 4-byte records run up to a 32-byte boundary: base_ % 32 = 8 leaves 24 bytes, so 6 records.
    // On a boundary, & 7 turns 8 into 0.
    initial4b_ = std::min<uint64_t>(((32 - base_ % 32) / 4) & 7, total_);
    // Only whole packs of 16 take the 2-byte form: of 50 records with 6 before the boundary, 32
    // do, and the last 12 are 4-byte again.
    if ((advise_ & ADVISE_COMPACTED_2B) && initial4b_ < total_) count2b_ = (total_ - initial4b_) / 16 * 16;
    if (total_ > fs.source().size() / 2) fs.fault(what_ + " has more indexes than the image holds");
    uint64_t pos;
    uint32_t shift;
    position(total_ - 1, pos, shift);
    uint64_t pack = shift == 2 ? 8 : 32;
    // The area runs to the end of the last record's pack, even a part-filled one, because the
    // pack's block address sits there.
    end = (pos & ~(pack - 1)) + pack;
  }
  if (end > fs.source().size()) fs.fault(what_ + " has indexes past the end of the image");
  end_ = idataOff_ = end;
}

// Gives a record's byte position and the log2 of its size. With 6 and 32 records in the first two
// stretches, record 40 lies at base_ + 24 + 64 + 8.
void Zindex::position(uint64_t lcn, uint64_t& pos, uint32_t& shift) const {
  pos = base_;
  shift = 2;
  if (lcn < initial4b_) {
    pos += lcn * 4;
    return;
  }
  pos += initial4b_ * 4;
  lcn -= initial4b_;
  if (lcn < count2b_) {
    shift = 1;
    pos += lcn * 2;
    return;
  }
  pos += count2b_ * 2 + (lcn - count2b_) * 4;
}

// The pointer returned holds until the next call, which may refill the window.
const uint8_t* Zindex::bytes(uint64_t pos, uint64_t len) const {
  if (pos < base_ || pos > end_ || len > end_ - pos) fs_.fault(what_ + " index lies outside its area");
  if (pos < windowAt_ || pos + len > windowAt_ + window_.size()) {
    // Records are asked for in file order; a pack looks back only within itself.
    windowAt_ = pos;
    window_.resize(size_t(std::min(kWindow, end_ - pos)));
    fs_.read(windowAt_, window_.data(), window_.size(), what_ + " indexes");
  }
  return window_.data() + (pos - windowAt_);
}

Lcluster Zindex::at(uint64_t lcn) const {
  if (lcn >= total_) fs_.fault(what_ + " refers to logical cluster " + std::to_string(lcn) + " past its end");
  return compact_ ? compacted(lcn) : full(lcn);
}

Lcluster Zindex::full(uint64_t lcn) const {
  const FullIndex r = loadAs<FullIndex>(bytes(base_ + lcn * kFullIndexSize, kFullIndexSize));
  Lcluster c;
  const uint16_t adv = r.advise;
  if (adv & ~3u) fs_.fault(what_ + " index " + std::to_string(lcn) + " has unknown bits");
  c.type = adv & 3;
  c.clusterofs = r.clusterofs;
  if (c.type == LC_NONHEAD) {
    c.delta0 = uint16_t(r.blkaddrOrDelta);
    // With this flag the field holds the cluster's block count instead of a distance; such a
    // record directly follows its head, so the distance is 1.
    if (c.delta0 & kD0Cblkcnt) {
      c.cblkcnt = c.delta0 & ~kD0Cblkcnt;
      c.delta0 = 1;
    }
  } else {
    c.pblk = r.blkaddrOrDelta;
  }
  return c;
}

Lcluster Zindex::compacted(uint64_t lcn) const {
  uint64_t pos;
  uint32_t shift;
  position(lcn, pos, shift);
  const uint32_t vcnt = shift == 2 ? 2 : 16;
  const uint32_t pack = vcnt << shift;
  const uint64_t packStart = pos & ~uint64_t(pack - 1);
  const uint8_t* in = bytes(packStart, pack);
  // The last 4 bytes of a pack are its block address and the records share the rest: (8 - 4) * 8 /
  // 2 = 16 bits each, or (32 - 4) * 8 / 16 = 14.
  const uint32_t encodebits = (pack - 4) * 8 / vcnt;
  const uint32_t lobits = std::max<uint32_t>(lcb_, 12);
  // Two type bits sit above the low bits, so 4096-byte clusters (12 + 2) fit both forms, while
  // 16384-byte ones (14 + 2) fit only 4-byte records.
  if (lobits + 2 > encodebits) fs_.fault(what_ + " has logical clusters too large for its compacted indexes");
  auto decode = [&](int64_t i, uint32_t& type) {
    uint32_t bit = encodebits * uint32_t(i);
    uint32_t v = loadLe32(in + bit / 8) >> (bit & 7);
    type = (v >> lobits) & 3;
    return v & ((1u << lobits) - 1);
  };
  int64_t i = int64_t((pos - packStart) >> shift);
  Lcluster c;
  uint32_t type;
  uint32_t lo = decode(i, type);
  c.type = type;
  if (type == LC_NONHEAD) {
    c.clusterofs = 1u << lcb_;
    if (lo & kD0Cblkcnt) {
      c.cblkcnt = lo & ~kD0Cblkcnt;
      c.delta0 = 1;
    } else if (uint32_t(i) + 1 != vcnt) {
      c.delta0 = lo;
    } else {
      // The last record of a pack holds the distance forward; the one before gives it back.
      uint32_t t2;
      // If record 14 is 3 away from its head, record 15 is 4 away; right after a head it is 1,
      // after a block count 2.
      uint32_t lo2 = i > 0 ? decode(i - 1, t2) : (t2 = LC_PLAIN, 0);
      if (t2 != LC_NONHEAD)
        lo2 = 0;
      else if (lo2 & kD0Cblkcnt)
        lo2 = 1;
      c.delta0 = lo2 + 1;
    }
    return c;
  }
  c.clusterofs = lo;
  // The pack stores the block of its first cluster; count the blocks of the clusters before.
  uint64_t nblk;
  if (!(advise_ & ADVISE_BIG_PCLUSTER_1)) {
    // Each cluster is one block here, and the stored address is one below the pack's first head,
    // hence the start at 1. A non-head jumps to its head, which counts unless it lies in an
    // earlier pack.
    nblk = 1;
    while (i > 0) {
      --i;
      uint32_t t;
      uint32_t l = decode(i, t);
      if (t == LC_NONHEAD) i -= l;
      if (i >= 0) ++nblk;
    }
  } else {
    nblk = 0;
    while (i > 0) {
      --i;
      uint32_t t;
      uint32_t l = decode(i, t);
      if (t == LC_NONHEAD) {
        if (l & kD0Cblkcnt) {
          --i;
          nblk += l & ~kD0Cblkcnt;
          continue;
        }
        if (l <= 1) fs_.fault(what_ + " index " + std::to_string(lcn) + " has a broken big cluster");
        // Stops one past the record with the block count, so the next step reads it: from record 6
        // at distance 4, i becomes 4 and record 3, just after head 2, comes next.
        i -= int64_t(l) - 2;
        continue;
      }
      ++nblk;
    }
  }
  c.pblk = loadLe32(in + pack - 4) + nblk;
  return c;
}

}  // namespace brelvane::erofs
