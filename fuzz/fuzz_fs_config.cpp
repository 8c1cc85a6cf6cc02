// Canned fs_config files ("path uid gid mode [capabilities=0x..]") and the capability xattr
// made from what they give.
#include "formats/fsmeta/fsconfig.h"
#include "formats/io/error.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto f = fsmeta::FsConfigFile::parse("fs_config", text);
    for (const char* p : {"system/bin/sh", "system", "vendor/bin/x"})
      if (auto o = f.find(p)) fsmeta::capabilityXattr(o->capabilities);
  } catch (const FormatError&) {
  }
  return 0;
}
