#pragma once
// File contents for a new ext4 image: which blocks of each file hold data (holes stay
// holes), small files' bytes for inline data, and identical blocks stored once.
#include <cstdint>
#include <vector>

#include "formats/ext4/write_plan.h"
#include "formats/io/file.h"

namespace brelvane::ext4 {

// Each file's data ranges as pieces; the bytes of files small enough to be inline.
void mapFileData(WritePlan& p);

// With shared_blocks: each file block whose bytes an earlier block holds refers to it.
void shareBlocks(WritePlan& p);

// The image blocks of an earlier file's data that `piece` repeats, as runs of this file.
// The earlier file's runs must be allocated.
void shareRuns(const WritePlan& p, const Piece& piece, std::vector<Run>& out);

// `count` blocks of `src` from block `logical`, the part past its end as zeros. A file that
// became shorter since it was opened is refused by the source, with its name.
void readFileBlocks(const ByteSource& src, uint32_t blockSize, uint64_t logical, uint64_t count,
                    uint8_t* out);

}  // namespace brelvane::ext4
