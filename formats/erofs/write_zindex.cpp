#include "formats/erofs/write_zindex.h"

#include <algorithm>

#include "formats/erofs/layout.h"
#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

constexpr uint32_t kMaxDelta = kD0Cblkcnt - 1;  // larger distances are reached in steps

struct Record {
  uint32_t type = LC_NONHEAD;
  uint32_t lo = 0;      // heads: cluster offset; others: distance back (or the block count)
  uint32_t delta1 = 0;  // others: distance forward to the next head (or the end)
  uint64_t pblk = 0;    // heads
};

// The block count the kernel adds to a pack's address for the head at I (lo values as stored).
uint64_t blocksBefore(const std::vector<uint32_t>& lo, const std::vector<uint32_t>& type, int i, bool big) {
  uint64_t n = big ? 0 : 1;
  while (i > 0) {
    --i;
    if (type[size_t(i)] == LC_NONHEAD) {
      const uint32_t l = lo[size_t(i)];
      if (!big) {
        i -= int(l);
        if (i >= 0) ++n;
        continue;
      }
      if (l & kD0Cblkcnt) {
        --i;
        n += l & ~kD0Cblkcnt;
        continue;
      }
      i -= int(l) - 2;
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace

uint64_t indexBytes(uint64_t size, uint32_t blockSize) {
  const uint64_t total = (size + blockSize - 1) / blockSize;
  return sizeof(MapHeader) + (total + 1) / 2 * 8;
}

std::string compactIndexes(const std::vector<Extent>& extents, uint64_t size, uint32_t bs, uint32_t blkaddr,
                           bool big, uint16_t tailBytes) {
  const uint64_t total = (size + bs - 1) / bs;
  std::vector<Record> rec(static_cast<size_t>(total));
  std::vector<uint64_t> heads;
  uint64_t pblk = blkaddr;
  for (const Extent& e : extents) {
    const uint64_t h = e.start / bs;
    rec[size_t(h)].type = e.plain ? LC_PLAIN : LC_HEAD1;
    rec[size_t(h)].lo = uint32_t(e.start % bs);
    rec[size_t(h)].pblk = pblk;
    heads.push_back(h);
    // The records after the head up to the next extent's head (or the file's end).
    const uint64_t end = e.start + e.length;
    const uint64_t limit = end >= size ? total : end / bs;
    // An inlined extent has no blocks; its count is never read, so it says one like the smallest cluster.
    for (uint64_t l = h + 1; l < limit; ++l)
      rec[size_t(l)].lo = l == h + 1 && big ? kD0Cblkcnt | std::max<uint32_t>(e.blocks, 1)
                                            : uint32_t(std::min<uint64_t>(l - h, kMaxDelta));
    pblk += e.blocks;
  }
  // Forward distances: to the next head or the end.
  uint64_t nextHead = total;
  for (uint64_t l = total; l-- > 0;) {
    if (rec[size_t(l)].type != LC_NONHEAD) {
      nextHead = l;
      continue;
    }
    rec[size_t(l)].delta1 = uint32_t(std::min<uint64_t>(nextHead - l, kMaxDelta));
  }

  MapHeader hdr{};
  hdr.advise =
      big ? ADVISE_BIG_PCLUSTER_1 | ADVISE_BIG_PCLUSTER_2 : 0;  // both or neither with compacted records
  if (tailBytes) {
    hdr.advise = uint16_t(hdr.advise | ADVISE_INLINE_PCLUSTER);
    hdr.idataSize = tailBytes;
  }
  hdr.algorithms = ALG_LZ4;
  hdr.clusterbits = 0;
  std::string out(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  for (uint64_t p = 0; p < total; p += 2) {
    std::vector<uint32_t> lo(2, 0), type(2, LC_NONHEAD);
    for (uint64_t k = 0; k < 2 && p + k < total; ++k) {
      const Record& r = rec[size_t(p + k)];
      type[k] = r.type;
      lo[k] = r.type == LC_NONHEAD && k == 1 && !(r.lo & kD0Cblkcnt) ? r.delta1 : r.lo;
    }
    if (p + 1 >= total) lo[1] = 1, type[1] = LC_NONHEAD;  // past the end: never read
    // The pack's address: what makes the kernel's count land on its first head.
    uint32_t base = 0;
    for (int k = 0; k < 2; ++k)
      if (p + uint64_t(k) < total && type[size_t(k)] != LC_NONHEAD) {
        base = uint32_t(rec[size_t(p) + size_t(k)].pblk - blocksBefore(lo, type, k, big));
        break;
      }
    uint8_t pack[8] = {};
    for (int k = 0; k < 2; ++k) {
      const uint32_t v = (lo[size_t(k)] & 0xFFF) | (type[size_t(k)] << 12);
      pack[k * 2] = uint8_t(v), pack[k * 2 + 1] = uint8_t(v >> 8);
    }
    for (int b = 0; b < 4; ++b) pack[4 + b] = uint8_t(base >> (8 * b));
    out.append(reinterpret_cast<const char*>(pack), sizeof pack);
  }
  return out;
}

}  // namespace brelvane::erofs
