#pragma once
// bsdiff patches as the payload carries them: the classic "BSDIFF40" (three bzip2 streams)
// and "BSDF2" (each stream stored, bzip2 or brotli). The old bytes are read where the
// control entries point, the new bytes streamed out, so memory stays at a few buffers.
#include <cstdint>

#include "formats/payload/extents.h"

namespace brelvane::payload {

class Payload;

// Applies the patch at [DATA_OFFSET, +LEN) of PAYLOAD's blobs to OLD; the new bytes fill
// OUT exactly. DecodeError for a damaged patch.
void applyBsdiff(const Payload& payload, uint64_t dataOffset, uint64_t len, const ExtentView& old,
                 ExtentWriter& out);

}  // namespace brelvane::payload
