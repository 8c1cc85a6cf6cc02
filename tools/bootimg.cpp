// bootimg.exe: unpacks an Android boot, recovery or vendor_boot image into its parts and packs them back.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "formats/bootimg/bootimg.h"
#include "tools/cli.h"

namespace {

const char* const kTool = "bootimg.exe";

// The default names given here are set in main, so a change to one needs the same change in the
// other.
const char* const kUsage =
    "usage: bootimg.exe --unpack-bootimg [IMAGE [FOLDER]]\n"
    "       bootimg.exe --repack-bootimg [FOLDER [OUTPUT]] [--avb-key KEY.pem]\n"
    "\n"
    "--unpack-bootimg  writes the parts of IMAGE (default boot.img) into FOLDER (default: the\n"
    "                  current folder; created when missing): kernel, ramdisk.packed (as stored)\n"
    "                  and the folder ramdisk/ with ramdisk.meta (owners, modes, links), second,\n"
    "                  recovery_dtbo, dtb, boot_signature, dt (an old Qualcomm device tree),\n"
    "                  kernel_mtk_header / ramdisk_mtk_header, tail (data after the parts, such\n"
    "                  as an AVB footer) and bootimg.txt (every\n"
    "                  header field, editable). A vendor_boot image gives vendor_ramdisk/ (version\n"
    "                  3) or vendor_ramdisk_0/, vendor_ramdisk_1/... (version 4, their table\n"
    "                  entries in bootimg.txt), each with .packed and .meta, dtb and bootconfig.\n"
    "                  An earlier unpack in FOLDER is replaced once the new one is complete\n"
    "                  (it is written into FOLDER/.bootimg-unpack first). Without arguments,\n"
    "                  boot.img is then moved aside as boot-old.img (when that exists, as the\n"
    "                  first free boot-old-2.img, boot-old-3.img...).\n"
    "--repack-bootimg  builds OUTPUT (default boot-new.img) from the parts in FOLDER (default:\n"
    "                  the current folder). An unchanged ramdisk folder reuses its .packed file;\n"
    "                  an edited one is rebuilt with the recorded compression. An AVB footer\n"
    "                  in tail is kept when nothing changed; after a change it is written\n"
    "                  again (same partition size, name, salt, properties, rollback index,\n"
    "                  flags; the hash over the new image), signed with --avb-key (an RSA\n"
    "                  key of 2048, 4096 or 8192 bits) or else unsigned.\n"
    "Boot image header versions 0 to 4, vendor_boot versions 3 and 4; ramdisks in gzip, lz4\n"
    "(legacy and frame), xz, lzma or plain cpio.\n";

// The first backup is the stock image: a later unpack never replaces it, its input goes to
// the first free name boot-old-2.img, boot-old-3.img...
void moveInputAside(void (*report)(const std::string&)) {
  // n = 1 tries boot-old.img, n = 2 boot-old-2.img, and so on up to boot-old-9999.img, where the
  // search gives up.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? "boot-old.img" : "boot-old-" + std::to_string(n) + ".img";
    // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST in the same step as
    // the rename, so no backup can be overwritten between a check and the move.
    if (::renameat2(AT_FDCWD, "boot.img", AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      report(n == 1 ? "boot.img moved to boot-old.img"
                    : "boot.img moved to " + name + " (boot-old.img, the first backup, is kept)");
      return;
    }
    // Only a taken name is worth another try; any other error, such as a folder that cannot be
    // written, would come back for every name.
    if (errno != EEXIST) break;
  }
  // Reported but not thrown: the parts are already unpacked by now, so the run still ends with
  // "done" and exit code 0.
  report("boot.img kept (cannot move it aside as boot-old.img: " + std::string(std::strerror(errno)) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (brelvane::helpAsked(args, kUsage)) return 0;
  if (args.empty()) return brelvane::usageError(kTool, "", kUsage);
  const std::string mode = args[0];
  // The mode has to be the first argument; --avb-key may stand anywhere after it.
  if (mode != "--unpack-bootimg" && mode != "--repack-bootimg")
    return brelvane::usageError(kTool, "unknown mode \"" + mode + "\"", kUsage);
  std::string avbKey;
  // Takes --avb-key and its value out of the list, so that the code below can read folder and
  // output by position. With "--repack-bootimg --avb-key k.pem parts new.img", args ends as the
  // mode, "parts" and "new.img".
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--avb-key") continue;
    if (mode != "--repack-bootimg")
      return brelvane::usageError(kTool, "--avb-key is for --repack-bootimg", kUsage);
    // A key that is already set means the option was given twice. Empty values are refused because
    // an empty avbKey stands for "no key" further down.
    if (i + 1 >= args.size() || args[i + 1].empty() || !avbKey.empty())
      return brelvane::usageError(kTool, "--avb-key needs one key file", kUsage);
    avbKey = args[i + 1];
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    // The erase moved the next argument into slot i, so the step back makes the loop look at that
    // slot again. i is at least 1 here and cannot wrap below zero.
    --i;
  }
  // Counted after the key is gone: the mode and at most two names.
  if (args.size() > 3) return brelvane::usageError(kTool, "too many arguments", kUsage);
  std::string subject;  // the file the run works on, for a message that names it
  try {
    if (mode == "--unpack-bootimg") {
      // Only a call without IMAGE moves the input aside; naming boot.img explicitly leaves it
      // where it is.
      const bool bare = args.size() == 1;
      const std::string image = bare ? "boot.img" : args[1];
      const std::string folder = args.size() > 2 ? args[2] : ".";
      subject = image;
      brelvane::bootimg::unpack(image, folder, brelvane::say);
      // Reached only when unpack returned without throwing, so a failed unpack leaves boot.img
      // under its own name.
      if (bare) moveInputAside(brelvane::say);
    } else {
      const std::string folder = args.size() > 1 ? args[1] : ".";
      const std::string output = args.size() > 2 ? args[2] : "boot-new.img";
      subject = output;
      brelvane::bootimg::repack(folder, output, brelvane::say, avbKey);
    }
    brelvane::say("done");
    return 0;
  } catch (const std::exception& e) {
    // failure() uses the subject only for an allocation failure, whose own text names no file;
    // other exceptions are printed as they are.
    return brelvane::failure(kTool, e, subject);
  }
}
