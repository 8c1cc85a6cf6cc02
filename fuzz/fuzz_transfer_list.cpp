// Block OTA transfer lists: every version's header lines, commands and range sets.
#include "formats/blockota/transfer_list.h"
#include "formats/io/error.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzzutil::writeInput("system.transfer.list", data, size);
  try {
    TransferList list = readTransferList(path);
    list.imageBlocks();
    list.newBlocks();
    for (auto& c : list.commands) {
      // A range set printed back must parse to itself.
      RangeSet again = parseRangeSet("again", c.line, c.target.toString());
      if (again.ranges != c.target.ranges) __builtin_trap();
    }
  } catch (const FormatError&) {
  }
  return 0;
}
