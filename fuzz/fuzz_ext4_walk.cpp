// ext4 reading without writing anything: superblock and group descriptors, then every
// inode reachable from the root with its block map, directory entries, xattrs and link
// target. A FormatError is the expected answer to damage; anything else is a finding.
#include <set>

#include "formats/ext4/read_dir.h"
#include "formats/ext4/read_fs.h"
#include "formats/ext4/read_map.h"
#include "formats/ext4/read_xattr.h"
#include "formats/io/error.h"

using namespace brelvane;

namespace {

struct Walk {
  const ext4::Reader& fs;
  std::set<uint32_t> seen;
  size_t budget = 4096;  // inodes per input, so one input stays fast

  void visit(uint32_t ino) {
    if (budget == 0 || !seen.insert(ino).second) return;
    --budget;
    ext4::InodeInfo in;
    try {
      in = fs.inode(ino);
      ext4::readXattrs(fs, in);
      uint64_t blocks = (in.size + fs.geo().blockSize - 1) / fs.geo().blockSize;
      if (in.isReg()) ext4::mapInode(fs, in, blocks, [](const ext4::Run&) {});
      if (in.isSymlink()) ext4::readSymlink(fs, in);
      if (!in.isDir()) return;
    } catch (const FormatError&) {
      return;
    }
    std::vector<ext4::DirEntry> list;
    try {
      list = ext4::listDir(fs, in, [](const std::string&) {});
    } catch (const FormatError&) {
      return;
    }
    for (auto& e : list) visit(e.ino);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ext4::Reader fs(std::make_unique<MemorySource>("fuzz.img", data, size), [](const std::string&) {});
    Walk w{fs};
    w.visit(2);
  } catch (const FormatError&) {
  }
  return 0;
}
