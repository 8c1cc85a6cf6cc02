#pragma once
// An Android sparse image (one or several pieces) as an index of extents over its files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/io/file.h"

namespace brelvane {

// A run of blocks with data. Blocks no extent covers read as zeros.
struct SparseExtent {
  enum class Kind : uint8_t { Raw, Fill };
  uint64_t firstBlock = 0;
  uint64_t blockCount = 0;
  Kind kind = Kind::Raw;
  uint32_t piece = 0;       // Raw: which input file
  uint64_t fileOffset = 0;  // Raw: where the first block's bytes are in that file
  uint32_t fill = 0;        // Fill: the 4-byte pattern (little-endian as in the file)
};

class SparseImage : public ByteSource {
 public:
  // Validates every header and chunk against its file before anything is indexed.
  explicit SparseImage(const std::vector<std::string>& paths);

  uint64_t size() const override { return size_; }
  void read(uint64_t offset, void* buf, size_t len) const override;
  const std::string& name() const override { return name_; }

  uint32_t blockSize() const { return blockSize_; }
  uint64_t totalBlocks() const { return totalBlocks_; }
  const std::vector<SparseExtent>& extents() const { return extents_; }  // ascending, disjoint
  const FileSource& piece(uint32_t i) const { return *pieces_[i]; }

  // Raw chunks as data of their piece files, fill chunks as fills, blocks no chunk covers
  // as holes; FormatError when the stretch runs past the end of the image.
  void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const override;

  // Checks every CRC32 chunk (and a non-zero header checksum) by reading the pieces' data;
  // throws FormatError naming the piece and the chunk on a mismatch.
  void verifyChecksums() const override;

 private:
  struct CrcCheck {
    uint32_t chunkIndex;
    uint64_t blockPos;  // the checksum covers the piece's blocks before this one
    uint32_t expected;
  };
  struct Piece {
    std::vector<SparseExtent> extents;  // in chunk order, this piece only
    std::vector<CrcCheck> crcs;
    uint64_t totalBlocks = 0;
    uint32_t headerChecksum = 0;
  };
  Piece parsePiece(uint32_t index);

  std::string name_;
  std::vector<std::unique_ptr<FileSource>> pieces_;
  std::vector<Piece> parsed_;
  std::vector<SparseExtent> extents_;
  uint32_t blockSize_ = 0;
  uint64_t totalBlocks_ = 0;
  uint64_t size_ = 0;
};

}  // namespace brelvane
