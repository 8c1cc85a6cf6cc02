// Whole extraction of an ext4 image into a scratch folder, as Vellicor.exe does it; nothing
// may appear outside that folder.
#include "formats/ext4/read_extract.h"
#include "formats/ext4/read_fs.h"
#include "formats/io/error.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = fuzzutil::boxedOutDir();
  try {
    ext4::Reader fs(std::make_unique<MemorySource>("fuzz.img", data, size), [](const std::string&) {});
    ext4::ExtractOptions opts;
    opts.line = [](const std::string&) {};
    opts.error = [](const std::string&) {};
    ext4::extractAll(fs, out, opts);
  } catch (const FormatError&) {
  }
  fuzzutil::checkBoxed();
  return 0;
}
