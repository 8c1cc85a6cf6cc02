#pragma once
// Read access to an EROFS image over a ByteSource: the superblock (every feature checked
// against what this reader decodes) and inodes, with every offset checked against the image.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/erofs/layout.h"
#include "formats/io/file.h"

namespace brelvane::erofs {

struct Super {
  uint32_t compat = 0, incompat = 0;
  uint32_t blkszbits = 12, blockSize = 4096;
  uint64_t rootNid = 0, inodes = 0, blocks = 0;
  uint64_t buildTime = 0;
  uint32_t buildNsec = 0;
  uint32_t metaBlkaddr = 0, xattrBlkaddr = 0;
  uint16_t comprAlgs = 0;
  std::array<uint8_t, 16> uuid{};
  std::string volumeName;
};

// One inode, decoded.
struct Inode {
  uint64_t nid = 0;
  uint64_t offset = 0;  // of the inode in the image
  bool extended = false;
  uint32_t layout = 0;
  uint32_t mode = 0, uid = 0, gid = 0, nlink = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mtimeNsec = 0;
  uint32_t u = 0;          // raw block address, compressed block count, rdev or chunk format
  uint32_t xattrSize = 0;  // bytes of the inline xattr area (0 when none)
  uint64_t dataOffset() const { return offset + (extended ? kExtendedSize : kCompactSize) + xattrSize; }
};

// True when SRC holds the EROFS magic at byte 1024.
bool isErofs(const ByteSource& src);

class Reader {
 public:
  using Report = std::function<void(const std::string&)>;
  // Reads and checks the superblock; throws FormatError when the image is not an EROFS
  // image this reader can decode, naming each feature it cannot.
  Reader(std::unique_ptr<ByteSource> src, Report warn);

  const Super& sb() const { return sb_; }
  const std::string& name() const { return src_->name(); }
  const ByteSource& source() const { return *src_; }
  uint64_t blockOffset(uint64_t blk) const { return blk << sb_.blkszbits; }

  Inode inode(uint64_t nid) const;
  // Reads LEN bytes at OFFSET, which must lie inside the image; `what` names them in errors.
  void read(uint64_t offset, void* buf, size_t len, const std::string& what) const;
  // Throws unless [blk, blk + count) lies inside the image.
  void checkBlocks(uint64_t blk, uint64_t count, const std::string& what) const;
  [[noreturn]] void fault(const std::string& what) const;

 private:
  std::unique_ptr<ByteSource> src_;
  Super sb_;
};

// The feature names of a superblock, in a printable list.
std::string featureNames(uint32_t compat, uint32_t incompat);

}  // namespace brelvane::erofs
