#include <cstdio>

#include "formats/cpio/cpio.h"

namespace brelvane::cpio {

std::string write(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    char h[kHeaderSize + 1];
    uint32_t check = e.crcFormat ? byteSum(e.data) : e.check;
    std::snprintf(h, sizeof h, "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                  e.crcFormat ? "070702" : "070701", e.ino, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                  static_cast<uint32_t>(e.data.size()), e.devMajor, e.devMinor, e.rdevMajor, e.rdevMinor,
                  static_cast<uint32_t>(e.name.size() + 1), check);
    out.append(h, kHeaderSize);
    out.append(e.name);
    out.push_back('\0');
    out.append((4 - out.size() % 4) % 4, '\0');
    out.append(e.data);
    out.append((4 - out.size() % 4) % 4, '\0');
    out.append(e.padAfter, '\0');
  }
  return out;
}

}  // namespace brelvane::cpio
