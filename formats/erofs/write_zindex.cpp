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

// How the records are laid out: INITIAL 4-byte records up to a 32-byte boundary, then PACKED
// 2-byte records in packs of 16 (4 KiB logical clusters only), then 4-byte records to the end.
struct IndexShape {
  uint64_t total = 0, initial = 0, packed = 0;
};

IndexShape shape(uint64_t size, uint32_t blockSize, uint64_t headBytes) {
  IndexShape s;
  s.total = (size + blockSize - 1) / blockSize;
  const uint64_t ebase = (headBytes + 7) / 8 * 8 + sizeof(MapHeader);  // from the inode's 32-byte slot
  s.initial = std::min<uint64_t>(s.total, (32 - ebase % 32) / 4 % 8);
  if (blockSize == 4096 && s.initial < s.total) s.packed = (s.total - s.initial) / 16 * 16;
  return s;
}

}  // namespace

uint64_t indexBytes(uint64_t size, uint32_t blockSize, uint64_t headBytes) {
  const IndexShape s = shape(size, blockSize, headBytes);
  return sizeof(MapHeader) + (s.initial + 1) / 2 * 8 + s.packed * 2 +
         (s.total - s.initial - s.packed + 1) / 2 * 8;
}

std::string compactIndexes(const std::vector<Extent>& extents, uint64_t size, uint32_t bs, uint64_t headBytes,
                           uint32_t blkaddr, bool big, uint16_t tailBytes) {
  const IndexShape shp = shape(size, bs, headBytes);
  const uint64_t total = shp.total;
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
  hdr.advise = uint16_t((big ? ADVISE_BIG_PCLUSTER_1 | ADVISE_BIG_PCLUSTER_2 : 0) |  // both or neither here
                        (shp.packed ? ADVISE_COMPACTED_2B : 0));
  if (tailBytes) {
    hdr.advise = uint16_t(hdr.advise | ADVISE_INLINE_PCLUSTER);
    hdr.idataSize = tailBytes;
  }
  hdr.algorithms = ALG_LZ4;
  hdr.clusterbits = 0;
  std::string out(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  // One pack: VCNT records from P and the block address the kernel counts from. In every pack the
  // last non-head record holds its forward distance, the others their distance back.
  auto pack = [&](uint64_t p, int vcnt) {
    std::vector<uint32_t> lo(size_t(vcnt), 1), type(size_t(vcnt), LC_NONHEAD);  // past the end: never read
    for (int k = 0; k < vcnt && p + uint64_t(k) < total; ++k) {
      const Record& r = rec[size_t(p) + size_t(k)];
      type[size_t(k)] = r.type;
      lo[size_t(k)] = r.type == LC_NONHEAD && k == vcnt - 1 && !(r.lo & kD0Cblkcnt) ? r.delta1 : r.lo;
    }
    // The pack's address: what makes the kernel's count land on its first head.
    uint32_t base = 0;
    for (int k = 0; k < vcnt; ++k)
      if (p + uint64_t(k) < total && type[size_t(k)] != LC_NONHEAD) {
        base = uint32_t(rec[size_t(p) + size_t(k)].pblk - blocksBefore(lo, type, k, big));
        break;
      }
    const int bits = vcnt == 2 ? 16 : 14;  // per record: 12 bits of value and 2 of type
    const size_t n = vcnt == 2 ? 8 : 32;
    uint8_t bytes[32] = {};
    for (int k = 0; k < vcnt; ++k) {
      const int at = k * bits;
      const uint32_t v = ((lo[size_t(k)] & 0xFFF) | (type[size_t(k)] << 12)) << (at & 7);
      for (size_t b = 0; b < 3 && size_t(at >> 3) + b < n - 4; ++b)
        bytes[size_t(at >> 3) + b] |= uint8_t(v >> (8 * b));
    }
    for (size_t b = 0; b < 4; ++b) bytes[n - 4 + b] = uint8_t(base >> (8 * b));
    out.append(reinterpret_cast<const char*>(bytes), n);
  };
  uint64_t p = 0;
  for (; p < shp.initial; p += 2) pack(p, 2);
  for (; p < shp.initial + shp.packed; p += 16) pack(p, 16);
  for (; p < total; p += 2) pack(p, 2);
  return out;
}

}  // namespace brelvane::erofs
