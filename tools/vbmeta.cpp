// vbmeta.exe: shows and changes AVB vbmeta images and the vbmeta in an image's footer.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "formats/avb/edit.h"
#include "tools/cli.h"

namespace {

const char* const kTool = "vbmeta.exe";

const char* const kUsage =
    "usage: vbmeta.exe [--info] [--disable-verity] [--disable-verification] [--key KEY.pem]\n"
    "                  [--rehash NAME=IMAGE ...] INPUT [OUTPUT]\n"
    "\n"
    "INPUT is a vbmeta image (vbmeta.img, vbmeta_system.img) or an image whose AVB footer holds\n"
    "a vbmeta (boot.img, init_boot.img, vendor_boot.img, system.img...).\n"
    "--info                  prints the footer, the header (algorithm, flags, rollback index,\n"
    "                        public key's SHA-1, whether the signature verifies) and every\n"
    "                        descriptor; after the changes when there are some. The default\n"
    "                        when nothing is to change.\n"
    "--disable-verity        sets flag 1 (dm-verity off for hashtree partitions)\n"
    "--disable-verification  sets flag 2 (the descriptors are not checked)\n"
    "--rehash NAME=IMAGE     recomputes partition NAME's hash descriptor from IMAGE (its data\n"
    "                        before an AVB footer, or all of it)\n"
    "--key KEY.pem           signs again with this RSA private key (2048, 4096 or 8192 bits)\n"
    "                        and embeds its public key. Without it the old signature is kept\n"
    "                        and, after a change, no longer verifies: an unlocked bootloader\n"
    "                        boots such an image, a locked one refuses it.\n"
    "A change writes OUTPUT, of INPUT's size.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (brelvane::helpAsked(args, kUsage)) return 0;
  brelvane::avb::Changes changes;
  bool info = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--info") {
      info = true;
    } else if (a == "--disable-verity") {
      changes.disableVerity = true;
    } else if (a == "--disable-verification") {
      changes.disableVerification = true;
    } else if (a == "--key") {
      if (!changes.keyPath.empty()) return brelvane::usageError(kTool, "--key given twice", kUsage);
      if (!value(changes.keyPath)) return brelvane::usageError(kTool, "--key needs a key file", kUsage);
    } else if (a == "--rehash") {
      std::string spec;
      if (!value(spec)) return brelvane::usageError(kTool, "--rehash needs NAME=IMAGE", kUsage);
      const size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
        return brelvane::usageError(kTool, "--rehash \"" + spec + "\" is not NAME=IMAGE", kUsage);
      changes.rehash.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if (a.size() > 1 && a[0] == '-') {
      return brelvane::usageError(kTool, "unknown option \"" + a + "\"", kUsage);
    } else if (a.empty()) {
      return brelvane::usageError(kTool, "an empty file name", kUsage);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return brelvane::usageError(kTool, "no INPUT", kUsage);
  if (files.size() > 2) return brelvane::usageError(kTool, "too many arguments", kUsage);
  if (changes.any() && files.size() < 2)
    return brelvane::usageError(kTool, "a change needs an OUTPUT", kUsage);
  if (!changes.any() && files.size() == 2)
    return brelvane::usageError(
        kTool, "nothing to change: give --disable-verity, --disable-verification, --rehash or --key", kUsage);
  try {
    if (changes.any()) brelvane::avb::editVbmeta(files[0], files[1], changes, brelvane::say);
    if (info || !changes.any())
      brelvane::say(brelvane::avb::describeFile(changes.any() ? files[1] : files[0]));
    return 0;
  } catch (const std::exception& e) {
    return brelvane::failure(kTool, e);
  }
}
