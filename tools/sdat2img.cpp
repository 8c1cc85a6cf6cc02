// sdat2img.exe TRANSFER_LIST NEW_DAT [OUT_IMG] — rebuilds the image of a full block OTA.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/blockota/dat_to_image.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "tools/cli.h"

using namespace brelvane;

namespace {

const char* const kTool = "sdat2img.exe";

const char* const kUsage =
    "usage: sdat2img.exe TRANSFER_LIST NEW_DAT [OUT_IMG]\n"
    "Rebuilds the image of a full block-based OTA (transfer list versions 1 to 4, commands\n"
    "erase, new and zero). NEW_DAT may be brotli-compressed when its name ends in \".br\".\n"
    "OUT_IMG defaults to system.img; erased and zero blocks are left as holes.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (helpAsked(args, kUsage)) return 0;
  if (args.size() < 2 || args.size() > 3 || !plainArguments(args)) return usageError(kTool, "", kUsage);
  const std::string out = args.size() == 3 ? args[2] : "system.img";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    checkOutputs({args[0], args[1]}, {out});
    datToImage(args[0], args[1], out, [](const std::string& line) { std::puts(line.c_str()); });
  } catch (const std::exception& e) {
    return failure(kTool, e);
  }
  return 0;
}
