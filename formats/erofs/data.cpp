/*
 * Turns an inode's data layout into pieces, which are stretches of file bytes with their place in
 * the image or in memory. forEachPiece picks the walker for the layout; the flat and chunked
 * walkers check a block range first, then claim it and emit it after that, so neither callback
 * sees blocks outside the image. readContent runs the same walk to fill one buffer. Failures leave
 * through Reader::fault, possibly after earlier pieces have been emitted.
 */
#include "formats/erofs/data.h"

#include <algorithm>
#include <cstring>

#include "formats/erofs/zdata.h"

namespace brelvane::erofs {

namespace {

// Rounds up without forming a + b - 1, which could wrap for a huge size read from the image: 4097
// over 4096 gives 2, and 0 gives 0.
uint64_t divUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

void flat(const Reader& fs, const Inode& in, const std::string& what, const ClaimBlocks& claim,
          const std::function<void(const Piece&)>& emit) {
  const uint64_t bs = fs.sb().blockSize;
  // With 4096-byte blocks and a size of 10000, an inline layout has 2 full blocks and a 1808-byte
  // tail, while a plain one has 3 blocks of which 10000 bytes count.
  uint64_t full = in.layout == FLAT_INLINE ? in.size / bs : divUp(in.size, bs);
  uint64_t fullBytes = std::min<uint64_t>(full * bs, in.size);
  if (full) {
    fs.checkBlocks(in.u, full, what + " data");
    claim(in.u, full, fullBytes);
    emit({0, fullBytes, fs.blockOffset(in.u), nullptr});
  }
  if (in.layout == FLAT_INLINE && fullBytes < in.size) {
    uint64_t tail = in.size - fullBytes;
    uint64_t at = in.dataOffset();
    // The tail shares the inode's block and may not cross into the next one.
    if ((at & (bs - 1)) + tail > bs) fs.fault(what + " has an inline tail that crosses a block boundary");
    uint64_t end;
    if (addOverflows(at, tail, end) || end > fs.source().size())
      fs.fault(what + " inline tail lies past the end");
    emit({fullBytes, tail, at, nullptr});
  }
}

void chunked(const Reader& fs, const Inode& in, const std::string& what, const ClaimBlocks& claim,
             const std::function<void(const Piece&)>& emit) {
  if (!(fs.sb().incompat & INCOMPAT_CHUNKED_FILE))
    fs.fault(what + " is chunk-based but the image does not say so");
  uint16_t format = uint16_t(in.u);
  if (format & ~(CHUNK_BLKBITS_MASK | CHUNK_INDEXES)) fs.fault(what + " has unknown chunk format bits");
  uint32_t chunkbits = fs.sb().blkszbits + (format & CHUNK_BLKBITS_MASK);
  if (chunkbits > 40) fs.fault(what + " has chunks larger than 1 TiB");
  const uint64_t chunk = uint64_t(1) << chunkbits;
  const uint64_t count = divUp(in.size, chunk);
  const uint32_t unit = (format & CHUNK_INDEXES) ? 8 : 4;
  // The table starts at the next multiple of its record size: with 8-byte records, 1100 becomes
  // 1104.
  const uint64_t table = (in.dataOffset() + unit - 1) & ~uint64_t(unit - 1);
  uint64_t tableEnd;
  // Bounding count by division first keeps count * unit from wrapping in the next test.
  if (count > fs.source().size() / unit || addOverflows(table, count * unit, tableEnd) ||
      tableEnd > fs.source().size())
    fs.fault(what + " has a chunk table past the end of the image");
  std::vector<uint8_t> buf;
  Piece run{};
  const uint64_t batch = 4096;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % batch == 0) {
      buf.resize(size_t(std::min(batch, count - i) * unit));
      fs.read(table + i * unit, buf.data(), buf.size(), what + " chunk table");
    }
    const uint8_t* rec = &buf[size_t(i % batch) * unit];
    // Four-byte records carry no device id, so the empty index lets them pass the check below.
    const ChunkIndex index = unit == 8 ? loadAs<ChunkIndex>(rec) : ChunkIndex{};
    uint32_t blk = unit == 8 ? index.blkaddr : loadLe32(rec);
    if (index.deviceId != 0)
      fs.fault(what + " keeps chunk " + std::to_string(i) + " on a further device, which is not given");
    if (blk == kNullAddr) continue;  // a hole
    uint64_t off = i * chunk;
    uint64_t len = std::min(chunk, in.size - off);
    fs.checkBlocks(blk, divUp(len, fs.sb().blockSize), what + " chunk " + std::to_string(i));
    claim(blk, divUp(len, fs.sb().blockSize), len);
    uint64_t at = fs.blockOffset(blk);
    // Chunks are joined when they follow on both in the file and in the image. A hole needs no
    // flush of its own, since the next chunk's offset then fails the file test.
    if (run.length && run.fileOffset + run.length == off && run.imageOffset + run.length == at) {
      run.length += len;
      continue;
    }
    if (run.length) emit(run);
    run = {off, len, at, nullptr};
  }
  if (run.length) emit(run);
}

}  // namespace

void forEachPiece(const Reader& fs, const Inode& in, const ClaimBlocks& claim,
                  const std::function<void(const Piece&)>& emit) {
  const std::string what = "inode " + std::to_string(in.nid);
  switch (in.layout) {
    case FLAT_PLAIN:
    case FLAT_INLINE:
      flat(fs, in, what, claim, emit);
      break;
    case CHUNK_BASED:
      chunked(fs, in, what, claim, emit);
      break;
    // Reader::inode refuses layouts above CHUNK_BASED, so the two compressed ones land here.
    default:
      decodeCompressed(fs, in, claim, emit);
      break;
  }
}

std::vector<uint8_t> readContent(const Reader& fs, const Inode& in, uint64_t limit,
                                 const ClaimBlocks& claim) {
  if (in.size > limit)
    fs.fault("inode " + std::to_string(in.nid) + " is " + std::to_string(in.size) + " bytes, more than the " +
             std::to_string(limit) + " allowed for it");
  // Zero-filled because holes yield no piece and must read as zeros.
  std::vector<uint8_t> out(size_t(in.size), 0);
  forEachPiece(fs, in, claim, [&](const Piece& p) {
    if (p.bytes)
      std::memcpy(out.data() + p.fileOffset, p.bytes, size_t(p.length));
    else
      fs.read(p.imageOffset, out.data() + p.fileOffset, size_t(p.length), "inode " + std::to_string(in.nid));
  });
  return out;
}

}  // namespace brelvane::erofs
