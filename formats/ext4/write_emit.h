#pragma once
// Writes a planned ext4 image: every region in ascending order through the block writer,
// file contents streamed from the folder.
#include <vector>

#include "formats/ext4/write_fs.h"
#include "formats/ext4/write_plan.h"
#include "formats/ext4/write_regions.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"

namespace brelvane::ext4 {

// The blocks emitImage will write, as the writer will be given them.
std::vector<BlockSpan> imageSpans(const WritePlan& p, const ImageRegions& image);

void emitImage(const WritePlan& p, const ImageRegions& image, BlockImageWriter& w, const Progress& progress);

}  // namespace brelvane::ext4
