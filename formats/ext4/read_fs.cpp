/*
 * Opens an ext2/3/4 image and decodes its inodes. The constructor runs load(), which checks the
 * superblock and records where each group's inode table starts; inode() needs that list and the
 * geometry to find an inode by number. When the superblock asks for recovery, the constructor
 * passes the source to the journal replay and then runs load() a second time. readBlocks() checks
 * its range first, while inode() reads straight from the source through a small window shared by
 * its calls. That window is mutable state behind a const method, so concurrent inode() calls on
 * one Reader would race.
 */
#include "formats/ext4/read_fs.h"

#include <cstring>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/read_journal.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

namespace {
constexpr size_t kInodeCacheBytes = 64 * 1024;
}

Reader::Reader(std::unique_ptr<ByteSource> src, Report warn, bool verifyChecksums)
    : src_(std::move(src)), warn_(std::move(warn)), verify_(verifyChecksums) {
  const bool recover = load(false);
  if (!recover) return;
  // The journal's committed transactions may rewrite any block, the superblock and group
  // descriptors included: read everything again through the replayed blocks.
  auto overlay = replayJournal(*this, src_);
  // Noted before the move below, which leaves `overlay` null.
  const bool replayed = overlay != nullptr;
  if (replayed) src_ = std::move(overlay);
  // Replaying read the journal's inode, so the window may hold bytes from before the replay;
  // serving them now would mix old inodes with new tables.
  cache_.clear();
  cacheOffset_ = UINT64_MAX;
  // Runs even when nothing was replayed, because the first pass kept its warnings to itself.
  load(true);
  if (replayed) {
    // Done after load(), which refills both fields from the superblock. Without a replay the flag
    // stays set, so callers can still see that the image was read as stored.
    geo_.incompat &= ~INCOMPAT_RECOVER;  // what a mount leaves behind
    sb_.s_feature_incompat = geo_.incompat;
  }
}

bool Reader::load(bool again) {
  const std::string& file = src_->name();
  if (src_->size() < kSuperblockOffset + sizeof(Superblock))
    fail(file, "too small for an ext2/3/4 file system (" + std::to_string(src_->size()) + " bytes)");
  src_->read(kSuperblockOffset, &sb_, sizeof sb_);
  // Whole kinds of image this reader cannot read are named before any field is judged.
  if (sb_.s_magic.get() == kSuperMagic) {
    if (sb_.s_feature_incompat.get() & INCOMPAT_JOURNAL_DEV)
      fail(file,
           "is an ext4 journal device (the external journal of another file system), not a file system");
    if (sb_.s_feature_ro_compat.get() & RO_COMPAT_BIGALLOC)
      fail(file, "uses bigalloc clusters, which this reader does not support");
    if (sb_.s_feature_incompat.get() & INCOMPAT_COMPRESSION)
      fail(file, "uses ext2 compression, which this reader does not support");
  }
  geo_ = Geometry::fromSuperblock(sb_, file);
  // A file system that needs recovery is read twice; its faults are told on the second pass.
  const bool recover = !again && (geo_.incompat & INCOMPAT_RECOVER);
  const Report warn = recover ? Report([](const std::string&) {}) : warn_;
  csumSeed_ = checksumSeed(sb_);
  if (verifying() && superblockChecksum(sb_) != sb_.s_checksum.get())
    warn(file + ": superblock checksum does not match (offset 2044)");

  // Group descriptors. Each group has one inside the image, so a block count far beyond the
  // image cannot make the reader allocate for groups that do not exist.
  if (uint64_t(geo_.groupCount) * geo_.descSize > src_->size())
    fail(file, "superblock: block count " + std::to_string(geo_.blockCount) + " needs " +
                   std::to_string(geo_.groupCount) + " group descriptors, more than the image of " +
                   std::to_string(src_->size()) + " bytes holds");
  const uint32_t descBlocks =
      uint32_t((uint64_t(geo_.groupCount) + geo_.descPerBlock - 1) / geo_.descPerBlock);
  inodeTables_.resize(geo_.groupCount);
  std::vector<uint8_t> block(geo_.blockSize);
  // Length of one group's inode table, rounded up: 8192 inodes of 256 bytes fill 512 blocks of
  // 4096.
  const uint64_t tableBlocks =
      (uint64_t(geo_.inodesPerGroup) * geo_.inodeSize + geo_.blockSize - 1) / geo_.blockSize;
  uint32_t badDescSums = 0;
  for (uint32_t d = 0; d < descBlocks; ++d) {
    uint64_t where = descriptorBlock(geo_, d);
    readBlocks(where, 1, block.data(), "group descriptor block " + std::to_string(d));
    for (uint32_t k = 0; k < geo_.descPerBlock; ++k) {
      uint64_t g = uint64_t(d) * geo_.descPerBlock + k;
      // The last descriptor block may be partly used: with 100 groups and 64 per block, block 1
      // stops at k = 36.
      if (g >= geo_.groupCount) break;
      const uint8_t* p = block.data() + size_t(k) * geo_.descSize;
      uint64_t table = loadLe32(p + offsetof(GroupDesc32, bg_inode_table_lo));
      if (geo_.descSize >= kGroupDescSize64)
        table |= uint64_t(loadLe32(p + offsetof(GroupDesc64, bg_inode_table_hi))) << 32;
      // The length is compared with the room left after `table`, which cannot wrap because table <
      // blockCount was tested just before. inode() relies on this check and does not test the
      // table's position again.
      if (table == 0 || table >= geo_.blockCount || tableBlocks > geo_.blockCount - table)
        fail(file, "group descriptor " + std::to_string(g) + ": inode table at block " +
                       std::to_string(table) + " lies outside the file system");
      inodeTables_[g] = table;
      if (verifying() || (verify_ && (geo_.roCompat & RO_COMPAT_GDT_CSUM))) {
        uint16_t want = groupDescChecksum(sb_, csumSeed_, uint32_t(g), p, geo_.descSize);
        // The counter moves on mismatches alone, so one pass names at most three groups and a
        // badly damaged table does not flood the caller.
        if (want != loadLe16(p + offsetof(GroupDesc32, bg_checksum)) && badDescSums++ < 3)
          warn(file + ": group descriptor " + std::to_string(g) + " checksum does not match");
      }
    }
  }
  return recover;
}

void Reader::fault(const std::string& what) const { fail(src_->name(), what); }

void Reader::checkRange(uint64_t first, uint64_t count, const std::string& what) const {
  // Block 0 is refused even where the first data block is 0. The order matters: first < blockCount
  // must hold before the subtraction, or it would wrap to a huge number.
  if (first < geo_.firstDataBlock || first == 0 || first >= geo_.blockCount ||
      count > geo_.blockCount - first)
    fault(what + " points outside the file system (block " + std::to_string(first) + ", " +
          std::to_string(count) + " blocks; the file system has " + std::to_string(geo_.blockCount) + ")");
}

void Reader::readBlocks(uint64_t first, uint64_t count, void* buf, const std::string& what) const {
  checkRange(first, count, what);
  src_->read(offsetOf(first), buf, size_t(count << geo_.logBlockSize));
}

InodeInfo Reader::inode(uint32_t ino) const {
  if (ino == 0 || ino > geo_.inodeCount)
    fault("inode number " + std::to_string(ino) + " is out of range (1.." + std::to_string(geo_.inodeCount) +
          ")");
  // Inode numbers start at 1: with 8192 per group, inode 8192 is the last of group 0 and 8193 is
  // index 0 of group 1.
  const uint32_t group = (ino - 1) / geo_.inodesPerGroup;
  const uint32_t index = (ino - 1) % geo_.inodesPerGroup;
  const uint64_t offset = offsetOf(inodeTables_[group]) + uint64_t(index) * geo_.inodeSize;

  InodeInfo info;
  info.ino = ino;
  // At least a whole Inode long, so that in() can be used on 128-byte inodes; the fields beyond
  // the disk bytes read as zero.
  info.raw.assign(std::max<size_t>(geo_.inodeSize, sizeof(Inode)), 0);
  // Serve from a window of the inode table; refill it around the wanted inode.
  if (cacheOffset_ == UINT64_MAX || offset < cacheOffset_ ||
      offset + geo_.inodeSize > cacheOffset_ + cache_.size()) {
    const uint64_t tableEnd = offsetOf(inodeTables_[group]) + uint64_t(geo_.inodesPerGroup) * geo_.inodeSize;
    uint64_t len = std::min<uint64_t>(kInodeCacheBytes, tableEnd - offset);
    // In an image cut short inside the table, one inode is read alone if it still fits; the full
    // window would run past the end.
    if (offset + len > src_->size() && offset + geo_.inodeSize <= src_->size()) len = geo_.inodeSize;
    cache_.resize(size_t(len));
    // Marked empty until the read succeeds: if read() throws, the next call refills the window
    // instead of using half-filled bytes.
    cacheOffset_ = UINT64_MAX;
    src_->read(offset, cache_.data(), cache_.size());
    cacheOffset_ = offset;
  }
  std::memcpy(info.raw.data(), cache_.data() + (offset - cacheOffset_), geo_.inodeSize);

  const Inode& in = info.in();
  info.mode = in.i_mode;
  info.uid = in.i_uid.get() | (uint32_t(in.i_uid_high.get()) << 16);
  info.gid = in.i_gid.get() | (uint32_t(in.i_gid_high.get()) << 16);
  info.flags = in.i_flags;
  info.links = in.i_links_count;
  info.generation = in.i_generation;
  info.size = in.i_size_lo.get() | (uint64_t(in.i_size_high.get()) << 32);
  info.blocks512 = in.i_blocks_lo.get();
  if (geo_.roCompat & RO_COMPAT_HUGE_FILE) {
    info.blocks512 |= uint64_t(in.i_blocks_high.get()) << 32;
    // Here the inode counts file system blocks, not 512-byte units: with 4096-byte blocks the
    // shift is 3, so 10 becomes 80.
    if (info.flags & INODE_HUGE_FILE) info.blocks512 <<= (geo_.logBlockSize - 9);
  }
  info.fileAcl = in.i_file_acl_lo.get() | (uint64_t(in.i_file_acl_high.get()) << 32);
  if (geo_.inodeSize > kGoodOldInodeSize) {
    info.extraIsize = in.i_extra_isize;
    if (info.extraIsize > geo_.inodeSize - kGoodOldInodeSize || (info.extraIsize & 3))
      fault("inode " + std::to_string(ino) + ": extra size " + std::to_string(info.extraIsize) +
            " is invalid");
  }
  // Tells whether the inode really stores a field: an extra size of 28 covers bytes up to 156.
  // Bytes behind that may belong to extended attributes and must not be read as times.
  auto has = [&](size_t off, size_t sz) { return kGoodOldInodeSize + info.extraIsize >= off + sz; };
  auto timeOf = [&](uint32_t lo, size_t extraOff, int64_t& s, uint32_t& ns) {
    uint32_t extra = has(extraOff, 4) ? loadLe32(info.raw.data() + extraOff) : 0;
    s = timeSeconds(lo, extra);
    ns = timeNanos(extra);
    // The field can hold a billion or more; such a value is dropped and the seconds are kept.
    if (ns >= 1000000000u) ns = 0;
  };
  timeOf(in.i_atime, offsetof(Inode, i_atime_extra), info.atime, info.atimeNs);
  timeOf(in.i_mtime, offsetof(Inode, i_mtime_extra), info.mtime, info.mtimeNs);
  timeOf(in.i_ctime, offsetof(Inode, i_ctime_extra), info.ctime, info.ctimeNs);
  if (has(offsetof(Inode, i_crtime), 4))
    timeOf(in.i_crtime, offsetof(Inode, i_crtime_extra), info.crtime, info.crtimeNs);

  if (verifying() && !inodeChecksumMatches(csumSeed_, ino, info.raw.data(), geo_.inodeSize))
    warn_(name() + ": inode " + std::to_string(ino) + " checksum does not match");
  return info;
}

}  // namespace brelvane::ext4
