#pragma once
// Compression of file data for a new EROFS image: each file is cut into extents whose
// compressed form fills whole physical clusters (LZ4 or LZ4HC "destination size" mode),
// or kept as plain blocks where compressing saves nothing. Files are compressed on several
// threads, each file whole by one of them (so that no extent ends short of a full cluster but
// the file's last); the caller receives the results through a bounded queue in file order, in
// chunks of a few MiB, each physical cluster already laid out as its blocks (data at the end).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/io/file.h"

namespace brelvane::erofs {

enum class Codec { None, Lz4, Lz4hc };

struct CompressOptions {
  Codec codec = Codec::Lz4hc;
  int level = 9;                // LZ4HC level (1..12)
  uint32_t blockSize = 4096;    // logical cluster = block
  uint32_t pclusterBlocks = 1;  // most blocks one physical cluster may hold
  bool tailPacking = false;     // a file's compressed last extent may stay in its inode
  unsigned threads = 2;
};

// One extent: LENGTH bytes of the file from START, stored in BLOCKS blocks (compressed, or
// plain: one block of the bytes themselves), or, the file's last extent only, compressed into
// the file's `tail` to be kept in its inode (no blocks).
struct Extent {
  uint64_t start = 0, length = 0;
  uint32_t blocks = 0;
  bool plain = false;
  bool inlined = false;
};

// A compressed file: its extents and where its blocks begin in the image.
struct CompressedFile {
  std::vector<Extent> extents;
  uint64_t blkaddr = 0;
  uint64_t blocks = 0;  // sum of the extents' blocks
  std::string tail;     // the inlined last extent's compressed bytes
};

// A file to compress: its size and how to open it (called from worker threads). TAIL_ROOM:
// the most compressed bytes its last extent may take to stay in the inode (0: never).
struct CompressInput {
  uint64_t size = 0;
  std::function<std::unique_ptr<ByteSource>()> open;
  uint32_t tailRoom = 0;
};

// One chunk's result, on the calling thread, in input order: the extents of input FILE
// it covers (starts relative to the file) and their blocks; LAST when they end the file,
// with TAIL, the inlined last extent's bytes, if any.
using SegmentSink = std::function<void(size_t file, const std::vector<Extent>& extents,
                                       const std::string& blocks, bool last, const std::string& tail)>;

// Compresses every input. Throws FormatError (the first failure, after the workers stop)
// when a file cannot be read, and whatever SINK throws.
void compressAll(const std::vector<CompressInput>& inputs, const CompressOptions& options,
                 const SegmentSink& sink);

}  // namespace brelvane::erofs
