// The metadata of a super image: geometry, every slot's primary and backup copies, the
// tables and their checks. What is read must encode and decode to itself, and its super.txt
// must read back to the same text.
#include <string>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/super/description.h"
#include "formats/super/read_super.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src("super.img", data, size);
  super::Metadata m;
  try {
    m = super::readMetadata(src, [](const std::string&) {});
  } catch (const FormatError&) {
    return 0;
  }
  for (const super::Slot& s : m.slots) {
    auto bytes = super::encodeSlot(m.geometry, s, "again");
    std::string fault;
    auto back = super::decodeSlot(m.geometry, bytes.data(), bytes.size(), fault);
    if (!back || super::encodeSlot(m.geometry, *back, "again") != bytes) __builtin_trap();
  }
  super::Description d;
  d.metadata = m;
  const std::string text = super::formatDescription(d);
  if (super::formatDescription(super::parseDescription("super.txt", text)) != text) __builtin_trap();
  return 0;
}
