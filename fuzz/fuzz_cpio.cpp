// cpio archives (newc and crc): parsing, extraction into a scratch folder that nothing may
// leave, and an exact write-back of what was parsed.
#include "formats/cpio/cpio.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<cpio::Entry> entries;
  try {
    entries = cpio::parse("fuzz.cpio", data, size);
  } catch (const FormatError&) {
    return 0;
  }
  // Parsing what we write gives the same entries back.
  std::string again = cpio::write(entries);
  auto reparsed = cpio::parse("again", reinterpret_cast<const uint8_t*>(again.data()), again.size());
  if (reparsed.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i)
    if (reparsed[i].name != entries[i].name || reparsed[i].data != entries[i].data ||
        reparsed[i].mode != entries[i].mode)
      __builtin_trap();

  std::string out = fuzzutil::boxedOutDir();
  try {
    cpio::extract("fuzz.cpio", out, entries);
  } catch (const FormatError&) {
  }
  fuzzutil::checkBoxed();
  return 0;
}
