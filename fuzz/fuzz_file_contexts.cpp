// SELinux file_contexts text: parsing (with PCRE2 compiling each pattern) and lookups.
#include "formats/fsmeta/contexts.h"
#include "formats/io/error.h"

using namespace brelvane;
using fsmeta::FileKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto fc = fsmeta::FileContexts::parse("file_contexts", text);
    // Six fixed paths, from the bare root to one with a space and one ending in bytes that are not
    // valid UTF-8, are each looked up as four kinds; the results are discarded.
    for (const char* p :
         {"/", "/system", "/system/bin/sh", "/system/lib64/libc.so", "/vendor/etc/a b", "/data/\xff\x01"})
      for (FileKind k : {FileKind::Regular, FileKind::Directory, FileKind::Symlink, FileKind::CharDevice})
        fc.lookup(p, k);
  } catch (const FormatError&) {
  }
  return 0;
}
