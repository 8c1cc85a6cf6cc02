#pragma once
// Read access to an ext2/3/4 file system over a ByteSource: the superblock, the group
// descriptors and inodes, with every block number checked against the file system.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_geometry.h"
#include "formats/io/file.h"

namespace brelvane::ext4 {

// One inode, decoded; `raw` keeps its on-disk bytes (padded with zeros to at least 160).
struct InodeInfo {
  uint32_t ino = 0;
  std::vector<uint8_t> raw;
  uint16_t mode = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t flags = 0;
  uint32_t links = 0;
  uint32_t generation = 0;
  uint64_t size = 0;
  uint64_t blocks512 = 0;   // i_blocks in 512-byte units
  uint64_t fileAcl = 0;     // xattr block
  uint32_t extraIsize = 0;  // 0 for 128-byte inodes
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
  uint32_t atimeNs = 0, mtimeNs = 0, ctimeNs = 0, crtimeNs = 0;
  const Inode& in() const { return *reinterpret_cast<const Inode*>(raw.data()); }
  uint16_t type() const { return mode & S_IFMT_; }
  bool isDir() const { return type() == S_IFDIR_; }
  bool isReg() const { return type() == S_IFREG_; }
  bool isSymlink() const { return type() == S_IFLNK_; }
  bool inlineData() const { return flags & INODE_INLINE_DATA; }
  bool extents() const { return flags & INODE_EXTENTS; }
};

class Reader {
 public:
  using Report = std::function<void(const std::string&)>;
  // Reads and checks the superblock and group descriptors; throws FormatError when the
  // image is not a readable ext2/3/4 file system. `warn` receives checksum mismatches
  // and other faults that do not stop reading. A file system that needs recovery is read
  // with its journal's committed transactions replayed in memory (see read_journal.h).
  Reader(std::unique_ptr<ByteSource> src, Report warn, bool verifyChecksums = true);

  const Superblock& sb() const { return sb_; }
  const Geometry& geo() const { return geo_; }
  const std::string& name() const { return src_->name(); }
  const ByteSource& source() const { return *src_; }
  bool verifying() const { return verify_ && geo_.metadataCsum(); }
  uint32_t csumSeed() const { return csumSeed_; }
  void warn(const std::string& what) const { warn_(what); }

  // Throws FormatError naming the image and the field when the inode cannot be used.
  InodeInfo inode(uint32_t ino) const;
  // Throws unless [first, first+count) lies inside the file system (and past block 0).
  void checkRange(uint64_t first, uint64_t count, const std::string& what) const;
  void readBlocks(uint64_t first, uint64_t count, void* buf, const std::string& what) const;
  uint64_t offsetOf(uint64_t block) const { return block << geo_.logBlockSize; }
  [[noreturn]] void fault(const std::string& what) const;

 private:
  // Reads the superblock and group descriptors from src_. Returns whether the journal
  // must be replayed first (then nothing was reported yet).
  bool load(bool again);

  std::unique_ptr<ByteSource> src_;
  Report warn_;
  bool verify_;
  Superblock sb_{};
  Geometry geo_;
  uint32_t csumSeed_ = 0;
  std::vector<uint64_t> inodeTables_;  // per group
  // A small window of the inode table, since inodes are mostly visited in order.
  mutable std::vector<uint8_t> cache_;
  mutable uint64_t cacheOffset_ = UINT64_MAX;
};

}  // namespace brelvane::ext4
