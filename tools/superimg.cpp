// superimg.exe: unpacks an Android super image (dynamic partitions) into partition images
// and super.txt, and builds a super image from such a folder.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "formats/super/super.h"
#include "tools/cli.h"

namespace {

const char* const kTool = "superimg.exe";

const char* const kUsage =
    "usage: superimg.exe --unpack-super [SUPER... [FOLDER]] [--progress]\n"
    "       superimg.exe --repack-super [FOLDER [OUTPUT]] [--sparse] [--size BYTES] [--progress]\n"
    "\n"
    "--unpack-super  writes every logical partition of SUPER (default super.img; raw or Android\n"
    "                sparse, or its sparse pieces in order) with extents as FOLDER/NAME.img\n"
    "                (default: the current folder; created when missing), and every metadata\n"
    "                slot as the editable description FOLDER/super.txt. A super spread over\n"
    "                several block devices (retrofit) is read from the image of each, in order.\n"
    "--repack-super  builds OUTPUT (default super-new.img) from FOLDER/super.txt and the images.\n"
    "                Unchanged images stay where they were; an image that grew or shrank is laid\n"
    "                out again. --sparse writes an Android sparse image; --size sets the block\n"
    "                device's size (needed for a super.txt written from an OTA payload).\n"
    "--progress      prints \"progress: P%\" lines on stdout as the output is written.\n";

void percentLine(int p) {
  std::printf("progress: %d%%\n", p);
  std::fflush(stdout);
}

bool parseSize(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  out = std::stoull(s);
  return out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (brelvane::helpAsked(args, kUsage)) return 0;
  if (args.empty()) return brelvane::usageError(kTool, "", kUsage);
  const std::string mode = args[0];
  if (mode != "--unpack-super" && mode != "--repack-super")
    return brelvane::usageError(kTool, "unknown mode \"" + mode + "\"", kUsage);
  const bool repacking = mode == "--repack-super";
  bool progress = false;
  brelvane::super::RepackOptions options;
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--progress") {
      progress = true;
    } else if (repacking && a == "--sparse") {
      options.sparse = true;
    } else if (repacking && a == "--size") {
      uint64_t size;
      if (i + 1 == args.size() || !parseSize(args[i + 1], size))
        return brelvane::usageError(kTool, "--size needs a number of bytes", kUsage);
      options.size = size;
      ++i;
    } else if (a.empty() || a[0] == '-') {
      return brelvane::usageError(kTool, "unknown option \"" + a + "\"", kUsage);
    } else {
      names.push_back(a);
    }
  }
  if (repacking && names.size() > 2) return brelvane::usageError(kTool, "too many arguments", kUsage);
  brelvane::super::Percent report;
  if (progress)
    report = percentLine;
  else if (::isatty(2))
    report = [](int p) { brelvane::percentOnTerminal(kTool, p); };
  try {
    if (repacking) {
      const std::string folder = names.size() > 0 ? names[0] : ".";
      const std::string output = names.size() > 1 ? names[1] : "super-new.img";
      brelvane::super::repack(folder, output, options, brelvane::say, report);
    } else {
      std::vector<std::string> inputs{"super.img"};
      std::string folder = ".";
      if (names.size() == 1) inputs = names;
      if (names.size() > 1) {
        inputs.assign(names.begin(), names.end() - 1);
        folder = names.back();
      }
      brelvane::super::unpack(inputs, folder, brelvane::say, report);
    }
    brelvane::say("done");
    return 0;
  } catch (const std::exception& e) {
    return brelvane::failure(kTool, e);
  }
}
