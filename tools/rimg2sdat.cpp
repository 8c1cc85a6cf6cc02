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

const char* const kTool = "rimg2sdat";

const char* const kUsage =
    "usage: rimg2sdat IMAGE NEW_DAT TRANSFER_LIST\n"
    "Writes a full block-based OTA of IMAGE (raw or Android sparse): the data blocks into\n"
    "NEW_DAT and a version 4 transfer list (erase, new and zero commands) into TRANSFER_LIST.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (helpAsked(args, kUsage)) return 0;
  if (args.size() != 3 || !plainArguments(args)) return usageError(kTool, "", kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    checkOutputs({args[0]}, {args[1], args[2]});
    imageToDat(args[0], args[1], args[2], [](const std::string& line) { std::puts(line.c_str()); });
  } catch (const std::exception& e) {
    return failure(kTool, e);
  }
  return 0;
}
