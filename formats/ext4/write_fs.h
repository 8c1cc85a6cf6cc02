#pragma once
// Builds an ext4 file system from a SourceTree. All metadata is planned in memory first;
// then every block is handed to a BlockImageWriter in ascending order, file contents
// streamed from the folder.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/fsmeta/source_tree.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"

namespace brelvane::ext4 {

using fsmeta::Node;
using fsmeta::NodeType;
using fsmeta::SourceTree;

struct WriteOptions {
  uint64_t sizeBytes = 0;  // the file system's size; rounded down to blocks
  uint32_t blockSize = 0;  // 0: the source image's, else as mke2fs would choose
  bool journal = true;
  bool shareBlocks = false;          // store identical data blocks once (shared_blocks)
  std::optional<std::string> label;  // default: the source image's label
  std::string lastMounted;           // "/system"; default: the source image's
  std::optional<int64_t> timestamp;  // superblock times; default: now
};

struct WriteSummary {
  uint64_t blockCount = 0, freeBlocks = 0;
  uint32_t inodeCount = 0, freeInodes = 0;
  uint32_t blockSize = 0, inodeSize = 0, groups = 0, journalBlocks = 0;
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  uint32_t blocksPerGroup = 0, inodesPerGroup = 0;
  uint64_t sharedBlocks = 0;       // file blocks stored as another block's bytes
  uint64_t shareIndexBytes = 0;    // memory the search for identical blocks took
  std::vector<std::string> notes;  // parameters the source did not record, and the choice made
};

// Thrown when the tree does not fit: carries the smallest size that would hold it.
class TooSmallError : public std::runtime_error {
 public:
  TooSmallError(const std::string& what, uint64_t needed) : std::runtime_error(what), needed(needed) {}
  uint64_t needed;
};

// Makes the writer once the image is planned; `spans` are the blocks it will be given, so
// the factory can refuse an output its target has no room for before making it.
using WriterFactory = std::function<std::unique_ptr<BlockImageWriter>(
    uint32_t blockSize, uint64_t totalBlocks, const std::vector<BlockSpan>& spans)>;
using Progress = std::function<void(uint64_t doneBlocks, uint64_t totalBlocks)>;

// Plans the file system (throws TooSmallError before anything is created when the tree
// does not fit), then makes the writer and writes every block. Throws FormatError for
// folder read errors and bad options.
WriteSummary writeExt4(const SourceTree& tree, const WriteOptions& options, const WriterFactory& makeWriter,
                       const Progress& progress = {});

}  // namespace brelvane::ext4
