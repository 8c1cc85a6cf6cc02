/*
 * Turns one or more Android sparse files into a single readable image. Each file's chunk table is
 * checked and parsed into extents that point at its data, without loading that data. With several
 * files, the extents are laid over each other in order, giving one ascending, disjoint list. Reads
 * search that list and split the requested stretch into data, fill and hole pieces. Checksum
 * verification instead walks each file's own extents, because its CRC chunks describe that file
 * alone and not the merged image.
 */
#include "formats/sparse/sparse_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "formats/io/error.h"
#include "formats/sparse/sparse_format.h"

namespace brelvane {

using namespace sparse;

namespace {

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Reads the small chunk headers through a window so a table of many chunks costs few syscalls.
class HeaderReader {
 public:
  explicit HeaderReader(const FileSource& f) : f_(f) {}
  void read(uint64_t off, void* out, size_t len) {
    // The window is refilled from off unless it holds the whole range. Callers must first check
    // that the range lies inside the file: the refill stops at the file's end, and the copy below
    // does not check again.
    if (off < winStart_ || off + len > winStart_ + win_.size()) {
      uint64_t n = std::min<uint64_t>(kWindow, f_.size() - off);
      win_.resize(n);
      f_.read(off, win_.data(), n);
      winStart_ = off;
    }
    std::memcpy(out, win_.data() + (off - winStart_), len);
  }

 private:
  static constexpr uint64_t kWindow = 64 * 1024;
  const FileSource& f_;
  std::vector<uint8_t> win_;
  uint64_t winStart_ = 0;
};

// CRC32 of N zero bytes, by doubling, so huge don't-care runs cost nothing to check.
uLong crcAppendZeros(uLong crc, uint64_t n) {
  // Entry k is the CRC of 2^k zero bytes, made by joining entry k-1 to itself. The table is built
  // once, on first use.
  static const std::vector<uLong> powers = [] {
    std::vector<uLong> p(64);
    const unsigned char zero = 0;
    p[0] = crc32(0, &zero, 1);
    for (int k = 1; k < 64; ++k) p[k] = crc32_combine(p[k - 1], p[k - 1], z_off_t(1) << (k - 1));
    return p;
  }();
  // Each set bit of n appends that power of two in zeros: n = 5 appends 1 zero byte, then 4.
  for (int k = 0; k < 63 && n; ++k, n >>= 1)
    if (n & 1) crc = crc32_combine(crc, powers[k], z_off_t(1) << k);
  return crc;
}

// Lays E over the map: whatever E covers is replaced, the rest of older extents is kept.
void overlay(std::map<uint64_t, SparseExtent>& m, const SparseExtent& e, uint32_t bs) {
  const uint64_t end = e.firstBlock + e.blockCount;
  auto cut = [bs](SparseExtent x, uint64_t from) {  // the part of x from block `from` on
    uint64_t d = from - x.firstBlock;
    x.firstBlock = from;
    x.blockCount -= d;
    // A Raw extent's file position must move with its first block. With 4096-byte blocks, cutting
    // 3 blocks off the front adds 12288. A fill has no position to move.
    if (x.kind == SparseExtent::Kind::Raw) x.fileOffset += d * bs;
    return x;
  };
  // The map is disjoint, so only the last extent starting at or before E's first block can reach
  // into E from the left.
  auto it = m.upper_bound(e.firstBlock);
  if (it != m.begin()) {
    auto prev = std::prev(it);
    SparseExtent& p = prev->second;
    uint64_t pEnd = p.firstBlock + p.blockCount;
    if (pEnd > e.firstBlock) {
      // The tail has to be saved before p is shortened, since cut() works from p's full count. If
      // p covers blocks 0-9 and E covers 3-5, the tail becomes 6-9 and p keeps 0-2.
      if (pEnd > end) m.emplace(end, cut(p, end));
      p.blockCount = e.firstBlock - p.firstBlock;
      // When p starts at the same block as E nothing is left of it, and its key must be freed or
      // the final emplace would insert nothing.
      if (p.blockCount == 0) m.erase(prev);
    }
  }
  // Extents starting inside E are dropped. One that runs past E's end keeps its tail under a new
  // key, and being the last that can overlap, it ends the loop.
  it = m.lower_bound(e.firstBlock);
  while (it != m.end() && it->first < end) {
    SparseExtent x = it->second;
    it = m.erase(it);
    if (x.firstBlock + x.blockCount > end) {
      m.emplace(end, cut(x, end));
      break;
    }
  }
  m.emplace(e.firstBlock, e);
}

}  // namespace

SparseImage::SparseImage(const std::vector<std::string>& paths) {
  if (paths.empty()) throw FormatError("no sparse image given");
  name_ = paths.front();
  for (const auto& p : paths) pieces_.push_back(std::make_unique<FileSource>(p));
  // Order matters: piece 0 sets the block size that later pieces are compared with.
  for (uint32_t i = 0; i < pieces_.size(); ++i) parsed_.push_back(parsePiece(i));

  if (parsed_.size() == 1) {
    // The extents of one piece are already ascending and disjoint, because parsing only moves
    // forward through the blocks.
    extents_ = parsed_[0].extents;
  } else {
    std::map<uint64_t, SparseExtent> m;
    // Later pieces go on top of earlier ones. Don't-care chunks made no extents, so they cover
    // nothing up here.
    for (const Piece& piece : parsed_)
      for (const SparseExtent& e : piece.extents) overlay(m, e, blockSize_);
    extents_.reserve(m.size());
    for (auto& [_, e] : m) extents_.push_back(e);
  }
  size_ = totalBlocks_ * blockSize_;
}

// Besides returning the piece, this updates blockSize_ and totalBlocks_. Every check on a chunk
// comes before the use of the values it guards.
SparseImage::Piece SparseImage::parsePiece(uint32_t index) {
  const FileSource& f = *pieces_[index];
  const std::string& fn = f.name();
  if (f.size() < sizeof(FileHeader))
    fail(fn, "too small for an Android sparse image header (" + std::to_string(f.size()) + " bytes)");
  FileHeader h;
  f.read(0, &h, sizeof h);
  if (h.magic != kMagic)
    fail(fn, "not an Android sparse image (magic " + hex(h.magic) + " at offset 0, expected " + hex(kMagic) +
                 ")");
  if (h.major_version != kMajorVersion)
    fail(fn, "unsupported sparse format major version " + std::to_string(h.major_version) + " (offset 4)");
  // Larger header sizes are accepted, so the offsets below step by the sizes given in the file,
  // not by sizeof.
  if (h.file_hdr_sz < sizeof(FileHeader))
    fail(fn, "sparse header size " + std::to_string(h.file_hdr_sz) + " is below 28 (offset 8)");
  if (h.chunk_hdr_sz < sizeof(ChunkHeader))
    fail(fn, "chunk header size " + std::to_string(h.chunk_hdr_sz) + " is below 12 (offset 10)");
  if (h.blk_sz == 0 || h.blk_sz % 4 != 0)
    fail(fn, "block size " + std::to_string(h.blk_sz) + " is not a positive multiple of 4 (offset 12)");
  const uint64_t imageBytes = uint64_t(h.total_blks) * h.blk_sz;  // 32x32 bits cannot overflow
  if (imageBytes > kMaxImageBytes)
    fail(fn, "header claims an image of " + std::to_string(imageBytes) + " bytes, more than the limit of " +
                 std::to_string(kMaxImageBytes) + " (total_blks, offset 16)");
  // The whole chunk table must fit in the file before any chunk is believed.
  const uint64_t tableMin = h.file_hdr_sz + uint64_t(h.total_chunks) * h.chunk_hdr_sz;
  if (tableMin > f.size())
    fail(fn, "header claims " + std::to_string(h.total_chunks) + " chunks, but the file of " +
                 std::to_string(f.size()) + " bytes cannot hold them (total_chunks, offset 20)");
  if (index == 0) {
    blockSize_ = h.blk_sz;
  } else if (h.blk_sz != blockSize_) {
    fail(fn, "block size " + std::to_string(h.blk_sz) + " differs from the first piece's " +
                 std::to_string(blockSize_));
  }
  // The image is as long as the longest piece claims.
  totalBlocks_ = std::max<uint64_t>(totalBlocks_, h.total_blks);

  Piece piece;
  piece.totalBlocks = h.total_blks;
  HeaderReader hr(f);
  uint64_t off = h.file_hdr_sz;
  uint64_t block = 0;
  for (uint32_t i = 0; i < h.total_chunks; ++i) {
    auto where = [&] { return "chunk " + std::to_string(i) + " at offset " + std::to_string(off); };
    if (off + h.chunk_hdr_sz > f.size()) fail(fn, where() + ": chunk header past the end of the file");
    ChunkHeader c;
    hr.read(off, &c, sizeof c);
    // Without this check, the subtraction that gives dataSz could wrap.
    if (c.total_sz < h.chunk_hdr_sz)
      fail(fn, where() + ": chunk size " + std::to_string(c.total_sz) + " is smaller than its header");
    if (off + c.total_sz > f.size())
      fail(fn, where() + ": chunk of " + std::to_string(c.total_sz) + " bytes runs past the end of the file");
    const uint64_t dataOff = off + h.chunk_hdr_sz;
    const uint64_t dataSz = c.total_sz - h.chunk_hdr_sz;
    auto expectData = [&](uint64_t want, const char* what) {
      if (dataSz != want)
        fail(fn, where() + ": " + what + " chunk holds " + std::to_string(dataSz) + " data bytes, expected " +
                     std::to_string(want));
    };
    // A CRC32 chunk covers no blocks, so its chunk_sz is left out of the block count.
    if (c.chunk_type != kChunkCrc32 && block + c.chunk_sz > h.total_blks)
      fail(fn, where() + ": chunk ends at block " + std::to_string(block + c.chunk_sz) +
                   ", past the image's " + std::to_string(h.total_blks) + " blocks");
    switch (c.chunk_type) {
      case kChunkRaw: {
        // For 2 blocks of 4096 bytes, exactly 8192 data bytes must follow the chunk header.
        expectData(uint64_t(c.chunk_sz) * h.blk_sz, "raw");
        // Empty chunks are valid but add no extent, so every indexed extent covers at least one
        // block.
        if (c.chunk_sz)
          piece.extents.push_back({block, c.chunk_sz, SparseExtent::Kind::Raw, index, dataOff, 0});
        block += c.chunk_sz;
        break;
      }
      case kChunkFill: {
        expectData(4, "fill");
        uint32_t value;
        hr.read(dataOff, &value, 4);
        if (c.chunk_sz)
          piece.extents.push_back({block, c.chunk_sz, SparseExtent::Kind::Fill, index, 0, value});
        block += c.chunk_sz;
        break;
      }
      case kChunkDontCare:
        expectData(0, "don't-care");
        block += c.chunk_sz;
        break;
      case kChunkCrc32: {
        expectData(4, "CRC32");
        uint32_t value;
        hr.read(dataOff, &value, 4);
        // Stores the block position reached so far, which is where verifyChecksums() must compare
        // its running CRC.
        piece.crcs.push_back({i, block, value});
        break;
      }
      default:
        fail(fn, where() + ": unknown chunk type " + hex(c.chunk_type));
    }
    off += c.total_sz;
  }
  // The chunks must add up to exactly total_blks. Going over was refused in the loop, so this
  // catches falling short.
  if (block != h.total_blks)
    fail(fn, "chunks cover " + std::to_string(block) + " blocks, but the header says " +
                 std::to_string(h.total_blks) + " (total_blks, offset 16)");
  return piece;
}

void SparseImage::forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const {
  uint64_t end;
  // The sum is tested for overflow first, as a wrapped end could pass the size check.
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_, "read of " + std::to_string(len) + " bytes at offset " + std::to_string(offset) +
                    " is past the end of the expanded image");
  const uint64_t bs = blockSize_;
  // First extent that ends after the offset's block.
  auto it =
      std::lower_bound(extents_.begin(), extents_.end(), offset / bs,
                       [](const SparseExtent& e, uint64_t b) { return e.firstBlock + e.blockCount <= b; });
  // Each turn hands out one piece that starts at offset and ends at the next extent boundary or at
  // the requested end. With 4096-byte blocks and one extent over blocks 2-3, reading 8192 bytes
  // from 4096 visits a hole of 4096 bytes, then 4096 bytes of the extent. A length of zero visits
  // nothing.
  while (offset < end) {
    while (it != extents_.end() && (it->firstBlock + it->blockCount) * bs <= offset) ++it;
    SourcePiece p;
    p.offset = offset;
    if (it == extents_.end() || it->firstBlock * bs > offset) {
      p.kind = SourcePiece::Kind::Hole;
      p.length = (it == extents_.end() ? end : std::min(end, it->firstBlock * bs)) - offset;
    } else {
      const uint64_t start = it->firstBlock * bs;
      p.length = std::min(end, (it->firstBlock + it->blockCount) * bs) - offset;
      if (it->kind == SparseExtent::Kind::Raw) {
        p.kind = SourcePiece::Kind::Data;
        p.source = pieces_[it->piece].get();
        // A read may begin in the middle of an extent, so the distance from its start is added to
        // the file position.
        p.at = it->fileOffset + (offset - start);
      } else {
        p.kind = SourcePiece::Kind::Fill;
        p.fill = it->fill;
      }
    }
    visit(p);
    offset += p.length;
  }
}

void SparseImage::read(uint64_t offset, void* buf, size_t len) const {
  auto* out = static_cast<uint8_t*>(buf);
  forEachPiece(offset, len, [&](const SourcePiece& p) {
    const auto n = static_cast<size_t>(p.length);
    if (p.kind == SourcePiece::Kind::Data) {
      p.source->read(p.at, out, n);
    } else {
      uint8_t pat[4];
      std::memcpy(pat, &p.fill, 4);
      // The pattern's phase follows the position in the image, not in the buffer: a read from
      // offset 4098 begins with pat[2]. Extents start at multiples of 4, so this matches the fill
      // as laid out from its first block.
      for (size_t k = 0; k < n; ++k) out[k] = pat[(p.offset + k) & 3];
    }
    out += n;
  });
}

void SparseImage::verifyChecksums() const {
  std::vector<uint8_t> buf;
  for (uint32_t pi = 0; pi < parsed_.size(); ++pi) {
    const Piece& piece = parsed_[pi];
    if (piece.crcs.empty()) continue;
    if (buf.empty()) buf.resize(4 << 20);
    const FileSource& f = *pieces_[pi];
    const uint64_t bs = blockSize_;
    // zlib's starting value. The CRC then runs on through all checks of the piece, since each
    // covers everything from block 0.
    uLong crc = crc32(0, nullptr, 0);
    uint64_t at = 0;  // block reached by the checksum
    size_t ei = 0;
    for (const CrcCheck& check : piece.crcs) {
      // CRC positions fall between whole chunks, so no extent straddles one and the walk lands
      // exactly on blockPos.
      while (at < check.blockPos) {
        if (ei < piece.extents.size() && piece.extents[ei].firstBlock == at) {
          const SparseExtent& e = piece.extents[ei++];
          uint64_t bytes = e.blockCount * bs;
          if (e.kind == SparseExtent::Kind::Raw) {
            for (uint64_t done = 0; done < bytes;) {
              size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
              f.read(e.fileOffset + done, buf.data(), n);
              crc = crc32(crc, buf.data(), static_cast<uInt>(n));
              done += n;
            }
          } else if (e.fill == 0) {
            crc = crcAppendZeros(crc, bytes);
          } else {
            // The whole buffer is filled again because an earlier Raw extent may have overwritten
            // it. Its size is a multiple of 4, so the pattern stays in phase from one round to the
            // next.
            for (size_t k = 0; k < buf.size(); k += 4) std::memcpy(&buf[k], &e.fill, 4);
            for (uint64_t done = 0; done < bytes;) {
              size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
              crc = crc32(crc, buf.data(), static_cast<uInt>(n));
              done += n;
            }
          }
          at = e.firstBlock + e.blockCount;
        } else {
          // No extent starts here, so the blocks up to the next extent or the check itself count
          // as zeros.
          uint64_t next = ei < piece.extents.size() ? piece.extents[ei].firstBlock : check.blockPos;
          next = std::min(next, check.blockPos);
          crc = crcAppendZeros(crc, (next - at) * bs);
          at = next;
        }
      }
      // uLong can be wider than 32 bits, so the CRC is narrowed before comparing.
      if (static_cast<uint32_t>(crc) != check.expected)
        fail(f.name(), "CRC32 chunk " + std::to_string(check.chunkIndex) + " expects " + hex(check.expected) +
                           " but the data before it gives " + hex(static_cast<uint32_t>(crc)));
    }
  }
}

}  // namespace brelvane
