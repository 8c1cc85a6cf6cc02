// rimg2sdat IMG NEW_DAT TRANSFER_LIST — packs an image (raw or sparse) as a full block OTA.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/blockota/image_to_dat.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "tools/cli.h"

using namespace brelvane;

namespace {

const char* kUsage =
    "usage: rimg2sdat IMAGE NEW_DAT TRANSFER_LIST\n"
    "Writes a full block-based OTA of IMAGE (raw or Android sparse): the data blocks into\n"
    "NEW_DAT and a version 4 transfer list (erase, new and zero commands) into TRANSFER_LIST.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (helpAsked(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool bad = args.size() != 3;
  for (const auto& a : args) bad = bad || a.empty() || (a.size() > 1 && a[0] == '-');
  if (bad) {
    return usageError(kUsage);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    checkOutputs({args[0]}, {args[1], args[2]});
    imageToDat(args[0], args[1], args[2], [](const std::string& line) { std::puts(line.c_str()); });
  } catch (const std::exception& e) {
    return failure("rimg2sdat", e);
  }
  return 0;
}
