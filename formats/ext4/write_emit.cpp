#include "formats/ext4/write_emit.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_data.h"
#include "formats/ext4/write_meta.h"
#include "formats/io/fd.h"

namespace brelvane::ext4 {

namespace {

class Emitter {
 public:
  Emitter(const WritePlan& p, BlockImageWriter& w, const Progress& progress) : p(p), w_(w), progress_(progress) {}

  void region(const Region& r) {
    switch (r.kind) {
      case RegionKind::Group: group(r.a); break;
      case RegionKind::Mem: w_.write(r.start, r.data, r.count); break;
      case RegionKind::Zero: w_.fill(r.start, 0, r.count); break;
      case RegionKind::File: file(r); break;
    }
    report(r.start + r.count);
  }

 private:
  void group(uint32_t g) {
    uint64_t s = p.geo.start(g);
    if (p.geo.hasSuper(g)) {
      std::vector<uint8_t> blk(p.B, 0);
      Superblock sb = superblock(p, g);
      if (g == 0 && p.B > 1024) {
        std::memcpy(blk.data() + kSuperblockOffset, &sb, sizeof sb);
        w_.write(0, blk.data(), 1);
      } else {
        std::memcpy(blk.data(), &sb, sizeof sb);
        w_.write(s, blk.data(), 1);
      }
      if (gdt_.empty()) gdt_ = gdtBytes(p);
      w_.write(s + 1, gdt_.data(), p.geo.gdtBlocks);
    }
    auto bb = blockBitmap(p, g);
    w_.write(p.geo.blockBitmap(g), bb.data(), 1);
    auto ib = inodeBitmap(p, g);
    w_.write(p.geo.inodeBitmap(g), ib.data(), 1);
    uint32_t used = usedInodesIn(p, g);
    uint64_t usedBlocks = (uint64_t(used) * p.isz + p.B - 1) / p.B;
    uint64_t t = p.geo.inodeTable(g);
    const uint64_t chunk = std::max<uint64_t>(1, (1u << 20) / p.B);
    std::vector<uint8_t> buf;
    for (uint64_t b = 0; b < usedBlocks; b += chunk) {
      uint64_t k = std::min(chunk, usedBlocks - b);
      buf.assign(k * p.B, 0);
      uint32_t per = p.B / p.isz;
      for (uint64_t i = 0; i < k * per; ++i) {
        uint64_t ino = uint64_t(g) * p.geo.ipg + (b * per) + i + 1;
        if (ino > p.maxIno) break;
        buildInode(p, uint32_t(ino), buf.data() + i * p.isz);
      }
      w_.write(t + b, buf.data(), k);
    }
    if (usedBlocks < p.geo.itb) w_.fill(t + usedBlocks, 0, p.geo.itb - usedBlocks);
  }

  void file(const Region& r) {
    const InodeRec& rec = p.inodes[r.a];
    std::string path = p.tree.hostPath(rec.node);
    if (!file_.valid() || fileIno_ != r.a) {
      file_ = p.tree.openFile(rec.node, rec.size);
      posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      fileIno_ = r.a;
    }
    const uint64_t chunkBlocks = std::max<uint64_t>(1, (8u << 20) / p.B);
    if (ioBuf_.size() < chunkBlocks * p.B) ioBuf_.resize(chunkBlocks * p.B);
    for (uint64_t done = 0; done < r.count;) {
      uint64_t k = std::min(chunkBlocks, r.count - done);
      readFileBlocks(p, file_.get(), path, rec.size, r.b + done, k, ioBuf_.data());
      p.tree.checkSize(file_.get(), rec.node, rec.size);
      w_.write(r.start + done, ioBuf_.data(), k);
      done += k;
      report(r.start + done);
    }
  }

  void report(uint64_t block) {
    if (progress_) progress_(block, p.geo.blocks);
  }

  const WritePlan& p;
  BlockImageWriter& w_;
  const Progress& progress_;
  std::vector<uint8_t> gdt_;  // the same in every group that has a copy
  std::vector<uint8_t> ioBuf_;
  Fd file_;
  uint32_t fileIno_ = 0;
};

}  // namespace

void emitImage(const WritePlan& p, const ImageRegions& image, BlockImageWriter& w, const Progress& progress) {
  Emitter e(p, w, progress);
  for (const Region& r : image.regions) e.region(r);
}

}  // namespace brelvane::ext4
