#pragma once
// A cpio entry as the ramdisk tests write them: owned by 0:2000, with one fixed time.
#include <cstdint>
#include <string>

#include "formats/cpio/cpio.h"

namespace testsupport {

inline brelvane::cpio::Entry cpioEntry(const std::string& name, uint32_t mode, const std::string& data = "",
                                       uint32_t ino = 0, uint32_t nlink = 1) {
  brelvane::cpio::Entry e;
  e.name = name;
  e.mode = mode;
  e.data = data;
  e.ino = ino;
  e.nlink = nlink;
  e.uid = 0;
  e.gid = 2000;
  e.mtime = 1600000000;
  return e;
}

}  // namespace testsupport
