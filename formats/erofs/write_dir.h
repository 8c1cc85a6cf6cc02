#pragma once
// A folder's content in a new EROFS image: blocks of 12-byte entries followed by their names,
// sorted by name bytes across the whole folder ("." and ".." included), so the kernel can
// search it; the last block holds only the bytes used.
#include <cstdint>
#include <string>
#include <vector>

namespace brelvane::erofs {

struct DirEntryOut {
  std::string name;
  uint64_t nid = 0;
  uint8_t fileType = 0;  // EROFS_FT_*: 1 file, 2 folder, 3 char dev, 4 block dev, 5 fifo, 6 socket, 7 symlink
};

// ENTRIES must be sorted by name bytes and hold "." and "..". The size depends only on the names.
std::string dirContent(const std::vector<DirEntryOut>& entries, uint32_t blockSize);

}  // namespace brelvane::erofs
