#pragma once
// Builds an EROFS image from a SourceTree. The image's head (superblock, shared attributes,
// the root inode) is reserved; compressed file data goes to the output as it is made, after
// it; then every inode, folder and index is planned in memory, the size is checked, and the
// remaining blocks (uncompressed data, the other inodes) follow, the head last.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/erofs/write_compress.h"
#include "formats/fsmeta/source_tree.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"

namespace brelvane::erofs {

struct WriteOptions {
  CompressOptions compress;
  std::optional<uint64_t> maxBytes;             // -l: the image must fit in this many bytes
  std::optional<int64_t> buildTime;             // default: the time most inodes carry
  uint32_t buildNs = 0;                         // with buildTime
  std::optional<std::array<uint8_t, 16>> uuid;  // default: random
  std::string label;                            // at most 16 bytes
  std::string
      spoolFolder;  // where a large file's compressed data waits, once it outgrows memory, until it is whole
};

struct WriteSummary {
  uint64_t blocks = 0;
  uint32_t blockSize = 0;
  uint64_t inodes = 0, compactInodes = 0, inlineTails = 0, compressedFiles = 0, compressedTails = 0;
  uint64_t sharedXattrs = 0;
  uint64_t dataBytes = 0, storedDataBlocks = 0;
  uint32_t incompat = 0, compat = 0;
  int64_t buildTime = 0;
};

// Thrown when the image would not fit in WriteOptions::maxBytes: before anything is made
// when no data was written yet, else the output made so far is removed.
class TooLargeError : public std::runtime_error {
 public:
  TooLargeError(const std::string& what, uint64_t needed) : std::runtime_error(what), needed(needed) {}
  uint64_t needed;
};

// Where the image goes. OPEN makes the writer of an image of at most MAXBLOCKS blocks (its
// size set once known); REQUIRE_ROOM, when set, refuses (throws) the SPANS still to be
// written where the output's disk has no room for them, before they are written.
struct ImageOutput {
  std::function<std::unique_ptr<BlockImageWriter>(uint32_t blockSize, uint64_t maxBlocks)> open;
  std::function<void(uint32_t blockSize, const std::vector<BlockSpan>& spans)> requireRoom;
};

WriteSummary writeErofs(const fsmeta::SourceTree& tree, const WriteOptions& options,
                        const ImageOutput& output);

}  // namespace brelvane::erofs
