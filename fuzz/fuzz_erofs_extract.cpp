// Whole extraction of an EROFS image into a scratch folder, as Vellicor.exe does it: the
// superblock, inodes, folders, xattrs, every data layout and LZ4 clusters; nothing may
// appear outside that folder.
#include "formats/erofs/reader.h"
#include "formats/erofs/view.h"
#include "formats/fstree/extract.h"
#include "formats/io/error.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = fuzzutil::boxedOutDir();
  try {
    erofs::Reader fs(std::make_unique<MemorySource>("fuzz.img", data, size), [](const std::string&) {});
    fstree::ExtractOptions opts;
    opts.line = [](const std::string&) {};
    opts.error = [](const std::string&) {};
    fstree::extractAll(erofs::View(fs, [](const std::string&) {}), out, opts);
  } catch (const FormatError&) {
  }
  fuzzutil::checkBoxed();
  return 0;
}
