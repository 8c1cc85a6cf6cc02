/*
 * Writes block images to a file, either raw or as an Android sparse image. CheckedWriter holds the
 * shared rules: a range starts no earlier than the previous one ended, stays within the total, and
 * at most one range is reserved. Callers pass ranges through write, fill and reserve, supply
 * reserved bytes with writeReserved, and end with finish, which fails while a reservation is open.
 * The raw writer maps blocks straight to file offsets; the sparse writer keeps one chunk open,
 * extends it where it can and fills in its header once the length is known.
 */
#include "formats/sparse/block_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/sparse/sparse_format.h"

namespace brelvane {

using namespace sparse;

namespace {

constexpr size_t kPatternBuffer = 1 << 20;

// Common checks: ascending order and the image's bounds.
class CheckedWriter : public BlockImageWriter {
 protected:
  CheckedWriter(const std::string& path, uint32_t blockSize, uint64_t totalBlocks)
      : out_(path), bs_(blockSize), total_(totalBlocks) {
    // fill() repeats a 4-byte value, so a block must hold a whole number of them.
    if (blockSize == 0 || blockSize % 4 != 0)
      fail(path, "block size " + std::to_string(blockSize) + " is not a positive multiple of 4");
    uint64_t bytes;
    // Once this product fits 64 bits, later products of a block number and bs_ fit too, because
    // total_ can only shrink.
    if (mulOverflows(totalBlocks, blockSize, bytes))
      fail(path, "image of " + std::to_string(totalBlocks) + " blocks is too large");
  }
  // Returns the byte length of COUNT blocks.
  uint64_t accept(uint64_t first, uint64_t count) {
    uint64_t end, bytes;
    // next_ is the end of the previous range, so gaps pass and overlaps don't: after 100+10, block
    // 105 fails and 110 or 115 passes. next_ - 1 cannot wrap, since nothing is below a next_ of 0.
    if (first < next_)
      fail(out_.path(),
           "block " + std::to_string(first) + " written after block " + std::to_string(next_ - 1));
    if (addOverflows(first, count, end) || end > total_)
      fail(out_.path(), "blocks " + std::to_string(first) + "+" + std::to_string(count) +
                            " lie past the image's " + std::to_string(total_) + " blocks");
    if (mulOverflows(count, bs_, bytes)) fail(out_.path(), "block count overflows");
    next_ = end;
    return bytes;
  }
  // Books the reserved range; returns its byte length.
  uint64_t acceptReserve(uint64_t first, uint64_t count) {
    // A nonzero reservedCount_ marks an open reservation and reservedDone_ a filled one; testing
    // both keeps it to one per image.
    if (reservedCount_ || reservedDone_) fail(out_.path(), "a second range of blocks reserved");
    const uint64_t bytes = accept(first, count);
    reservedFirst_ = first, reservedCount_ = count;
    return bytes;
  }
  void acceptReserved() {
    if (!reservedCount_) fail(out_.path(), "reserved blocks written without a reservation");
    reservedCount_ = 0, reservedDone_ = true;
  }
  void setTotalBlocks(uint64_t totalBlocks) override {
    // With 100 blocks promised and 60 described, a total from 60 to 100 is accepted.
    if (totalBlocks > total_ || totalBlocks < next_)
      fail(out_.path(), "image of " + std::to_string(totalBlocks) + " blocks, but " + std::to_string(next_) +
                            " were written and at most " + std::to_string(total_) + " expected");
    total_ = totalBlocks;
  }
  void requireReservedWritten() const {
    if (reservedCount_)
      fail(out_.path(), "reserved blocks " + std::to_string(reservedFirst_) + "+" +
                            std::to_string(reservedCount_) + " were never written");
  }
  OutputFile out_;
  const uint32_t bs_;
  uint64_t total_;
  uint64_t next_ = 0;  // first block not yet described
  uint64_t reservedFirst_ = 0, reservedCount_ = 0;
  bool reservedDone_ = false;
};

class RawImageWriter final : public CheckedWriter {
 public:
  RawImageWriter(const std::string& path, uint32_t blockSize, uint64_t totalBlocks)
      : CheckedWriter(path, blockSize, totalBlocks) {}

  void write(uint64_t first, const void* data, uint64_t count) override {
    uint64_t bytes = accept(first, count);
    seek(first);
    out_.writeMaybeSparse(data, static_cast<size_t>(bytes));
  }

  void fill(uint64_t first, uint32_t value, uint64_t count) override {
    uint64_t bytes = accept(first, count);
    // The file position stays behind; the next seek() skips over this range together with any gap.
    if (value == 0) return;  // a hole
    if (pattern_.empty()) pattern_.resize(kPatternBuffer / 4);
    std::fill(pattern_.begin(), pattern_.end(), value);
    seek(first);
    while (bytes > 0) {
      // The buffer size and the byte count are both multiples of 4, so the value stays in phase
      // from one piece to the next.
      size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, kPatternBuffer));
      out_.write(pattern_.data(), n);
      bytes -= n;
    }
  }

  void reserve(uint64_t first, uint64_t count) override { acceptReserve(first, count); }

  void writeReserved(const void* data) override {
    // Copied first because acceptReserved() clears the count.
    const uint64_t first = reservedFirst_, count = reservedCount_;
    acceptReserved();
    out_.pwrite(first * bs_, data, size_t(count * bs_));
  }

  void finish() override {
    requireReservedWritten();
    // Trailing holes leave the position short of the end, so the size is set from total_ and not
    // from what was written.
    out_.setSize(total_ * bs_);
    seek(total_);
    out_.commit();
  }

 private:
  // The subtraction is unsigned and relies on ascending order: the target must not lie behind the
  // position. At position 4096 with 4096-byte blocks, block 3 skips 8192 bytes.
  void seek(uint64_t block) { out_.skip(block * bs_ - out_.position()); }
  std::vector<uint32_t> pattern_;
};

class SparseImageWriter final : public CheckedWriter {
 public:
  SparseImageWriter(const std::string& path, uint32_t blockSize, uint64_t totalBlocks)
      : CheckedWriter(path, blockSize, totalBlocks) {
    // Chunk and image block counts are stored in 32 bits; this limit lets the casts below keep
    // their values.
    if (totalBlocks > UINT32_MAX)
      fail(path, std::to_string(totalBlocks) + " blocks do not fit a sparse image");
    out_.skip(sizeof(FileHeader));  // written by finish()
  }

  void write(uint64_t first, const void* data, uint64_t count) override {
    accept(first, count);
    dontCareUpTo(first);
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t i = 0;
    // Splits the data into runs of zero and non-zero blocks. Two zero blocks, three with data and
    // one zero block become a fill of 2, a raw run of 3 and a fill of 1.
    while (i < count) {
      const bool zero = isAllZero(p + i * bs_, bs_);
      uint64_t j = i + 1;
      while (j < count && isAllZero(p + j * bs_, bs_) == zero) ++j;
      if (zero)
        fillBlocks(0, j - i);
      else
        rawBlocks(p + i * bs_, j - i);
      i = j;
    }
    described_ = first + count;
  }

  void fill(uint64_t first, uint32_t value, uint64_t count) override {
    accept(first, count);
    dontCareUpTo(first);
    fillBlocks(value, count);
    described_ = first + count;
  }

  // Reserved blocks go in a raw chunk (later blocks may extend it), their bytes a hole
  // until they come.
  void reserve(uint64_t first, uint64_t count) override {
    acceptReserve(first, count);
    dontCareUpTo(first);
    if (open_ != Open::Raw) {
      closeChunk();
      open_ = Open::Raw;
      openAt_ = out_.position();
      openBlocks_ = 0;
      out_.skip(sizeof(ChunkHeader));
    }
    // The range must be contiguous in the file, since writeReserved() puts all its bytes at one
    // offset. It therefore can't be split by a chunk header as rawBlocks() would do.
    if (openBlocks_ + count > maxRawBlocks()) fail(out_.path(), "too many blocks reserved");
    reservedAt_ = out_.position();
    out_.skip(count * bs_);
    openBlocks_ += count;
    described_ = first + count;
  }

  void writeReserved(const void* data) override {
    const uint64_t count = reservedCount_;
    acceptReserved();
    out_.pwrite(reservedAt_, data, size_t(count * bs_));
  }

  void finish() override {
    requireReservedWritten();
    // The order matters: the trailing gap gets its chunk and the open chunk is closed before the
    // file header is built, because both steps can raise chunks_.
    dontCareUpTo(total_);
    closeChunk();
    FileHeader h{kMagic,
                 kMajorVersion,
                 0,
                 sizeof(FileHeader),
                 sizeof(ChunkHeader),
                 bs_,
                 static_cast<uint32_t>(total_),
                 chunks_,
                 0};
    out_.pwrite(0, &h, sizeof h);
    out_.commit();
  }

 private:
  enum class Open { None, Raw, Fill };

  // Covers the gap from described_ to block with a don't-care chunk, which is a header without
  // data. After blocks 0 to 9, a write at 15 yields one of 5 blocks. Without a gap it returns
  // early and leaves the open chunk ready to be extended.
  void dontCareUpTo(uint64_t block) {
    if (block <= described_) return;
    closeChunk();
    ChunkHeader c{kChunkDontCare, 0, static_cast<uint32_t>(block - described_), sizeof(ChunkHeader)};
    out_.write(&c, sizeof c);
    ++chunks_;
    described_ = block;
  }

  // Writes the header into the space skipped when the chunk was opened, now that its length is
  // known. With 4096-byte blocks, 3 raw blocks give a total_sz of 12 + 12288 = 12300, while a fill
  // chunk has 16 whatever its block count.
  void closeChunk() {
    if (open_ == Open::None) return;
    ChunkHeader c{};
    c.chunk_type = open_ == Open::Raw ? kChunkRaw : kChunkFill;
    c.chunk_sz = static_cast<uint32_t>(openBlocks_);
    c.total_sz = static_cast<uint32_t>(sizeof(ChunkHeader) + (open_ == Open::Raw ? openBlocks_ * bs_ : 4));
    out_.pwrite(openAt_, &c, sizeof c);
    ++chunks_;
    open_ = Open::None;
  }

  // total_sz is 32 bits, so a raw chunk holds at most this many blocks.
  uint64_t maxRawBlocks() const { return (UINT32_MAX - sizeof(ChunkHeader)) / bs_; }

  void rawBlocks(const uint8_t* p, uint64_t n) {
    const uint64_t maxBlocks = maxRawBlocks();
    while (n > 0) {
      // Starts a new chunk when another kind is open or the raw one is full. With 4096-byte blocks
      // a chunk is full at 1048575 blocks, and longer data continues in the next.
      if (open_ != Open::Raw || openBlocks_ == maxBlocks) {
        closeChunk();
        open_ = Open::Raw;
        openAt_ = out_.position();
        openBlocks_ = 0;
        out_.skip(sizeof(ChunkHeader));
      }
      uint64_t k = std::min(n, maxBlocks - openBlocks_);
      out_.write(p, static_cast<size_t>(k * bs_));
      openBlocks_ += k;
      p += k * bs_;
      n -= k;
    }
  }

  void fillBlocks(uint32_t value, uint64_t n) {
    if (n == 0) return;
    // Neighbouring fills of one value merge: 5 zero blocks followed by 3 more make one chunk of 8.
    // A gap between them would already have closed the chunk in dontCareUpTo().
    if (open_ == Open::Fill && openFill_ == value) {
      openBlocks_ += n;  // the image has at most 2^32-1 blocks, so this fits chunk_sz
      return;
    }
    closeChunk();
    open_ = Open::Fill;
    openAt_ = out_.position();
    openBlocks_ = n;
    openFill_ = value;
    out_.skip(sizeof(ChunkHeader));
    out_.write(&value, 4);
  }

  // Blocks below this one are covered by a chunk, the open one included.
  uint64_t described_ = 0;
  uint64_t reservedAt_ = 0;  // file offset of the reserved blocks
  uint32_t chunks_ = 0;
  Open open_ = Open::None;
  // File offset of the open chunk's header, which stays unwritten until closeChunk().
  uint64_t openAt_ = 0;
  uint64_t openBlocks_ = 0;
  uint32_t openFill_ = 0;
};

}  // namespace

std::unique_ptr<BlockImageWriter> makeRawImageWriter(const std::string& path, uint32_t blockSize,
                                                     uint64_t totalBlocks) {
  return std::make_unique<RawImageWriter>(path, blockSize, totalBlocks);
}

std::unique_ptr<BlockImageWriter> makeSparseImageWriter(const std::string& path, uint32_t blockSize,
                                                        uint64_t totalBlocks) {
  return std::make_unique<SparseImageWriter>(path, blockSize, totalBlocks);
}

}  // namespace brelvane
