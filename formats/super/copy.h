#pragma once
// Moving a stretch of one image into another file: bytes of a raw file or of a sparse
// image's pieces are copied inside the kernel, holes and zero fills stay holes, and
// anything else goes through a buffer.
#include <cstdint>
#include <functional>

#include "formats/io/file.h"

namespace brelvane::super {

// Told how many more bytes of the stretch are done.
using Advance = std::function<void(uint64_t)>;

// LEN bytes of SRC at SRC_OFFSET to OUT at OUT_OFFSET; OUT's range must hold no data yet.
void copyRange(const ByteSource& src, uint64_t srcOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
               const Advance& advance);

}  // namespace brelvane::super
