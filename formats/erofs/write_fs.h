#pragma once
// Builds an EROFS image from a SourceTree. File data is compressed first (into a spool);
// then every inode, folder and index is planned in memory, the size is checked, and every
// block goes to a BlockImageWriter in ascending order.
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
  std::string spoolFolder;                      // where compressed data waits when it outgrows memory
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

// Thrown when the image would not fit in WriteOptions::maxBytes, before anything is made.
class TooLargeError : public std::runtime_error {
 public:
  TooLargeError(const std::string& what, uint64_t needed) : std::runtime_error(what), needed(needed) {}
  uint64_t needed;
};

using WriterFactory = std::function<std::unique_ptr<BlockImageWriter>(
    uint32_t blockSize, uint64_t totalBlocks, const std::vector<BlockSpan>& spans)>;

WriteSummary writeErofs(const fsmeta::SourceTree& tree, const WriteOptions& options,
                        const WriterFactory& makeWriter);

}  // namespace brelvane::erofs
