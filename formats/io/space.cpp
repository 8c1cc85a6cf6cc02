/*
 * Compares the size of a planned output with the free space statvfs reports for its folder, and
 * throws through requireFreeSpace when it does not fit. A file system that gives no figure causes
 * no refusal.
 */
#include "formats/io/space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "formats/io/error.h"

namespace brelvane {

std::optional<FreeSpace> freeSpaceFor(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0 || vfs.f_frsize == 0) return std::nullopt;
  FreeSpace space{uint64_t(vfs.f_bavail) * vfs.f_frsize, vfs.f_frsize};
  struct stat old {};
  // Removing one of several hard links frees nothing, and lstat keeps a link's target from being
  // counted. st_blocks is in 512-byte units, so 8 blocks add 4096 bytes.
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1)
    space.bytes += uint64_t(old.st_blocks) * 512;
  return space;
}

void requireRoomIn(const std::string& folder, uint64_t bytes) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0 || vfs.f_frsize == 0) return;
  requireFreeSpace(folder, bytes, uint64_t(vfs.f_bavail) * vfs.f_frsize);
}

void requireFreeSpace(const std::string& path, uint64_t needed, uint64_t free) {
  if (needed > free)
    fail(path, "needs " + std::to_string(needed) + " bytes, but its file system has only " +
                   std::to_string(free) + " bytes free; free some space or write it elsewhere");
}

}  // namespace brelvane
