// The metadata file of an unpacked folder: parsing, and a parsed file serialized again
// must parse to the same text (nothing of what was accepted is lost or changed).
#include "formats/fsmeta/metafile.h"
#include "formats/io/error.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  fsmeta::Metadata m;
  try {
    m = fsmeta::parse("fuzz.fsmeta", text);
  } catch (const FormatError&) {
    return 0;
  }
  std::string again = fsmeta::serialize(m);
  if (fsmeta::serialize(fsmeta::parse("again", again)) != again) __builtin_trap();
  return 0;
}
