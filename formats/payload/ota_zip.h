#pragma once
// An OTA zip keeps payload.bin stored (not compressed), so the payload is read in place at
// its offset in the zip. This finds that span from the zip's central directory (zip64 too).
#include <cstdint>
#include <string>

#include "formats/io/file.h"

namespace brelvane::payload {

struct ZipSpan {
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool looksLikeZip(const ByteSource& file);

// The bytes of the stored entry NAME; FormatError naming the zip when it is missing,
// compressed, encrypted or outside the file.
ZipSpan findStoredEntry(const ByteSource& zip, const std::string& name);

}  // namespace brelvane::payload
