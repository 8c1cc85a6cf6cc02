/*
 * Builds an EROFS image from a folder tree. It plans one inode per entry that is not a further
 * hard link, sizes them as if uncompressed, then streams compressed file data to the output while
 * their final sizes settle. Then the other data gets its addresses, the inodes are placed, and the
 * metadata is filled in memory and written after the data, with the head blocks last. Sizes must
 * be final before placement, and placement before folder contents, because folder entries hold
 * node numbers derived from inode offsets. The plans vector must not grow once sizing starts,
 * since inputs refer to it by index.
 */
#include "formats/erofs/write_fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "formats/erofs/layout.h"
#include "formats/erofs/write_dir.h"
#include "formats/erofs/write_place.h"
#include "formats/erofs/write_xattr.h"
#include "formats/erofs/write_zindex.h"
#include "formats/io/crc32c.h"
#include "formats/io/error.h"
#include "formats/io/spool.h"

namespace brelvane::erofs {

using fsmeta::NodeType;

namespace {

constexpr uint64_t kMetaStart = kSuperOffset + kSuperSize;  // the metadata area follows the superblock
constexpr uint64_t kSharedLimit = 1 << 20;  // shared attributes stay below the root inode's nid limit
constexpr uint64_t kMaxRootNid = 0xFFFF;
constexpr size_t kCopyBytes = 1 << 20;
constexpr uint64_t kMaxBlocks = 0xFFFFFFFF;  // the superblock's block count

struct LzCfg {  // the LZ4 configuration record that follows the superblock with big clusters
  le16 size;
  le16 maxDistance;
  le16 maxPclusterBlocks;
  uint8_t reserved[10];
};
static_assert(sizeof(LzCfg) == 16);

uint8_t fileType(NodeType t) {
  switch (t) {
    case NodeType::File:
      return 1;
    case NodeType::Dir:
      return 2;
    case NodeType::CharDev:
      return 3;
    case NodeType::BlockDev:
      return 4;
    case NodeType::Fifo:
      return 5;
    case NodeType::Socket:
      return 6;
    case NodeType::Symlink:
      return 7;
  }
  return 0;
}

uint32_t typeBits(NodeType t) {
  switch (t) {
    case NodeType::File:
      return S_IFREG;
    case NodeType::Dir:
      return S_IFDIR;
    case NodeType::CharDev:
      return S_IFCHR;
    case NodeType::BlockDev:
      return S_IFBLK;
    case NodeType::Fifo:
      return S_IFIFO;
    case NodeType::Socket:
      return S_IFSOCK;
    case NodeType::Symlink:
      return S_IFLNK;
  }
  return 0;
}

// Works for any nonzero A, not just powers of two; a value already aligned stays as it is: 13 to 8
// gives 16, and 16 gives 16.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// One inode of the image.
struct Plan {
  uint32_t node = 0;
  bool extended = false;
  uint32_t layout = FLAT_PLAIN;
  std::string xattr;  // the inline attribute area
  uint64_t size = 0;  // i_size
  uint32_t nlink = 1;
  uint64_t headBytes = 0;    // inode and attributes (compressed files: up to the index)
  uint64_t inlineBytes = 0;  // tail or index bytes after the head
  uint64_t fullBlocks = 0;   // blocks in the data area
  uint64_t blkaddr = 0;
  uint64_t offset = 0;  // of the inode in the image
  uint32_t ino = 0;
  int compressed = -1;  // index into the compression results
  std::string content;  // folders and symlinks
};

// Called twice for each folder: before placement, when all offsets are still 0 and just the length
// counts, and after it with the real node numbers. Both calls give the same length, because that
// depends on the names alone.
std::string dirEntries(const fsmeta::SourceTree& tree, uint32_t dir, const std::vector<int64_t>& planOf,
                       const std::vector<Plan>& plans, uint32_t bs) {
  auto nidOf = [&](uint32_t node) -> uint64_t {
    int64_t p = planOf[node];
    return p < 0 ? 0 : plans[size_t(p)].offset / kSlotSize;
  };
  const fsmeta::Node& d = tree.nodes[dir];
  std::vector<DirEntryOut> entries;
  entries.push_back({".", nidOf(dir), 2});
  entries.push_back({"..", nidOf(d.parent), 2});
  for (uint32_t c : d.children) {
    const fsmeta::Node& n = tree.nodes[c];
    // A further hard link points at the inode of its first name and takes the type from there, as
    // it has no plan of its own.
    uint32_t prim = n.hardLinkOf >= 0 ? uint32_t(n.hardLinkOf) : c;
    entries.push_back({n.name, nidOf(prim), fileType(tree.nodes[prim].type)});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntryOut& a, const DirEntryOut& b) {
    // Compared as unsigned bytes: where char is signed, a name starting with byte 0xC3 would
    // otherwise sort before "a" and break the kernel's search.
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  return dirContent(entries, bs);
}

}  // namespace

// Throws before any uncompressed data or metadata is written when the image does not fit its
// limits; compressed data may have gone out by then.
WriteSummary writeErofs(const fsmeta::SourceTree& tree, const WriteOptions& opt, const ImageOutput& output) {
  const uint32_t bs = opt.compress.blockSize;
  const std::string& name = tree.folder;
  if (bs != 4096) fail(name, "EROFS images are written with 4096-byte blocks only");
  if (opt.label.size() > 16) fail(name, "volume label is longer than 16 bytes");
  const size_t n = tree.nodes.size();

  // Inodes: one for every entry that is not a further name of a file.
  std::vector<int64_t> planOf(n, -1);
  std::vector<Plan> plans;
  for (uint32_t i = 0; i < n; ++i)
    if (tree.nodes[i].hardLinkOf < 0) {
      planOf[i] = int64_t(plans.size());
      plans.push_back({});
      plans.back().node = i;
      // A folder starts with two links, its own "." and its name in the parent. The next loop adds
      // one for the ".." of each subfolder, so a folder with three subfolders ends at 5, and one
      // to a file for each further name.
      plans.back().nlink = tree.nodes[i].type == NodeType::Dir ? 2 : 1;
    }
  for (uint32_t i = 0; i < n; ++i) {
    const fsmeta::Node& nd = tree.nodes[i];
    if (nd.hardLinkOf >= 0) ++plans[size_t(planOf[size_t(nd.hardLinkOf)])].nlink;
    if (i != 0 && nd.type == NodeType::Dir) ++plans[size_t(planOf[nd.parent])].nlink;
  }

  // Compact inodes carry no time of their own: the build time serves the most inodes.
  int64_t buildTime = 0;
  uint32_t buildNs = 0;
  if (opt.buildTime) {
    buildTime = *opt.buildTime;
    buildNs = opt.buildNs;
  } else {
    // Counts how many inodes share each time and takes the commonest. The map is ordered and the
    // comparison strict, so on a tie the earliest time wins.
    std::map<std::pair<int64_t, uint32_t>, uint64_t> times;
    for (const Plan& p : plans) ++times[{tree.nodes[p.node].mtime, tree.nodes[p.node].mtimeNs}];
    uint64_t best = 0;
    for (auto& [t, c] : times)
      if (c > best) best = c, buildTime = t.first, buildNs = t.second;
  }
  if (buildTime < 0) buildTime = 0, buildNs = 0;

  const bool compress = opt.compress.codec != Codec::None;
  const bool big = compress && opt.compress.pclusterBlocks > 1;
  SharedXattrs shared;
  // All attribute sets are counted before any is placed, since which ones are worth sharing
  // depends on the whole tree.
  for (const Plan& p : plans) shared.count(tree.nodes[p.node].xattrs);
  const uint64_t sharedStart = kMetaStart + (big ? sizeof(LzCfg) : 0);
  const std::string sharedArea = shared.place(name, sharedStart, sharedStart + kSharedLimit);

  // Every inode as stored without compression; a compressed file's settles when its data is made.
  std::vector<CompressInput> inputs;
  std::vector<size_t> planOfInput;
  for (Plan& p : plans) {
    const fsmeta::Node& nd = tree.nodes[p.node];
    p.xattr = shared.inlineArea(tree.hostPath(p.node), nd.xattrs);
    if (nd.type == NodeType::Dir) {
      p.content = dirEntries(tree, p.node, planOf, plans, bs);  // the size; the node numbers come later
      p.size = p.content.size();
    } else if (nd.type == NodeType::Symlink) {
      p.content = nd.linkTarget;
      p.size = p.content.size();
    } else if (nd.type == NodeType::File) {
      p.size = nd.size;
    }
    // The compact form has 16-bit owner, group and link count, a 32-bit size and no time, so a
    // single value out of range, or a time other than the build time, calls for the extended form.
    p.extended = !(nd.mtime == buildTime && nd.mtimeNs == buildNs && nd.uid <= 0xFFFF && nd.gid <= 0xFFFF &&
                   p.nlink <= 0xFFFF && p.size <= 0xFFFFFFFF);
    p.headBytes = (p.extended ? kExtendedSize : kCompactSize) + p.xattr.size();
    const uint64_t tail = p.size % bs;
    // The tail goes inline only if it fits in one block together with the head. With a head of 100
    // bytes, a size of 5000 leaves a tail of 904 and one full block; a size of 8190 leaves 4094,
    // which does not fit, so the file takes two blocks.
    if (tail && p.headBytes + tail <= bs) {
      p.layout = FLAT_INLINE;
      p.inlineBytes = tail;
      p.fullBlocks = p.size / bs;
    } else {
      p.layout = FLAT_PLAIN;
      p.fullBlocks = (p.size + bs - 1) / bs;
    }
    // Without an inline tail a small file is best kept whole in its inode. With tail packing
    // a file's last extent may stay in its inode, after the index, in the same block.
    if (compress && nd.type == NodeType::File && nd.size && (opt.compress.tailPacking || nd.size > bs / 2)) {
      planOfInput.push_back(size_t(&p - plans.data()));
      // Copied for the opener below, which runs later on worker threads, when this loop's
      // reference is gone.
      const uint32_t node = p.node;
      const uint64_t size = nd.size;
      // What the aligned head and the index leave of one block is the most a compressed tail may
      // take; 0 turns tails off for this file.
      const uint64_t used = alignUp(p.headBytes, 8) + indexBytes(size, bs, p.headBytes);
      const uint32_t room = opt.compress.tailPacking && used < bs ? uint32_t(bs - used) : 0;
      inputs.push_back(
          {size, [&tree, node, size]() -> std::unique_ptr<ByteSource> { return tree.openFile(node, size); },
           room});
    }
  }

  // The head: superblock, compression record, shared attributes and the root inode. The
  // compressed data follows it as it is made.
  const uint64_t inodesStart = sharedStart + sharedArea.size();
  // Fixed before compression, as data starts right behind it. That is possible because the root is
  // a folder, which is never compressed, so its size is already final.
  const uint64_t front =
      frontBlocks(inodesStart, alignUp(plans[0].headBytes + plans[0].inlineBytes, kSlotSize), bs);
  const uint64_t limitBlocks = opt.maxBytes ? *opt.maxBytes / bs : UINT64_MAX;
  std::unique_ptr<BlockImageWriter> w;
  // Opens the output at the first write and reserves the head blocks, whose content is not known
  // until all inodes are placed.
  auto out = [&]() -> BlockImageWriter& {
    if (!w) {
      w = output.open(bs, kMaxBlocks);
      w->reserve(0, front);
    }
    return *w;
  };
  uint64_t blk = front;  // the next data block
  bool over = false;     // past -l: the rest is only counted, for the message
  std::vector<CompressedFile> packed(inputs.size());
  std::unique_ptr<Spool> pending;  // a file's blocks while more of it is to come
  std::vector<uint8_t> buf;
  // Receives the chunks of each compressed file, in file order and on this thread, so a single
  // spool and a single running block address are enough.
  auto take = [&](size_t in, const std::vector<Extent>& extents, const std::string& blocks, bool last,
                  const std::string& tail) {
    CompressedFile& f = packed[in];
    f.extents.insert(f.extents.end(), extents.begin(), extents.end());
    for (const Extent& e : extents) f.blocks += e.blocks;
    // Whether compression pays is known only at the file's end. A file of several chunks therefore
    // waits in the spool, while one that arrives in a single chunk skips it.
    if (!last || pending) {
      if (!pending)
        pending = std::make_unique<Spool>(name + " (compressed data)",
                                          opt.spoolFolder.empty() ? "/tmp" : opt.spoolFolder);
      pending->put(blocks.data(), blocks.size());
      if (!last) return;
    }
    Plan& p = plans[planOfInput[in]];
    f.tail = tail;
    // An inlined tail also pays the index's alignment, where a plain inline tail does not.
    const uint64_t zbytes = f.blocks * bs + indexBytes(p.size, bs, p.headBytes) +
                            (tail.empty() ? 0 : tail.size() + alignUp(p.headBytes, 8) - p.headBytes);
    const uint64_t flat = p.fullBlocks * bs + p.inlineBytes;
    // A tie stays uncompressed. A 10000-byte file with an inline tail takes 10000 bytes flat; in
    // two blocks with a 40-byte index it takes 8232 and is kept compressed.
    if (zbytes >= flat) {  // stays as it is
      f = {};
      pending.reset();
      return;
    }
    p.layout = COMPRESSED_COMPACT;
    p.compressed = int(in);
    // The index starts at a multiple of 8. This must follow the comparison above, which adds the
    // alignment itself.
    p.headBytes = alignUp(p.headBytes, 8);
    p.inlineBytes = indexBytes(p.size, bs, p.headBytes) + tail.size();
    p.fullBlocks = f.blocks;
    // The whole file fits in its inode's tail, so it gets no block address.
    if (!f.blocks) return pending.reset();
    p.blkaddr = f.blkaddr = blk;
    blk += f.blocks;
    // Past the limit nothing more is written, but blk keeps counting so that the error can name
    // the size really needed.
    over = over || blk > limitBlocks;
    if (over) {
      pending.reset();
      return;
    }
    if (!pending) return out().write(f.blkaddr, blocks.data(), f.blocks);
    for (uint64_t done = 0; done < f.blocks;) {
      const uint64_t count = std::min<uint64_t>(f.blocks - done, kCopyBytes / bs);
      buf.resize(size_t(count * bs));
      pending->read(done * bs, buf.data(), buf.size());
      out().write(f.blkaddr + done, buf.data(), count);
      done += count;
    }
    pending.reset();
  };
  if (!inputs.empty()) compressAll(inputs, opt.compress, take);
  // Everything below this block is either reserved or already written.
  const uint64_t streamed = blk;

  // The rest of the data in inode order, then the inodes but the root's block.
  WriteSummary sum;
  sum.blockSize = bs;
  sum.buildTime = buildTime;
  sum.sharedXattrs = shared.sharedCount();
  for (Plan& p : plans) {
    if (p.layout == FLAT_INLINE) ++sum.inlineTails;
    if (p.layout == COMPRESSED_COMPACT) ++sum.compressedFiles;
    if (p.layout == COMPRESSED_COMPACT && !packed[size_t(p.compressed)].tail.empty()) ++sum.compressedTails;
    // Addresses are given in plan order, the same order in which the data is written below, which
    // keeps the writes ascending.
    if (p.layout != COMPRESSED_COMPACT && p.fullBlocks) p.blkaddr = blk, blk += p.fullBlocks;
    sum.storedDataBlocks += p.fullBlocks;
    if (tree.nodes[p.node].type == NodeType::File) sum.dataBytes += p.size;
  }
  // Inodes are first placed as if no data lay between the head and the rest. With front 2 and blk
  // 10, moved is 8, so an inode placed at 8200 ends up at 40968, 8 bytes into block 10.
  const uint64_t moved = blk - front;  // the placement's blocks past the head move past the data
  std::vector<uint64_t> bytes, offsets;
  for (const Plan& p : plans) bytes.push_back(alignUp(p.headBytes + p.inlineBytes, kSlotSize));
  const uint64_t areaEnd = placeInodes(bytes, inodesStart, bs, offsets);
  const uint64_t areaBlocks = (areaEnd + bs - 1) / bs;
  // fsck.erofs reads an attribute header past every inode's core, also where there is none:
  // the inode that ends the image keeps bytes of its own after its core, or a block follows.
  uint64_t padBlocks = 0;
  // Matters only if the inode area fills its last block and also ends the image: either inodes go
  // past the head, or there are no data blocks at all.
  if (areaEnd % bs == 0 && (areaBlocks > front || blk == front)) {
    auto bare = [&](size_t i) { return bytes[i] == (plans[i].extended ? kExtendedSize : kCompactSize); };
    std::vector<size_t> last;  // the inodes of the last block, in place order
    for (size_t i = 0; i < plans.size(); ++i)
      if (offsets[i] >= areaEnd - bs) last.push_back(i);
    std::sort(last.begin(), last.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    if (!last.empty() && bare(last.back())) {
      // Bare inodes go first, so that one with bytes after its core comes last if the block has
      // any.
      std::stable_partition(last.begin(), last.end(), bare);
      if (bare(last.back())) {
        padBlocks = 1;
      } else {
        // Lays the same inodes out again from their lowest offset. Their total size is unchanged,
        // so the area does not grow.
        uint64_t at = offsets[*std::min_element(last.begin(), last.end(),
                                                [&](size_t a, size_t b) { return offsets[a] < offsets[b]; })];
        for (size_t i : last) offsets[i] = at, at += bytes[i];
      }
    }
  }
  uint32_t ino = 0;
  for (Plan& p : plans) {
    p.offset = offsets[size_t(&p - plans.data())];
    if (p.offset >= front * bs) p.offset += moved * bs;
    p.ino = ++ino;
    ++sum.inodes;
    if (!p.extended) ++sum.compactInodes;
  }
  // The superblock keeps the root's node number in 16 bits, so a larger one would be cut off.
  if (plans[0].offset / kSlotSize > kMaxRootNid)
    fail(name, "the root folder's inode lies too far into the image");
  const uint64_t total = blk + (areaBlocks - front) + padBlocks;
  if (total > kMaxBlocks) fail(name, "the image would need more blocks than EROFS addresses");
  // Rounding the limit down to whole blocks means that a partial block at the end of the space
  // does not count as room.
  if (total > limitBlocks)
    throw TooLargeError(name + ": the image needs " + std::to_string(total * bs) + " bytes, but only " +
                            std::to_string(*opt.maxBytes) + " bytes are available",
                        total * bs);
  if (output.requireRoom) {
    const uint64_t from = w ? streamed : 0;  // the head is reserved once data went out
    output.requireRoom(bs, {{from, total - from}});
  }

  // The metadata area as placed: superblock, compression record, shared attributes, inodes.
  std::vector<uint8_t> meta(size_t(areaBlocks * bs), 0);
  // Turns an offset in the image back into one in the buffer, which has no gap for the data: with
  // the numbers above, 40968 becomes 8200 again.
  auto metaAt = [&](uint64_t offset) {
    return meta.data() + (offset >= blk * bs ? offset - moved * bs : offset);
  };
  if (big) {
    LzCfg cfg{};
    // The size field does not count its own two bytes, so it says 14.
    cfg.size = sizeof(LzCfg) - 2;
    cfg.maxPclusterBlocks = uint16_t(opt.compress.pclusterBlocks);
    std::memcpy(meta.data() + kMetaStart, &cfg, sizeof cfg);
  }
  std::memcpy(meta.data() + sharedStart, sharedArea.data(), sharedArea.size());
  for (Plan& p : plans) {
    const fsmeta::Node& nd = tree.nodes[p.node];
    // Built again now that the offsets are final; the first version served for its length alone.
    if (nd.type == NodeType::Dir) p.content = dirEntries(tree, p.node, planOf, plans, bs);
    uint8_t* at = metaAt(p.offset);
    // Bit 0 marks the extended form and the layout starts at bit 1, so an extended inode of layout
    // 2 gives 5.
    const uint16_t format = uint16_t((p.extended ? 1 : 0) | (p.layout << 1));
    // Counts 4-byte units after the header, plus one, so that 0 can mean no attributes: 8 bytes
    // after the header give 3.
    const uint16_t icount = p.xattr.empty() ? 0 : uint16_t((p.xattr.size() - kXattrHeaderSize) / 4 + 1);
    const uint32_t mode = typeBits(nd.type) | (nd.perm & 07777);
    uint32_t u = 0;
    // For devices this is the reverse of what the reader decodes: major 253 and minor 5 give
    // 0xFD05. A compressed file stores its block count here, as its address goes into the index
    // instead.
    if (nd.type == NodeType::CharDev || nd.type == NodeType::BlockDev)
      u = (nd.devMinor & 0xFF) | (nd.devMajor << 8) | ((nd.devMinor & ~0xFFu) << 12);
    else if (p.layout == COMPRESSED_COMPACT)
      u = uint32_t(p.fullBlocks);
    else
      u = p.fullBlocks ? uint32_t(p.blkaddr) : kNullAddr;
    if (p.extended) {
      InodeExtended e{};
      e.format = format;
      e.xattrIcount = icount;
      e.mode = uint16_t(mode);
      e.size = p.size;
      e.u = u;
      e.ino = p.ino;
      e.uid = nd.uid;
      e.gid = nd.gid;
      // The field is unsigned, so a time before 1970 becomes 0 instead of a huge value.
      e.mtime = uint64_t(std::max<int64_t>(nd.mtime, 0));
      e.mtimeNsec = nd.mtimeNs;
      e.nlink = p.nlink;
      std::memcpy(at, &e, sizeof e);
    } else {
      InodeCompact c{};
      c.format = format;
      c.xattrIcount = icount;
      c.mode = uint16_t(mode);
      c.nlink = uint16_t(p.nlink);
      c.size = uint32_t(p.size);
      c.u = u;
      c.ino = p.ino;
      c.uid = uint16_t(nd.uid);
      c.gid = uint16_t(nd.gid);
      std::memcpy(at, &c, sizeof c);
    }
    const uint64_t isize = p.extended ? kExtendedSize : kCompactSize;
    std::memcpy(at + isize, p.xattr.data(), p.xattr.size());
    uint8_t* tailAt = at + p.headBytes;
    if (p.layout == COMPRESSED_COMPACT) {
      const CompressedFile& cf = packed[size_t(p.compressed)];
      // The compressed tail follows the index directly, and its length is handed to the index.
      std::string idx = compactIndexes(cf.extents, p.size, bs, p.headBytes, uint32_t(p.blkaddr), big,
                                       uint16_t(cf.tail.size()));
      std::memcpy(tailAt, idx.data(), idx.size());
      std::memcpy(tailAt + idx.size(), cf.tail.data(), cf.tail.size());
    } else if (p.layout == FLAT_INLINE) {
      // The inline part starts where the full blocks end, at 4096 for the 5000-byte example.
      const uint64_t from = p.size - p.inlineBytes;
      if (nd.type == NodeType::File)
        tree.openFile(p.node, p.size)->read(from, tailAt, size_t(p.inlineBytes));
      else
        std::memcpy(tailAt, p.content.data() + from, size_t(p.inlineBytes));
    }
  }

  RawSuper sb{};
  sb.magic = kMagic;
  sb.compat = COMPAT_SB_CHKSUM;
  sb.blkszbits = 12;
  sb.rootNid = uint16_t(plans[0].offset / kSlotSize);
  sb.inos = plans.size();
  sb.buildTime = uint64_t(buildTime);
  sb.buildNsec = buildNs;
  sb.blocks = uint32_t(total);
  sb.metaBlkaddr = 0;
  sb.xattrBlkaddr = 0;
  std::array<uint8_t, 16> uuid{};
  if (opt.uuid) {
    uuid = *opt.uuid;
  } else {
    std::random_device rd;
    for (auto& b : uuid) b = uint8_t(rd());
    // Sets the version to 4 and the standard variant bits, which mark a random UUID.
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x40), uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
  }
  std::memcpy(sb.uuid, uuid.data(), 16);
  std::memcpy(sb.volumeName, opt.label.data(), opt.label.size());
  // Judged by what was really stored compressed: if no file gained from it, the image claims no
  // compression feature.
  if (sum.compressedFiles) {
    sb.incompat = INCOMPAT_ZERO_PADDING | (big ? INCOMPAT_BIG_PCLUSTER : 0) |
                  (sum.compressedTails ? INCOMPAT_ZTAILPACKING : 0);
    sb.comprAlgs = big ? uint16_t(1u << ALG_LZ4) : 0;
  }
  std::memcpy(meta.data() + kSuperOffset, &sb, sizeof sb);
  // Covers the rest of the first block too, with the checksum field still 0. All metadata must be
  // in place by now, as a later change in that block would invalidate the sum.
  const uint32_t crc = crc32c(~0u, meta.data() + kSuperOffset, bs - kSuperOffset);
  sb.checksum = crc;
  std::memcpy(meta.data() + kSuperOffset, &sb, sizeof sb);
  sum.blocks = total;

  sum.compat = sb.compat;
  sum.incompat = sb.incompat;

  // The remaining blocks in ascending order: uncompressed data, the inodes past the head,
  // then the head.
  for (const Plan& p : plans) {
    // Compressed blocks went out while they were made, and inline tails are already in the
    // metadata buffer.
    if (!p.fullBlocks || p.layout == COMPRESSED_COMPACT) continue;
    const fsmeta::Node& nd = tree.nodes[p.node];
    const uint64_t bytes = std::min<uint64_t>(p.size, p.fullBlocks * bs);
    if (nd.type != NodeType::File) {
      std::string b = p.content.substr(0, size_t(bytes));
      b.resize(size_t(p.fullBlocks * bs), '\0');
      out().write(p.blkaddr, b.data(), p.fullBlocks);
      continue;
    }
    std::unique_ptr<FileSource> src = tree.openFile(p.node, p.size);
    for (uint64_t done = 0; done < p.fullBlocks;) {
      const uint64_t count = std::min<uint64_t>(p.fullBlocks - done, kCopyBytes / bs);
      // Zeroed for each round, so that a last block that the file does not fill is padded with
      // zeros.
      buf.assign(size_t(count * bs), 0);
      const uint64_t from = done * bs;
      src->read(from, buf.data(), size_t(std::min<uint64_t>(bytes - from, count * bs)));
      out().write(p.blkaddr + done, buf.data(), count);
      done += count;
    }
    src->requireUnchanged();
  }
  // The buffer's part past the head lands right after the last data block, matching the shift
  // given to the offsets.
  if (areaBlocks > front) out().write(blk, meta.data() + front * bs, areaBlocks - front);
  // This call also opens the output if nothing was written before, so w is set for the two calls
  // below.
  out().writeReserved(meta.data());
  // The total may include a padding block that was never written here, so the writer has to be
  // told.
  w->setTotalBlocks(total);
  w->finish();
  return sum;
}

}  // namespace brelvane::erofs
