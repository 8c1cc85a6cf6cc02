// rimg2sdat IMG NEW_DAT TRANSFER_LIST — packs an image (raw or sparse) as a full block OTA.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/blockota/image_to_dat.h"
#include "formats/io/error.h"
#include "formats/io/file.h"

using namespace brelvane;

namespace {

const char* kUsage =
    "usage: rimg2sdat IMAGE NEW_DAT TRANSFER_LIST\n"
    "Writes a full block-based OTA of IMAGE (raw or Android sparse): the data blocks into\n"
    "NEW_DAT and a version 4 transfer list (erase, new and zero commands) into TRANSFER_LIST.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool bad = args.size() != 3;
  for (const auto& a : args) bad = bad || a.empty() || (a.size() > 1 && a[0] == '-');
  if (bad || args[1] == args[2]) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    for (int i = 1; i < 3; ++i)
      if (sameFile(args[0], args[i])) fail(args[i], "the output would overwrite the input image");
    if (sameFile(args[1], args[2])) fail(args[2], "both outputs name the same file");
    imageToDat(args[0], args[1], args[2], [](const std::string& line) { std::puts(line.c_str()); });
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "rimg2sdat: %s\n", e.what());
    return 1;
  }
  return 0;
}
