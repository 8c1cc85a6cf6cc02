/*
 * Works out which file contents the new image must store, in stages that pass their results
 * through the WritePlan. mapFileData records each file's data blocks as pieces, shareBlocks splits
 * those pieces where blocks repeat earlier ones, and shareRuns turns a repeating piece into image
 * blocks once the earlier file's runs exist. The stages depend on that order. readFileBlocks
 * supplies whole, zero-padded blocks, so the short last block of a file can be compared like any
 * other.
 */
#include "formats/ext4/write_data.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_share.h"

namespace brelvane::ext4 {

namespace {

// Distinct blocks remembered for sharing: 2^21 of them keep the index within 64 MiB.
constexpr size_t kMaxIndexedBlocks = size_t(1) << 21;

// The file of one inode at a time, kept open while the same inode is read again.
struct OpenFile {
  std::unique_ptr<FileSource> src;
  uint32_t ino = 0;
};

// The returned reference lasts until the same slot is asked for another inode, which replaces the
// source.
const FileSource& openFile(const WritePlan& p, OpenFile& f, uint32_t ino) {
  if (!f.src || f.ino != ino) {
    f.src = p.tree.openFile(p.inodes[ino].node, p.inodes[ino].size);
    f.ino = ino;
  }
  return *f.src;
}

}  // namespace

void mapFileData(WritePlan& p) {
  const uint64_t inlineMax = p.maxInlineFile();
  for (uint32_t ino = kGoodOldFirstIno; ino <= p.maxIno; ++ino) {
    InodeRec& r = p.inodes[ino];
    if (r.type != NodeType::File || r.special != Special::None || r.size == 0) continue;
    const std::unique_ptr<FileSource> file = p.tree.openFile(r.node, r.size);
    // The bytes are kept in addition to the pieces below; shareBlocks later goes by the separate
    // `inlined` flag.
    if (r.size <= inlineMax) {
      r.inlineBytes.resize(size_t(r.size));
      file->read(0, r.inlineBytes.data(), r.inlineBytes.size());
    }
    auto add = [&](uint64_t from, uint64_t to) {
      // Rounds outwards to whole blocks: with 4096-byte blocks, bytes 5000 to 9000 give first 1
      // and end 3, so blocks 1 and 2.
      uint64_t first = from / p.geo.blockSize, end = (to + p.geo.blockSize - 1) / p.geo.blockSize;
      // Two data ranges can meet inside one block, which must not be listed twice. This relies on
      // ranges arriving in ascending order; the max keeps the end from moving back.
      if (!r.pieces.empty() && r.pieces.back().logical + r.pieces.back().count >= first) {
        auto& last = r.pieces.back();
        last.count = std::max(last.logical + last.count, end) - last.logical;
      } else if (end > first) {
        r.pieces.push_back({first, end - first});
      }
    };
    file->forEachPiece(0, r.size, [&](const SourcePiece& piece) {
      if (piece.kind == SourcePiece::Kind::Data) add(piece.offset, piece.offset + piece.length);
    });
  }
}

void shareBlocks(WritePlan& p) {
  if (!(p.feat.ro & RO_COMPAT_SHARED_BLOCKS)) return;
  // Two slots, because the index may read an earlier file back while the current one is scanned.
  // With one slot, that would destroy the source `file` refers to.
  OpenFile reading, back;
  SharedBlockIndex index(p.geo.blockSize, kMaxIndexedBlocks, [&](BlockRef ref, uint8_t* out) {
    readFileBlocks(openFile(p, back, ref.ino), p.geo.blockSize, ref.logical, 1, out);
  });
  const uint64_t chunkBlocks = std::max<uint64_t>(1, (8u << 20) / p.geo.blockSize);
  std::vector<uint8_t> buf(chunkBlocks * p.geo.blockSize);
  for (uint32_t ino = kGoodOldFirstIno; ino <= p.maxIno; ++ino) {
    InodeRec& r = p.inodes[ino];
    if (r.type != NodeType::File || r.special != Special::None || r.inlined || r.pieces.empty()) continue;
    const FileSource& file = openFile(p, reading, ino);
    posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<Piece> pieces;
    for (const Piece& pc : r.pieces)
      for (uint64_t done = 0; done < pc.count;) {
        uint64_t k = std::min(chunkBlocks, pc.count - done);
        readFileBlocks(file, p.geo.blockSize, pc.logical + done, k, buf.data());
        for (uint64_t j = 0; j < k; ++j) {
          uint64_t logical = pc.logical + done + j;
          std::optional<BlockRef> same;
          // A BlockRef holds a 32-bit block number, so blocks beyond that range are stored as the
          // file's own.
          if (logical <= UINT32_MAX)
            same = index.findOrAdd(buf.data() + j * p.geo.blockSize, {ino, uint32_t(logical)});
          if (same) p.sharedBlocks += 1;
          Piece* last = pieces.empty() ? nullptr : &pieces.back();
          // A piece grows only while both sides stay contiguous. If blocks 10 and 11 repeat blocks
          // 4 and 5 of one inode, they form one piece; if 11 repeats block 9 instead, it starts
          // another. A fromIno of 0 means own data.
          bool extends =
              last && last->logical + last->count == logical &&
              (same ? last->fromIno == same->ino && last->fromLogical + last->count == same->logical
                    : last->fromIno == 0);
          if (extends)
            ++last->count;
          else
            pieces.push_back({logical, 1, same ? same->ino : 0, same ? same->logical : 0});
        }
        done += k;
      }
    r.pieces = std::move(pieces);
  }
  p.shareIndexBytes = index.memoryBytes();
}

void shareRuns(const WritePlan& p, const Piece& piece, std::vector<Run>& out) {
  // A block may repeat one of its own file, and `out` could then be the vector `src` refers to.
  // Collecting first keeps `it` valid while `out` grows.
  std::vector<Run> found;
  const std::vector<Run>& src = p.inodes[piece.fromIno].runs;
  // Finds the first run that starts after the wanted block; the run before it is the one that can
  // contain it. The runs must be sorted by `logical`.
  auto it = std::upper_bound(src.begin(), src.end(), piece.fromLogical,
                             [](uint64_t l, const Run& r) { return l < r.logical; });
  if (it != src.begin()) --it;
  for (uint64_t want = piece.fromLogical, end = piece.fromLogical + piece.count; want < end; ++it) {
    if (it == src.end() || it->logical > want || it->shared)
      throw std::logic_error("shared block not stored");
    // With source runs of 8 blocks at 100 and 4 at 300, a piece of 4 from block 6 yields 2 blocks
    // at 106, then 2 at 300.
    uint64_t skip = want - it->logical;
    if (skip >= it->count) continue;
    uint64_t k = std::min(it->count - skip, end - want);
    found.push_back({piece.logical + (want - piece.fromLogical), it->start + skip, k, true});
    want += k;
  }
  for (const Run& r : found) {
    Run* last = out.empty() ? nullptr : &out.back();
    if (last && last->shared && last->start + last->count == r.start &&
        last->logical + last->count == r.logical)
      last->count += r.count;
    else
      out.push_back(r);
  }
}

void readFileBlocks(const ByteSource& src, uint32_t blockSize, uint64_t logical, uint64_t count,
                    uint8_t* out) {
  const uint64_t off = logical * blockSize, size = src.size();
  // A 5000-byte file read at block 1 with 4096-byte blocks gives 904 bytes and 3192 zeros; a range
  // wholly past the end is all zeros.
  const uint64_t want = off >= size ? 0 : std::min<uint64_t>(count * blockSize, size - off);
  src.read(off, out, size_t(want));
  std::memset(out + want, 0, count * blockSize - want);
}

}  // namespace brelvane::ext4
