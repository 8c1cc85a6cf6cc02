/*
 * Writes the planned image region by region, and lists for the same regions which block spans
 * carry data and which are zeros. Emitter sends each region to group metadata, bytes held in
 * memory, a zero fill or a copy from a source file. The plan is only read here, so layout and
 * inodes must be settled beforehand. imageSpans repeats the layout that Emitter::group writes, so
 * a change to one must be matched in the other.
 */
#include "formats/ext4/write_emit.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_data.h"
#include "formats/ext4/write_meta.h"
#include "formats/io/file.h"

namespace brelvane::ext4 {

namespace {

// Keeps references to the plan, writer and progress callback, which must outlive it. Descriptor
// bytes, the open file and the copy buffer carry over from region to region.
class Emitter {
 public:
  Emitter(const WritePlan& p, BlockImageWriter& w, const Progress& progress)
      : p(p), w_(w), progress_(progress) {}

  void region(const Region& r) {
    switch (r.kind) {
      case RegionKind::Group:
        group(r.a);
        break;
      case RegionKind::Mem:
        w_.write(r.start, r.data, r.count);
        break;
      case RegionKind::Zero:
        w_.fill(r.start, 0, r.count);
        break;
      case RegionKind::File:
        file(r);
        break;
    }
    report(r.start + r.count);
  }

 private:
  void group(uint32_t g) {
    uint64_t s = p.geo.groupFirstBlock(g);
    if (p.geo.hasSuperblock(g)) {
      std::vector<uint8_t> blk(p.geo.blockSize, 0);
      Superblock sb = superblock(p, g);
      // With blocks above 1024 bytes, the first superblock lies inside block 0, behind the boot
      // area. Otherwise, and for the copies in later groups, it begins its block.
      if (g == 0 && p.geo.blockSize > 1024) {
        std::memcpy(blk.data() + kSuperblockOffset, &sb, sizeof sb);
        w_.write(0, blk.data(), 1);
      } else {
        std::memcpy(blk.data(), &sb, sizeof sb);
        w_.write(s, blk.data(), 1);
      }
      if (gdt_.empty()) gdt_ = gdtBytes(p);
      w_.write(s + 1, gdt_.data(), p.geo.gdbCount);
    }
    auto bb = blockBitmap(p, g);
    w_.write(blockBitmapAt(p.geo, g), bb.data(), 1);
    auto ib = inodeBitmap(p, g);
    w_.write(inodeBitmapAt(p.geo, g), ib.data(), 1);
    const uint64_t usedBlocks = usedInodeTableBlocks(p, g);
    uint64_t t = inodeTableAt(p.geo, g);
    // Builds the table in chunks of 1 MiB, or 256 blocks of 4096 bytes, to bound the memory used.
    const uint64_t chunk = std::max<uint64_t>(1, (1u << 20) / p.geo.blockSize);
    std::vector<uint8_t> buf;
    for (uint64_t b = 0; b < usedBlocks; b += chunk) {
      uint64_t k = std::min(chunk, usedBlocks - b);
      buf.assign(k * p.geo.blockSize, 0);
      uint32_t per = p.geo.blockSize / p.geo.inodeSize;
      for (uint64_t i = 0; i < k * per; ++i) {
        // Inode numbers start at 1: with 8192 inodes per group, the first slot of group 2 is inode
        // 16385.
        uint64_t ino = uint64_t(g) * p.geo.inodesPerGroup + (b * per) + i + 1;
        // Slots beyond the last inode keep the zeros that buf.assign put there.
        if (ino > p.maxIno) break;
        buildInode(p, uint32_t(ino), buf.data() + i * p.geo.inodeSize);
      }
      w_.write(t + b, buf.data(), k);
    }
    // The rest of the table is written as zeros, so its slots do not show old contents as inodes.
    if (usedBlocks < p.geo.itbPerGroup) w_.fill(t + usedBlocks, 0, p.geo.itbPerGroup - usedBlocks);
  }

  void file(const Region& r) {
    const InodeRec& rec = p.inodes[r.a];
    // Consecutive regions of one file share the open source; a different inode replaces it.
    if (!file_ || fileIno_ != r.a) {
      file_ = p.tree.openFile(rec.node, rec.size);
      posix_fadvise(file_->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
      fileIno_ = r.a;
    }
    const uint64_t chunkBlocks = std::max<uint64_t>(1, (8u << 20) / p.geo.blockSize);
    if (ioBuf_.size() < chunkBlocks * p.geo.blockSize) ioBuf_.resize(chunkBlocks * p.geo.blockSize);
    for (uint64_t done = 0; done < r.count;) {
      uint64_t k = std::min(chunkBlocks, r.count - done);
      readFileBlocks(*file_, p.geo.blockSize, r.b + done, k, ioBuf_.data());
      // Checked after the read and before the write: an earlier check would miss a change made
      // during the read.
      file_->requireUnchanged();
      w_.write(r.start + done, ioBuf_.data(), k);
      done += k;
      report(r.start + done);
    }
  }

  void report(uint64_t block) {
    // The callback may be empty, in which case nothing is reported.
    if (progress_) progress_(block, p.geo.blockCount);
  }

  const WritePlan& p;
  BlockImageWriter& w_;
  const Progress& progress_;
  std::vector<uint8_t> gdt_;  // the same in every group that has a copy
  std::vector<uint8_t> ioBuf_;
  std::unique_ptr<FileSource> file_;
  uint32_t fileIno_ = 0;
};

}  // namespace

std::vector<BlockSpan> imageSpans(const WritePlan& p, const ImageRegions& image) {
  std::vector<BlockSpan> spans;
  for (const Region& r : image.regions) {
    switch (r.kind) {
      case RegionKind::Group: {
        // Superblock and descriptors (where the group has them), bitmaps, the used part of
        // the inode table; then the rest of the table as zeros.
        const uint32_t g = r.a;
        // This is a block number, not a count: with the group at 32768, its table at 33000 and 10
        // table blocks used, it is 33010 and the data span has 242 blocks.
        const uint64_t used = inodeTableAt(p.geo, g) + usedInodeTableBlocks(p, g);
        spans.push_back({p.geo.groupFirstBlock(g), used - p.geo.groupFirstBlock(g)});
        // A fully used table leaves nothing to fill, so no empty span is added.
        if (used < dataStartAt(p.geo, g)) spans.push_back({used, dataStartAt(p.geo, g) - used, true, 0});
        break;
      }
      case RegionKind::Zero:
        spans.push_back({r.start, r.count, true, 0});
        break;
      case RegionKind::Mem:
      case RegionKind::File:
        spans.push_back({r.start, r.count});
        break;
    }
  }
  return spans;
}

void emitImage(const WritePlan& p, const ImageRegions& image, BlockImageWriter& w, const Progress& progress) {
  // One Emitter serves the whole list, so that its cached descriptors and open file are reused.
  Emitter e(p, w, progress);
  for (const Region& r : image.regions) e.region(r);
}

}  // namespace brelvane::ext4
