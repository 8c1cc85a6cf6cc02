#pragma once
// Directory listing: linear and hashed (htree) directories in blocks, and inline
// directories. Hashed directories are read leaf by leaf; their index blocks hide inside
// empty entries, so every name is found without trusting the index.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/ext4/read_fs.h"

namespace brelvane::ext4 {

struct DirEntry {
  uint32_t ino = 0;
  uint8_t fileType = FT_UNKNOWN;
  std::string name;  // raw bytes as stored; "." and ".." are left out
};

// Lists `dir`. A damaged block is reported through `error` and skipped, and so is a name
// seen before in the folder; a damaged block map or inline area throws FormatError. Each
// run of blocks is passed to `claim` (when set) before it is read.
using ClaimBlocks = std::function<void(uint64_t first, uint64_t count)>;
std::vector<DirEntry> listDir(const Reader& fs, const InodeInfo& dir, const Reader::Report& error,
                              const ClaimBlocks& claim = {});

}  // namespace brelvane::ext4
