// The brotli-compressed new data of a block OTA ("system.new.dat.br"), copied to its end in
// pieces of varying size as the image rebuild copies it.
#include "formats/blockota/new_data.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzzutil::writeInput("system.new.dat.br", data, size);
  try {
    auto in = openNewData(path);
    OutputFile out((fuzzutil::scratch() / "system.img").string());  // not committed: removed again
    uint64_t step = 4096, total = 0;
    while (in->hasMore() && total < (1u << 20)) {
      in->copyTo(out, total, step);
      total += step;
      step = step == 4096 ? 65536 : 4096;
    }
  } catch (const FormatError&) {
  }
  return 0;
}
