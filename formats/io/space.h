#pragma once
// Room on the file system an output goes to, checked before the output is made.
#include <cstdint>
#include <optional>
#include <string>

namespace brelvane {

struct FreeSpace {
  uint64_t bytes = 0;      // free for unprivileged users (f_bavail * f_frsize)
  uint64_t allocUnit = 0;  // the size the file system allocates in (f_frsize)
};

// The room for a new file written in place at PATH: its folder's free space, plus the space
// of the regular file at PATH that writing removes first, when that file has no other name.
// Nothing when the file system cannot tell.
std::optional<FreeSpace> freeSpaceFor(const std::string& path);

// Refuses (FormatError naming FOLDER) BYTES more written into the existing FOLDER where its
// file system has not that room free; one that cannot tell is not refused on a guess.
void requireRoomIn(const std::string& folder, uint64_t bytes);

// Refuses (FormatError naming PATH) an output of NEEDED bytes where only FREE bytes are free.
void requireFreeSpace(const std::string& path, uint64_t needed, uint64_t free);

}  // namespace brelvane
