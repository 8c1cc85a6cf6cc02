/*
 * Turns an inode's block map into runs of contiguous blocks and reads whole contents on top of
 * that. mapInode() picks the extent tree or the older indirect-block map; either way the pieces go
 * to one Emitter, which enforces rising order, checks block ranges, joins neighbours and calls the
 * caller's function. Holes produce no run, so a caller learns of them from gaps between logical
 * numbers. readContent() fills a zeroed buffer from the runs, and readSymlink() uses it for
 * targets that are not held directly in i_block.
 */
#include "formats/ext4/read_map.h"

#include <cstring>
#include <set>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/read_xattr.h"

namespace brelvane::ext4 {

namespace {

// Merges adjacent runs before handing them on, and checks order and the block budget.
class Emitter {
 public:
  Emitter(const Reader& fs, const InodeInfo& inode, uint64_t fileBlocks,
          const std::function<void(const Run&)>& emit)
      : fs_(fs), inode_(inode), fileBlocks_(fileBlocks), emit_(emit) {}

  void add(uint64_t logical, uint64_t physical, uint64_t count, bool unwritten) {
    // Blocks past the requested length, such as space reserved beyond the file's end, are skipped
    // without a check.
    if (logical >= fileBlocks_ || count == 0) return;
    count = std::min(count, fileBlocks_ - logical);
    if (logical < next_)
      fs_.fault("inode " + std::to_string(inode_.ino) + ": block map overlaps itself at file block " +
                std::to_string(logical));
    fs_.checkRange(physical, count, "inode " + std::to_string(inode_.ino) + ": data block");
    // Many file blocks could point at the same few disk blocks; this budget bounds the runs such a
    // map can produce.
    total_ += count;
    if (total_ > fs_.geo().blockCount)
      fs_.fault("inode " + std::to_string(inode_.ino) + ": maps more blocks than the file system holds");
    next_ = logical + count;
    // Blocks 0-3 at 100 and 4-5 at 104 join into one run of 6. Written and unwritten blocks stay
    // apart, since readContent() leaves the latter as zeros.
    if (have_ && cur_.unwritten == unwritten && cur_.logical + cur_.count == logical &&
        cur_.physical + cur_.count == physical) {
      cur_.count += count;
      return;
    }
    flush();
    cur_ = Run{logical, physical, count, unwritten};
    have_ = true;
  }
  // add() calls this when a run cannot grow; mapInode() has to call it once more at the end, or
  // the last run is lost.
  void flush() {
    if (have_) emit_(cur_);
    have_ = false;
  }

 private:
  const Reader& fs_;
  const InodeInfo& inode_;
  uint64_t fileBlocks_;
  const std::function<void(const Run&)>& emit_;
  Run cur_;
  bool have_ = false;
  uint64_t next_ = 0;
  uint64_t total_ = 0;
};

struct ExtentWalker {
  const Reader& fs;
  const InodeInfo& inode;
  Emitter& out;
  std::set<uint64_t> visited;
  uint32_t csumSeed = 0;
  std::vector<std::vector<uint8_t>> buffers;  // one per depth, a block long once used

  std::string where() const { return "inode " + std::to_string(inode.ino) + ": extent tree"; }

  // `node` holds `bytes` bytes; its entries must cover [lo, hi) of the file.
  void walk(const uint8_t* node, size_t bytes, int expectDepth, uint64_t lo, uint64_t hi) {
    const auto* h = reinterpret_cast<const ExtentHeader*>(node);
    if (h->eh_magic.get() != kExtentMagic) fs.fault(where() + " has a bad header magic");
    uint32_t entries = h->eh_entries, max = h->eh_max, depth = h->eh_depth;
    // Testing `max` against the node's size and `entries` against `max` keeps the loop inside the
    // buffer. The 60-byte root has room for 4 entries, as 12 + 4 * 12 = 60.
    if (max == 0 || sizeof(ExtentHeader) + size_t(max) * sizeof(Extent) > bytes || entries > max)
      fs.fault(where() + " has a bad entry count (" + std::to_string(entries) + " of " + std::to_string(max) +
               ")");
    // The root may have any depth up to the limit; a child must be exactly one lower than its
    // parent, which ends the recursion and keeps buffers[depth - 1] in range.
    if (depth > kMaxExtentDepth || (expectDepth >= 0 && int(depth) != expectDepth))
      fs.fault(where() + " has a bad depth " + std::to_string(depth));
    const uint8_t* e = node + sizeof(ExtentHeader);
    uint64_t prev = 0;
    for (uint32_t i = 0; i < entries; ++i, e += sizeof(Extent)) {
      uint64_t first = loadLe32(e);
      if ((i > 0 && first < prev) || first < lo || first >= hi)
        fs.fault(where() + " has entries out of order at file block " + std::to_string(first));
      prev = first;
      if (depth == 0) {
        const auto* x = reinterpret_cast<const Extent*>(e);
        uint32_t len = x->ee_len;
        // The length field also carries the state: up to 32768 is a written extent, and 32773 is
        // an unwritten one of 5 blocks.
        bool unwritten = len > kExtentInitMaxLen;
        if (unwritten) len -= kExtentInitMaxLen;
        uint64_t start = x->ee_start_lo.get() | (uint64_t(x->ee_start_hi.get()) << 32);
        if (first + len > hi) fs.fault(where() + " has an extent beyond its index range");
        out.add(first, start, len, unwritten);
        continue;
      }
      const auto* ix = reinterpret_cast<const ExtentIndex*>(e);
      uint64_t child = ix->ei_leaf_lo.get() | (uint64_t(ix->ei_leaf_hi.get()) << 32);
      uint64_t childHi = hi;
      // A child ends where the next entry starts: with entries at 0 and 1000 below 5000, the first
      // covers [0, 1000) and the second [1000, 5000).
      if (i + 1 < entries) childHi = std::min<uint64_t>(hi, loadLe32(e + sizeof(Extent)));
      if (!visited.insert(child).second)
        fs.fault(where() + " visits block " + std::to_string(child) + " twice");
      // Each depth has its own buffer, since the parent's entries are still being read when the
      // child is loaded.
      std::vector<uint8_t>& buf = buffers[depth - 1];
      if (buf.empty()) buf.resize(fs.geo().blockSize);
      fs.readBlocks(child, 1, buf.data(), where());
      if (fs.verifying()) {
        const auto* ch = reinterpret_cast<const ExtentHeader*>(buf.data());
        // The checksum sits behind room for eh_max entries: 12 + 340 * 12 = 4092 in a 4096-byte
        // block. The child's header is not checked yet, hence the bounds test; walk() rejects a
        // bad one next.
        size_t tail = sizeof(ExtentHeader) + size_t(ch->eh_max.get()) * sizeof(Extent);
        if (ch->eh_magic.get() == kExtentMagic && tail + 4 <= buf.size() &&
            extentBlockChecksum(csumSeed, buf.data()) != loadLe32(buf.data() + tail))
          fs.warn(fs.name() + ": " + where() + " block " + std::to_string(child) +
                  " checksum does not match");
      }
      walk(buf.data(), buf.size(), int(depth) - 1, first, childHi);
    }
  }
};

struct BlockMapWalker {
  const Reader& fs;
  const InodeInfo& inode;
  Emitter& out;
  uint64_t fileBlocks;
  uint32_t perBlock;
  std::vector<std::vector<uint8_t>> buffers;  // one per level, a block long once used

  // Maps `span` file blocks starting at `logical` through the pointer block `block` of `level`.
  void walk(uint64_t block, int level, uint64_t logical) {
    std::vector<uint8_t>& buf = buffers[level - 1];
    if (buf.empty()) buf.resize(fs.geo().blockSize);
    fs.readBlocks(block, 1, buf.data(), "inode " + std::to_string(inode.ino) + ": indirect block");
    uint64_t span = 1;
    for (int l = 1; l < level; ++l) span *= perBlock;
    for (uint32_t i = 0; i < perBlock; ++i) {
      uint64_t at = logical + uint64_t(i) * span;
      if (at >= fileBlocks) return;
      uint32_t p = loadLe32(buffers[level - 1].data() + size_t(i) * 4);
      if (p == 0) continue;
      if (level == 1)
        out.add(at, p, 1, false);
      else
        walk(p, level - 1, at);
    }
  }
};

}  // namespace

void mapInode(const Reader& fs, const InodeInfo& inode, uint64_t fileBlocks,
              const std::function<void(const Run&)>& emit) {
  // With inline data, i_block holds file bytes, and reading them as a map would give meaningless
  // block numbers.
  if (inode.inlineData() || fileBlocks == 0) return;
  Emitter out(fs, inode, fileBlocks, emit);
  const uint8_t* iblock = inode.in().i_block;
  if (inode.extents()) {
    ExtentWalker w{fs, inode, out, {}, 0, {}};
    if (fs.verifying()) w.csumSeed = inodeChecksumSeed(fs.csumSeed(), inode.ino, inode.generation);
    w.buffers.resize(kMaxExtentDepth);  // most files have no index blocks: no buffer
    // The root node lies in i_block itself. -1 accepts its depth as found, and 2^32 is the range
    // of 32-bit file block numbers.
    w.walk(iblock, sizeof inode.in().i_block, -1, 0, uint64_t(1) << 32);
  } else {
    const uint32_t perBlock = fs.geo().blockSize / 4;
    BlockMapWalker w{fs, inode, out, fileBlocks, perBlock, {}};
    w.buffers.resize(3);
    for (uint32_t i = 0; i < kNDirBlocks; ++i) {
      uint32_t p = loadLe32(iblock + i * 4);
      if (p) out.add(i, p, 1, false);
    }
    uint64_t logical = kNDirBlocks;
    uint64_t span = perBlock;
    for (int level = 1; level <= 3 && logical < fileBlocks; ++level) {
      uint32_t p = loadLe32(iblock + (kIndBlock + level - 1) * 4);
      if (p) w.walk(p, level, logical);
      // Moves on even when the pointer is zero, which leaves a hole. With 1024 pointers per block
      // the levels start at file blocks 12, 1036 and 1049612.
      logical += span;
      span *= perBlock;
    }
  }
  out.flush();
}

std::vector<uint8_t> inlineBytes(const Reader& fs, const InodeInfo& inode) {
  size_t head = size_t(std::min<uint64_t>(inode.size, kInlineDataInBlock));
  std::vector<uint8_t> data(inode.in().i_block, inode.in().i_block + head);
  if (inode.size > head) {
    std::string rest = inlineDataTail(fs, inode);
    // Cut to the inode's size; the result is shorter when the tail holds too few bytes, and
    // readContent() then leaves the remainder zero.
    data.insert(data.end(), rest.begin(),
                rest.begin() + long(std::min<uint64_t>(rest.size(), inode.size - head)));
  }
  return data;
}

std::vector<uint8_t> readContent(const Reader& fs, const InodeInfo& inode, uint64_t limit) {
  if (inode.size > limit)
    fs.fault("inode " + std::to_string(inode.ino) + ": size " + std::to_string(inode.size) +
             " is larger than " + std::to_string(limit));
  // Allocated after the limit test, so a damaged size cannot ask for huge memory. Holes and
  // unwritten runs keep these zeros.
  std::vector<uint8_t> data(size_t(inode.size), 0);
  if (inode.inlineData()) {
    std::vector<uint8_t> held = inlineBytes(fs, inode);
    if (!held.empty()) std::memcpy(data.data(), held.data(), held.size());
    return data;
  }
  const uint32_t bs = fs.geo().blockSize;
  uint64_t blocks = (inode.size + bs - 1) / bs;
  std::vector<uint8_t> buf;
  mapInode(fs, inode, blocks, [&](const Run& r) {
    if (r.unwritten) return;
    buf.resize(size_t(r.count) * bs);
    fs.readBlocks(r.physical, r.count, buf.data(), "inode " + std::to_string(inode.ino));
    uint64_t off = r.logical * bs;
    // The last block is clipped: at size 5000 with 4096-byte blocks, block 1 gives 5000 - 4096 =
    // 904 bytes.
    size_t n = size_t(std::min<uint64_t>(buf.size(), inode.size - off));
    std::memcpy(data.data() + off, buf.data(), n);
  });
  return data;
}

std::string readSymlink(const Reader& fs, const InodeInfo& inode) {
  const uint32_t bs = fs.geo().blockSize;
  if (inode.size == 0 || inode.size >= bs)
    fs.fault("inode " + std::to_string(inode.ino) + ": symlink length " + std::to_string(inode.size) +
             " is invalid");
  // Its target in i_block. With ea_inode, the block count also holds attribute value inodes'
  // blocks, so the length alone decides, as in the kernel.
  uint64_t eaBlocks = inode.fileAcl ? bs / 512 : 0;
  // An extended attribute block is counted in blocks512 too: 8 units for 4096 bytes. More than
  // that means the target has a data block of its own.
  bool fast = !inode.inlineData() && inode.size < kInlineDataInBlock &&
              ((fs.geo().incompat & INCOMPAT_EA_INODE) || inode.blocks512 <= eaBlocks);
  std::string target;
  if (fast) {
    target.assign(reinterpret_cast<const char*>(inode.in().i_block), size_t(inode.size));
  } else {
    std::vector<uint8_t> data = readContent(fs, inode, bs);
    target.assign(data.begin(), data.end());
  }
  // An encrypted target is stored as its length and ciphertext: bytes, NULs included.
  if (!(inode.flags & INODE_ENCRYPT) && target.find('\0') != std::string::npos)
    fs.fault("inode " + std::to_string(inode.ino) + ": symlink target contains a NUL byte");
  return target;
}

}  // namespace brelvane::ext4
