#pragma once
// Writing a device image from its pieces: metadata bytes and stretches of partition images
// at their offsets, the rest left empty (holes, or don't-care in a sparse image).
#include <cstdint>
#include <string>
#include <vector>

#include "formats/io/file.h"
#include "formats/super/progress.h"

namespace brelvane::super {

struct Segment {
  uint64_t offset = 0;  // on the device
  uint64_t length = 0;
  const FileSource* file = nullptr;  // the bytes: a stretch of this file...
  uint64_t fileOffset = 0;
  const std::vector<uint8_t>* bytes = nullptr;  // ...or these
};

// SEGMENTS must be sorted and disjoint, inside SIZE.
void writeRawDevice(const std::string& path, uint64_t size, const std::vector<Segment>& segments,
                    Progress& progress);
// BLOCK_SIZE divides SIZE.
void writeSparseDevice(const std::string& path, uint64_t size, uint32_t blockSize,
                       const std::vector<Segment>& segments, Progress& progress);

}  // namespace brelvane::super
