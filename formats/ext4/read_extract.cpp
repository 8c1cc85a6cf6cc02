/*
 * Presents an ext4 image to the general extractor in fstree: inodes become nodes, folders become
 * item lists and files become pieces to copy. node() attaches the parsed inode to its result, and
 * the other methods work from that instead of reading it again. Folder and file blocks go through
 * the same claims, so sharing is judged across the whole extraction. Separate code sums up the
 * superblock as image parameters, and extractAll() ties a View to the extractor.
 */
#include "formats/ext4/read_extract.h"

#include <algorithm>
#include <cstring>

#include "formats/ext4/read_dir.h"
#include "formats/ext4/read_map.h"
#include "formats/ext4/read_xattr.h"

namespace brelvane::ext4 {

namespace {

// Valid only for nodes made by View::node(), which puts an InodeInfo in `detail`; the cast checks
// nothing.
const InodeInfo& info(const fstree::Node& n) { return *static_cast<const InodeInfo*>(n.detail.get()); }

// The most inline data an inode holds: i_block, then an attribute value in the inode's body.
uint64_t inlineRoom(const Geometry& g) {
  // With 256-byte inodes this is 60 + 128 = 188 bytes; with the old 128-byte inodes just the 60 of
  // i_block.
  return kInlineDataInBlock + (g.inodeSize > kGoodOldInodeSize ? g.inodeSize - kGoodOldInodeSize : 0);
}

}  // namespace

const ByteSource& View::source() const { return fs_.source(); }

fstree::Node View::node(uint64_t id) const {
  // Checked before the cast, which would otherwise turn 4294967298 into inode 2.
  if (id > UINT32_MAX) fs_.fault("inode " + std::to_string(id) + " does not exist");
  auto in = std::make_shared<InodeInfo>(fs_.inode(uint32_t(id)));
  fstree::Node n;
  n.id = in->ino;
  n.mode = in->mode;
  n.uid = in->uid, n.gid = in->gid, n.links = in->links;
  n.size = in->size;
  n.atime = in->atime, n.atimeNs = in->atimeNs;
  n.mtime = in->mtime, n.mtimeNs = in->mtimeNs;
  n.ctime = in->ctime, n.ctimeNs = in->ctimeNs;
  n.crtime = in->crtime, n.crtimeNs = in->crtimeNs;
  n.flags = in->flags & kUserKeptInodeFlags;
  n.encrypted = in->flags & INODE_ENCRYPT;
  uint16_t type = in->type();
  if (type == S_IFCHR_ || type == S_IFBLK_) {
    // Old encoding in i_block[0], new (huge) encoding in i_block[1].
    uint32_t old = loadLe32(in->in().i_block), neu = loadLe32(in->in().i_block + 4);
    // A nonzero old word wins: 0x0801 is major 8, minor 1. The new form splits the minor around
    // the major: 0x10082C is major 8 and minor 0x100 | 0x2C = 300.
    if (old)
      n.devMajor = (old >> 8) & 0xFF, n.devMinor = old & 0xFF;
    else
      n.devMajor = (neu & 0xFFF00) >> 8, n.devMinor = (neu & 0xFF) | ((neu >> 12) & 0xFFF00);
  }
  // Moved last, since the fields above are still read through `in`.
  n.detail = std::move(in);
  return n;
}

std::vector<fstree::DirItem> View::list(const fstree::Node& dir, const fstree::Report& error) const {
  std::vector<fstree::DirItem> items;
  const InodeInfo& in = info(dir);
  auto claim = [&](uint64_t first, uint64_t count) { claims_.claim(in.ino, first, count); };
  for (DirEntry& d : listDir(fs_, in, error, claim)) items.push_back({d.ino, std::move(d.name)});
  return items;
}

fstree::Xattrs View::xattrs(const fstree::Node& n) const { return readXattrs(fs_, info(n)); }

std::string View::symlinkTarget(const fstree::Node& n) const { return readSymlink(fs_, info(n)); }

// Inline files have no place of their own in the image to copy from; forEachPiece() hands over
// their bytes in memory instead.
bool View::plainData(const fstree::Node& file) const { return !info(file).inlineData(); }

void View::forEachPiece(const fstree::Node& file,
                        const std::function<void(const fstree::Piece&)>& emit) const {
  const InodeInfo& in = info(file);
  if (in.inlineData()) {
    // Beyond the bytes the inode holds, the file reads as zeros: a hole.
    std::vector<uint8_t> data = inlineBytes(fs_, in);
    // The kernel reads inline data from the inode alone; more, from an attribute block or value
    // inode that any number of inodes may share, would pass writtenBound().
    if (data.size() > inlineRoom(fs_.geo()))
      fs_.fault("inode " + std::to_string(in.ino) + ": " + std::to_string(data.size()) +
                " bytes of inline data, more than an inode of " + std::to_string(fs_.geo().inodeSize) +
                " bytes holds");
    // The bytes belong to the local vector, so `emit` must be done with them when it returns.
    emit({0, data.size(), 0, data.data()});
    return;
  }
  const uint32_t bs = fs_.geo().blockSize;
  // Rounds up without adding to the size first, which could overflow for a size near the 64-bit
  // limit.
  const uint64_t blocks = in.size / bs + (in.size % bs ? 1 : 0);
  mapInode(fs_, in, blocks, [&](const Run& r) {
    if (r.unwritten) return;  // reads as zeros: stays a hole
    // Before emit, so a forbidden or over-budget share faults before its data is handed on.
    claims_.claim(in.ino, r.physical, r.count);
    const uint64_t dst = r.logical * bs;
    // Cuts the last run at the file's end: a 5000-byte file in two 4096-byte blocks yields 5000
    // bytes, not 8192.
    emit({dst, std::min<uint64_t>(r.count * bs, in.size - dst), fs_.offsetOf(r.physical), nullptr});
  });
}

// Counts what forEachPiece() would copy, leaving out holes and unwritten runs. It claims nothing,
// so measuring a file does not use up the copy budget.
uint64_t View::dataBytes(const fstree::Node& file) const {
  const InodeInfo& in = info(file);
  if (in.inlineData()) return std::min<uint64_t>(in.size, fs_.geo().inodeSize);  // held in the inode
  const uint32_t bs = fs_.geo().blockSize;
  uint64_t total = 0;
  mapInode(fs_, in, in.size / bs + (in.size % bs ? 1 : 0), [&](const Run& r) {
    if (!r.unwritten) total += std::min<uint64_t>(r.count * bs, in.size - r.logical * bs);
  });
  return total;
}

std::optional<uint64_t> View::writtenBound() const {
  // Every data block is claimed before it is copied, so the blocks read bound the data, and
  // each inode holds at most its inline room.
  const Geometry& g = fs_.geo();
  const uint64_t blocks = BlockClaims::mostBlocksRead(fs_);
  // Tests the shift before doing it; a bound too large for 64 bits becomes UINT64_MAX instead of
  // wrapping to a small number.
  if (blocks > (UINT64_MAX >> g.logBlockSize)) return UINT64_MAX;
  // Assumes every inode is full of inline data: 65536 inodes with room for 188 bytes add 12320768.
  const uint64_t data = blocks << g.logBlockSize, inlined = g.inodeCount * inlineRoom(g);
  return data > UINT64_MAX - inlined ? UINT64_MAX : data + inlined;
}

fsmeta::ImageParams View::imageParams() const { return ext4::imageParams(fs_); }

fsmeta::ImageParams imageParams(const Reader& fs) {
  const Superblock& sb = fs.sb();
  const Geometry& g = fs.geo();
  fsmeta::ImageParams p;
  p.present = true;
  p.blockSize = g.blockSize;
  p.blockCount = g.blockCount;
  p.sizeBytes = g.blockCount << g.logBlockSize;
  p.inodeCount = g.inodeCount;
  p.inodeSize = g.inodeSize;
  p.blocksPerGroup = g.blocksPerGroup;
  p.inodesPerGroup = g.inodesPerGroup;
  p.featureCompat = g.compat;
  p.featureIncompat = g.incompat;
  p.featureRoCompat = g.roCompat;
  // The name fields are fixed arrays that need not end in a zero byte, so the length is capped at
  // the array's size.
  p.volumeLabel.assign(sb.s_volume_name, strnlen(sb.s_volume_name, sizeof sb.s_volume_name));
  p.lastMounted.assign(sb.s_last_mounted, strnlen(sb.s_last_mounted, sizeof sb.s_last_mounted));
  std::memcpy(p.uuid.data(), sb.s_uuid, 16);
  std::memcpy(p.hashSeed.data(), sb.s_hash_seed, 16);
  uint64_t reserved = sb.s_r_blocks_count_lo.get();
  if (g.has64bit()) reserved |= uint64_t(sb.s_r_blocks_count_hi.get()) << 32;
  // In hundredths of a percent, capped at 100%: 5000 reserved of 100000 blocks gives 500, or 5%.
  // The division relies on fromSuperblock() having refused a block count of 0.
  p.reservedBlocksPercentTimes100 = uint32_t(std::min<uint64_t>(10000, reserved * 10000 / g.blockCount));
  p.minExtraIsize = sb.s_min_extra_isize;
  // The field is a power of two, 4 meaning 16 groups. Values of 32 or more would overflow the
  // shift, so they leave flexBgSize at its default.
  if ((g.incompat & INCOMPAT_FLEX_BG) && sb.s_log_groups_per_flex < 32)
    p.flexBgSize = 1u << sb.s_log_groups_per_flex;
  // The high field extends the seconds beyond 32 bits, so dates after the 32-bit range survive.
  p.createdTime = int64_t(sb.s_mkfs_time.get()) | (int64_t(sb.s_mkfs_time_hi) << 32);
  if (g.compat & COMPAT_RESIZE_INODE) p.reservedGdtBlocks = sb.s_reserved_gdt_blocks;
  if ((g.compat & COMPAT_HAS_JOURNAL) && sb.s_journal_inum.get()) {
    try {
      // Whole blocks only: a journal of 134217728 bytes with 4096-byte blocks is recorded as
      // 32768.
      p.journalBlocks =
          uint32_t(std::min<uint64_t>(fs.inode(sb.s_journal_inum).size / g.blockSize, UINT32_MAX));
    } catch (const FormatError&) {
      // An unreadable journal inode leaves its size unrecorded; the packer chooses one.
    }
  }
  return p;
}

ExtractStats extractAll(const Reader& fs, const std::string& outDir, const ExtractOptions& opts) {
  // The temporary View lives until the extractor returns, so references to it hold for the whole
  // call but not beyond.
  return fstree::extractAll(View(fs), outDir, opts);
}

}  // namespace brelvane::ext4
