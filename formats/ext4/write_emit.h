#pragma once
// Writes a planned ext4 image: every region in ascending order through the block writer,
// file contents streamed from the folder.
#include "formats/ext4/write_fs.h"
#include "formats/ext4/write_plan.h"
#include "formats/ext4/write_regions.h"
#include "formats/sparse/block_writer.h"

namespace brelvane::ext4 {

void emitImage(const WritePlan& p, const ImageRegions& image, BlockImageWriter& w, const Progress& progress);

}  // namespace brelvane::ext4
