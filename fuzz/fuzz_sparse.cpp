// Android sparse images: header and chunk validation, then reads of the expanded image at
// its start, its end and every extent boundary, and the CRC32 chunks.
#include <algorithm>

#include "formats/io/error.h"
#include "formats/sparse/sparse_image.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzzutil::writeInput("sparse.img", data, size);
  try {
    SparseImage img({path});
    std::vector<uint8_t> buf(64 * 1024);
    auto readAt = [&](uint64_t off) {
      if (off >= img.size()) return;
      size_t len = size_t(std::min<uint64_t>(buf.size(), img.size() - off));
      img.read(off, buf.data(), len);
    };
    readAt(0);
    if (img.size() > 0) readAt(img.size() - 1);
    size_t n = 0;
    for (const SparseExtent& e : img.extents()) {
      if (++n > 256) break;
      readAt(e.firstBlock * img.blockSize());
      readAt((e.firstBlock + e.blockCount) * img.blockSize() - 1);
    }
    img.verifyChecksums();
  } catch (const FormatError&) {
  }
  return 0;
}
