#include "formats/ext4/write_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_xattr.h"
#include "formats/ext4/layout_csum.h"
#include "formats/ext4/write_geometry.h"
#include "formats/ext4/write_share.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

namespace {

struct Run {
  uint64_t logical, start, count;  // file block, image block, length
  bool shared = false;             // blocks another file (or an earlier part of this one) stores
};

// File blocks holding data: stored anew, or the same bytes as blocks of an earlier file.
struct Piece {
  uint64_t logical, count;
  uint32_t fromIno = 0;  // 0: new data
  uint64_t fromLogical = 0;
};

struct OutOfSpace {};

// Distinct blocks remembered for sharing: 2^21 of them keep the index within 64 MiB.
constexpr size_t kMaxIndexedBlocks = size_t(1) << 21;

// ---- inodes ------------------------------------------------------------------------------

enum class Special : uint8_t { None, Journal, LostFound, XattrValue };

struct XattrItem {
  uint8_t index;
  std::string name;   // without the prefix
  std::string value;
  uint32_t valueIno = 0;   // ea_inode: the inode holding the value, none in the list
  uint32_t valueHash = 0;  // and the value's crc32c, which the entry's hash includes
};

struct InodeRec {
  uint32_t node = 0;              // index into the tree (Special::None)
  Special special = Special::None;
  NodeType type = NodeType::File;
  uint64_t size = 0;
  uint32_t links = 1;
  std::vector<Run> runs;          // data blocks in logical order
  uint64_t dataBlocks = 0;        // blocks the data needs
  uint32_t treeBlocks = 0;        // extent tree blocks outside the inode
  uint8_t iblock[60] = {};
  bool extents = false;
  std::vector<XattrItem> inlineXattrs;
  int32_t xattrBlockId = -1;
  std::vector<uint8_t> ownBytes;  // folders and attribute values: their blocks
  std::vector<Piece> pieces;      // files: the blocks holding data, in logical order
  bool inlined = false;           // data in i_block and the system.data attribute
  uint32_t valueHash = 0;         // attribute values: the value's crc32c
  std::string inlineBytes;        // files: the content while deciding; then i_block's 60 bytes + the rest
};

std::vector<XattrItem> toItems(const std::vector<std::pair<std::string, std::string>>& xattrs,
                               const std::string& where) {
  std::vector<XattrItem> items;
  for (auto& [full, value] : xattrs) {
    XattrItem it;
    splitXattrName(full, it.index, it.name);
    const bool acl = it.index == XATTR_INDEX_POSIX_ACL_ACCESS || it.index == XATTR_INDEX_POSIX_ACL_DEFAULT;
    if (it.index == 0 || (it.name.empty() && !acl) || it.name.size() > 255)
      fail(where, "cannot store the extended attribute \"" + full + "\"");
    if (acl) {
      if (!aclXattrToDisk(value, it.value)) fail(where, "malformed ACL in \"" + full + "\"");
    } else {
      it.value = value;
    }
    items.push_back(std::move(it));
  }
  std::sort(items.begin(), items.end(), [](const XattrItem& a, const XattrItem& b) {
    if (a.index != b.index) return a.index < b.index;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return items;
}

// Entries then values packed into `region` (entries from the front, values from the back).
// Value offsets are relative to `valueBase` within region. Returns false when they do not fit.
bool packXattrs(const std::vector<XattrItem>& items, uint8_t* region, uint32_t size, uint32_t valueBase,
                std::vector<uint32_t>* hashes) {
  uint32_t need = 4;
  for (auto& it : items)
    need += xattrEntryLen(uint32_t(it.name.size())) + (it.valueIno ? 0 : xattrValueLen(uint32_t(it.value.size())));
  if (need > size) return false;
  if (!region) return true;
  uint32_t e = 0, vEnd = size;
  for (auto& it : items) {
    XattrEntry ent{};
    ent.e_name_len = uint8_t(it.name.size());
    ent.e_name_index = it.index;
    ent.e_value_inum = it.valueIno;
    ent.e_value_size = uint32_t(it.value.size());
    if (!it.valueIno) {
      vEnd -= xattrValueLen(uint32_t(it.value.size()));
      std::memcpy(region + vEnd, it.value.data(), it.value.size());
      ent.e_value_offs = uint16_t(vEnd + valueBase);
    }
    uint32_t h = xattrEntryHash(ent, reinterpret_cast<const uint8_t*>(it.name.data()),
                                reinterpret_cast<const uint8_t*>(it.value.data()));
    if (it.valueIno) h = (h << 16) ^ (h >> 16) ^ it.valueHash;
    ent.e_hash = h;
    if (hashes) hashes->push_back(h);
    std::memcpy(region + e, &ent, sizeof ent);
    std::memcpy(region + e + sizeof ent, it.name.data(), it.name.size());
    e += xattrEntryLen(uint32_t(it.name.size()));
  }
  return true;
}

// ---- the builder -------------------------------------------------------------------------

class Builder {
 public:
  Builder(const SourceTree& tree, const WriteOptions& opt) : tree_(tree), opt_(opt) {}

  WriteSummary run(const WriterFactory& makeWriter, const Progress& progress) {
    chooseParameters();
    numberInodes();
    mapFileData();
    settleXattrs();
    shareBlocks();
    buildDirectories();
    uint64_t blocks = opt_.sizeBytes / B_;
    std::string why;
    if (!tryPlan(blocks, why)) {
      uint64_t need = smallestSize(blocks);
      throw TooSmallError(tree_.folder + ": does not fit in " + std::to_string(opt_.sizeBytes) +
                              " bytes (" + why + "); it needs at least " + std::to_string(need) + " bytes (" +
                              std::to_string((need + (1 << 20) - 1) >> 20) + " MiB)",
                          need);
    }
    finishPlan();
    auto writer = makeWriter(B_, geo_.blocks);
    emit(*writer, progress);
    writer->finish();
    WriteSummary s;
    s.blockCount = geo_.blocks;
    s.freeBlocks = freeBlocks_;
    s.inodeCount = uint32_t(geo_.inodes());
    s.freeInodes = uint32_t(geo_.inodes() - maxIno_);
    s.blockSize = B_;
    s.inodeSize = isz_;
    s.groups = geo_.groups;
    s.journalBlocks = journalBlocks_;
    s.compat = feat_.compat, s.incompat = feat_.incompat, s.roCompat = feat_.ro;
    s.blocksPerGroup = geo_.bpg;
    s.inodesPerGroup = geo_.ipg;
    s.notes = shape_.notes;
    if (leanInodes_)
      s.notes.push_back("the source's inode count does not leave room for the files at this size; " +
                        std::to_string(geo_.inodes()) + " inodes, as many as the entries need");
    s.sharedBlocks = sharedBlocks_;
    s.shareIndexBytes = shareIndexBytes_;
    return s;
  }

 private:
  const SourceTree& tree_;
  const WriteOptions& opt_;
  const fsmeta::ImageParams& img() const { return tree_.image; }

  uint32_t B_ = 4096, isz_ = 256, extraIsize_ = 0, descSize_ = 32;
  struct {
    uint32_t compat = 0, incompat = 0, ro = 0;
  } feat_;
  FsShape shape_;
  bool csum_ = false, inlineData_ = false;
  bool journal_ = true;
  uint32_t fsSeed_ = 0;
  uint8_t uuid_[16] = {}, hashSeed_[16] = {};
  int64_t now_ = 0;
  Node lostFound_;

  std::vector<InodeRec> inodes_;  // index = inode number (0 unused)
  uint32_t maxIno_ = 0;
  std::vector<uint32_t> nodeIno_;  // tree node -> inode number
  std::vector<std::vector<XattrItem>> xattrBlocks_;  // unique xattr blocks
  std::vector<uint32_t> xattrRefs_;
  std::vector<uint64_t> valueInodeBlocks_;  // per xattr block: its value inodes' blocks, which count to the owner
  std::vector<uint64_t> xattrBlockNr_;

  Geo geo_;
  uint32_t journalBlocks_ = 0;
  std::vector<Run> journalRuns_;
  std::vector<uint64_t> groupUsedEnd_;  // first free block of each group after planning
  std::vector<std::vector<uint64_t>> treeBlockNrs_;  // per inode: its extent tree blocks
  uint64_t freeBlocks_ = 0;
  uint64_t sharedBlocks_ = 0, shareIndexBytes_ = 0;
  bool leanInodes_ = false;

  // Regions of the image, emitted in ascending order.
  enum class Kind : uint8_t { Group, Mem, File, Zero };
  struct Region {
    uint64_t start, count;
    Kind kind;
    uint32_t a;          // group, or inode for File
    uint64_t b;          // File: first logical block
    const uint8_t* data;
  };
  std::vector<Region> regions_;
  std::vector<std::vector<uint8_t>> memBlocks_;

  const Node& nodeOf(const InodeRec& r) const {
    return r.special == Special::LostFound && r.node == UINT32_MAX ? lostFound_ : tree_.nodes[r.node];
  }

  // ---- parameters ----
  void chooseParameters() {
    const auto& im = img();
    shape_ = chooseShape(im, opt_.blockSize, opt_.sizeBytes, opt_.journal, tree_.folder + "/" + fsmeta::kFileName);
    B_ = shape_.blockSize;
    isz_ = shape_.inodeSize;
    feat_ = {shape_.compat, shape_.incompat, shape_.roCompat};
    if (opt_.shareBlocks) feat_.ro |= RO_COMPAT_SHARED_BLOCKS;
    journal_ = shape_.journal;
    csum_ = feat_.ro & RO_COMPAT_METADATA_CSUM;
    inlineData_ = feat_.incompat & INCOMPAT_INLINE_DATA;
    for (const Node& n : tree_.nodes)
      if (!n.xattrs.empty()) feat_.compat |= COMPAT_EXT_ATTR;
    descSize_ = shape_.descSize;
    extraIsize_ = isz_ > kGoodOldInodeSize ? 32 : 0;

    std::random_device rd;
    bool haveUuid = im.present && std::any_of(im.uuid.begin(), im.uuid.end(), [](uint8_t b) { return b; });
    for (int i = 0; i < 16; ++i) uuid_[i] = haveUuid ? im.uuid[i] : uint8_t(rd());
    if (!haveUuid) {
      uuid_[6] = uint8_t((uuid_[6] & 0x0F) | 0x40);
      uuid_[8] = uint8_t((uuid_[8] & 0x3F) | 0x80);
    }
    bool haveSeed = im.present && std::any_of(im.hashSeed.begin(), im.hashSeed.end(), [](uint8_t b) { return b; });
    for (int i = 0; i < 16; ++i) hashSeed_[i] = haveSeed ? im.hashSeed[i] : uint8_t(rd());
    fsSeed_ = crc32c(~0u, uuid_, 16);
    now_ = opt_.timestamp ? *opt_.timestamp : int64_t(std::time(nullptr));
  }

  // ---- inode numbers: root 2, journal 8, lost+found 11, then the tree breadth first ----
  void numberInodes() {
    nodeIno_.assign(tree_.nodes.size(), 0);
    inodes_.resize(kGoodOldFirstIno + 1);
    auto& root = inodes_[kRootIno];
    root.node = 0;
    root.type = NodeType::Dir;
    nodeIno_[0] = kRootIno;
    if (journal_) {
      inodes_[kJournalIno].special = Special::Journal;
      inodes_[kJournalIno].type = NodeType::File;
    }
    // lost+found: the folder's own, or a new empty one.
    uint32_t lf = UINT32_MAX;
    for (uint32_t c : tree_.nodes[0].children)
      if (tree_.nodes[c].name == "lost+found") lf = c;
    auto& lfr = inodes_[kGoodOldFirstIno];
    lfr.special = Special::LostFound;
    lfr.type = NodeType::Dir;
    lfr.node = lf;
    if (lf == UINT32_MAX) {
      lostFound_.name = "lost+found";
      lostFound_.type = NodeType::Dir;
      lostFound_.perm = 0700;
      const Node& r = tree_.nodes[0];
      lostFound_.atime = lostFound_.mtime = lostFound_.ctime = lostFound_.crtime = opt_.timestamp ? *opt_.timestamp : r.mtime;
    } else {
      nodeIno_[lf] = kGoodOldFirstIno;
    }
    std::vector<uint32_t> queue{0};
    for (size_t q = 0; q < queue.size(); ++q) {
      for (uint32_t c : tree_.nodes[queue[q]].children) {
        const Node& n = tree_.nodes[c];
        if (nodeIno_[c] == 0) {
          uint32_t primary = n.hardLinkOf >= 0 ? uint32_t(n.hardLinkOf) : c;
          if (nodeIno_[primary] == 0) {
            if (inodes_.size() > 0xFFFFFFF0u) fail(tree_.folder, "too many entries");
            nodeIno_[primary] = uint32_t(inodes_.size());
            InodeRec r;
            r.node = primary;
            r.type = tree_.nodes[primary].type;
            r.links = 0;
            inodes_.push_back(std::move(r));
          }
          nodeIno_[c] = nodeIno_[primary];
        }
        if (n.type == NodeType::Dir) queue.push_back(c);
      }
    }
    maxIno_ = uint32_t(inodes_.size() - 1);
    // Link counts: names for files, 2 + subfolders for folders.
    for (uint32_t i = 0; i < tree_.nodes.size(); ++i) {
      const Node& n = tree_.nodes[i];
      InodeRec& r = inodes_[nodeIno_[i]];
      if (n.type == NodeType::Dir) {
        uint64_t sub = 0;
        for (uint32_t c : n.children)
          if (tree_.nodes[c].type == NodeType::Dir) ++sub;
        if (i == 0 && lf == UINT32_MAX) ++sub;
        uint64_t links = 2 + sub;
        if (links > kMaxLinks) {
          feat_.ro |= RO_COMPAT_DIR_NLINK;
          links = 1;
        }
        r.links = uint32_t(links);
      } else if (i != 0) {
        ++r.links;
        if (r.links > kMaxLinks)
          fail(tree_.hostPath(i), "more than " + std::to_string(kMaxLinks) + " hard links to one file");
      }
    }
    if (lf == UINT32_MAX) inodes_[kGoodOldFirstIno].links = 2;
    for (uint32_t ino = kGoodOldFirstIno; ino <= maxIno_; ++ino) {
      InodeRec& r = inodes_[ino];
      const Node& n = nodeOf(r);
      if (r.type == NodeType::File) r.size = n.size;
      if (r.type == NodeType::Symlink) {
        r.size = n.linkTarget.size();
        if (r.size == 0 || r.size >= B_) fail(tree_.hostPath(r.node), "symlink target is empty or longer than a block");
      }
    }
    if (journal_) inodes_[kJournalIno].links = 1;
  }

  // ---- file data: the ranges that hold data (holes stay holes); small files' bytes ----
  uint32_t ibodySpace() const { return isz_ > kGoodOldInodeSize ? isz_ - kGoodOldInodeSize - extraIsize_ - 4 : 0; }
  // The most a file can hold inline: i_block, then the system.data value beside no other attribute.
  uint64_t maxInlineFile() const {
    uint32_t room = ibodySpace(), fixed = 4 + xattrEntryLen(4);
    return inlineData_ && room > fixed ? kInlineDataInBlock + (room - fixed) : 0;
  }

  void mapFileData() {
    const uint64_t inlineMax = maxInlineFile();
    for (uint32_t ino = kGoodOldFirstIno; ino <= maxIno_; ++ino) {
      InodeRec& r = inodes_[ino];
      if (r.type != NodeType::File || r.special != Special::None || r.size == 0) continue;
      std::string path = tree_.hostPath(r.node);
      const Fd file = tree_.openFile(r.node, r.size);
      const int fd = file.get();
      if (r.size <= inlineMax) {
        r.inlineBytes.resize(size_t(r.size));
        size_t got = 0;
        while (got < r.inlineBytes.size()) {
          ssize_t n = ::pread(fd, r.inlineBytes.data() + got, r.inlineBytes.size() - got, off_t(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) fail(path, n < 0 ? "read error: " + sysError() : "the file became shorter while it was packed");
          got += size_t(n);
        }
      }
      auto add = [&](uint64_t from, uint64_t to) {
        uint64_t first = from / B_, end = (to + B_ - 1) / B_;
        if (!r.pieces.empty() && r.pieces.back().logical + r.pieces.back().count >= first) {
          auto& last = r.pieces.back();
          last.count = std::max(last.logical + last.count, end) - last.logical;
        } else if (end > first) {
          r.pieces.push_back({first, end - first});
        }
      };
      for (uint64_t off = 0; off < r.size;) {
        off_t d = ::lseek(fd, off_t(off), SEEK_DATA);
        if (d < 0) {
          if (errno == ENXIO) break;  // only a hole is left
          add(off, r.size);           // no hole information: all data
          break;
        }
        off_t h = ::lseek(fd, d, SEEK_HOLE);
        uint64_t to = h < 0 ? r.size : std::min<uint64_t>(uint64_t(h), r.size);
        if (uint64_t(d) >= to) break;
        add(uint64_t(d), to);
        off = to;
      }
    }
  }

  // ---- shared blocks: each file block whose bytes an earlier block holds refers to it ----
  struct OpenFile {
    Fd fd;
    uint32_t ino = 0;
  };

  void openFile(OpenFile& f, uint32_t ino) const {
    if (f.ino == ino) return;
    f.fd = tree_.openFile(inodes_[ino].node, inodes_[ino].size);
    f.ino = ino;
  }

  void shareBlocks() {
    if (!(feat_.ro & RO_COMPAT_SHARED_BLOCKS)) return;
    OpenFile reading, back;
    SharedBlockIndex index(B_, kMaxIndexedBlocks, [&](BlockRef ref, uint8_t* out) {
      openFile(back, ref.ino);
      readBlocks(back.fd.get(), tree_.hostPath(inodes_[ref.ino].node), inodes_[ref.ino].size, ref.logical, 1, out);
    });
    const uint64_t chunkBlocks = std::max<uint64_t>(1, (8u << 20) / B_);
    std::vector<uint8_t> buf(chunkBlocks * B_);
    for (uint32_t ino = kGoodOldFirstIno; ino <= maxIno_; ++ino) {
      InodeRec& r = inodes_[ino];
      if (r.type != NodeType::File || r.special != Special::None || r.inlined || r.pieces.empty()) continue;
      std::string path = tree_.hostPath(r.node);
      openFile(reading, ino);
      posix_fadvise(reading.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      std::vector<Piece> pieces;
      for (const Piece& p : r.pieces)
        for (uint64_t done = 0; done < p.count;) {
          uint64_t k = std::min(chunkBlocks, p.count - done);
          readBlocks(reading.fd.get(), path, r.size, p.logical + done, k, buf.data());
          for (uint64_t j = 0; j < k; ++j) {
            uint64_t logical = p.logical + done + j;
            std::optional<BlockRef> same;
            if (logical <= UINT32_MAX) same = index.findOrAdd(buf.data() + j * B_, {ino, uint32_t(logical)});
            if (same) sharedBlocks_ += 1;
            Piece* last = pieces.empty() ? nullptr : &pieces.back();
            bool extends = last && last->logical + last->count == logical &&
                           (same ? last->fromIno == same->ino && last->fromLogical + last->count == same->logical
                                 : last->fromIno == 0);
            if (extends)
              ++last->count;
            else
              pieces.push_back({logical, 1, same ? same->ino : 0, same ? same->logical : 0});
          }
          done += k;
        }
      r.pieces = std::move(pieces);
    }
    shareIndexBytes_ = index.memoryBytes();
  }

  // The image blocks of an earlier file's data that `p` repeats, as runs of this file.
  void shareRuns(const Piece& p, std::vector<Run>& out) const {
    std::vector<Run> found;
    const std::vector<Run>& src = inodes_[p.fromIno].runs;
    auto it = std::upper_bound(src.begin(), src.end(), p.fromLogical,
                               [](uint64_t l, const Run& r) { return l < r.logical; });
    if (it != src.begin()) --it;
    for (uint64_t want = p.fromLogical, end = p.fromLogical + p.count; want < end; ++it) {
      if (it == src.end() || it->logical > want || it->shared) throw std::logic_error("shared block not stored");
      uint64_t skip = want - it->logical;
      if (skip >= it->count) continue;
      uint64_t k = std::min(it->count - skip, end - want);
      found.push_back({p.logical + (want - p.fromLogical), it->start + skip, k, true});
      want += k;
    }
    for (const Run& r : found) {
      Run* last = out.empty() ? nullptr : &out.back();
      if (last && last->shared && last->start + last->count == r.start && last->logical + last->count == r.logical)
        last->count += r.count;
      else
        out.push_back(r);
    }
  }

  // A small folder inline: the parent's number, then entries in i_block's other 56 bytes,
  // the rest in the system.data value. False when the value would be larger than `maxTail`.
  bool encodeInlineDir(uint32_t parentIno, const std::vector<std::tuple<const std::string*, uint32_t, uint8_t>>& ents,
                       uint32_t maxTail, std::string& iblock, std::string& tail) const {
    iblock.assign(kInlineDataInBlock, '\0');
    tail.clear();
    storeLe32(reinterpret_cast<uint8_t*>(iblock.data()), parentIno);
    auto put = [](std::string& out, size_t at, uint32_t ino, uint32_t rec, const std::string& name, uint8_t ft) {
      auto* e = reinterpret_cast<uint8_t*>(out.data()) + at;
      storeLe32(e, ino);
      storeLe16(e + 4, uint16_t(rec));
      e[6] = uint8_t(name.size());
      e[7] = ft;
      std::memcpy(e + 8, name.data(), name.size());
    };
    size_t used = 4, last = 0;
    bool spill = false;
    size_t lastTail = 0;
    for (auto& [name, child, ft] : ents) {
      uint32_t rec = dirRecLen(uint32_t(name->size()));
      if (!spill && used + rec <= kInlineDataInBlock) {
        put(iblock, used, child, rec, *name, ft);
        last = used;
        used += rec;
        continue;
      }
      spill = true;
      if (tail.size() + rec > maxTail) return false;
      lastTail = tail.size();
      tail.resize(tail.size() + rec, '\0');
      put(tail, lastTail, child, rec, *name, ft);
    }
    auto* b = reinterpret_cast<uint8_t*>(iblock.data());
    if (used == 4)
      storeLe16(b + 8, uint16_t(kInlineDataInBlock - 4));  // one unused entry over the space
    else
      storeLe16(b + last + 4, uint16_t(loadLe16(b + last + 4) + kInlineDataInBlock - used));
    return true;
  }

  // ---- xattrs: in the inode where they fit, the rest in a shared block; inline data ----
  void settleXattrs() {
    std::map<std::string, int32_t> unique;
    const uint32_t inlineSpace = ibodySpace();
    for (uint32_t ino = kRootIno, last = maxIno_; ino <= last; ++ino) {
      InodeRec& r = inodes_[ino];
      if (r.special == Special::Journal || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
      const Node& n = nodeOf(r);
      std::string where = r.node == UINT32_MAX ? tree_.folder + "/lost+found" : tree_.hostPath(r.node);
      auto items = toItems(n.xattrs, where);
      // Inline data first: its attribute must sit in the inode.
      std::string iblock, tail;
      bool inlineWanted = false;
      if (inlineData_ && r.type == NodeType::Symlink && r.size >= kInlineDataInBlock && r.size <= maxInlineFile())
        r.inlineBytes = n.linkTarget;
      if (inlineData_ && (r.type == NodeType::File || r.type == NodeType::Symlink) && r.size == r.inlineBytes.size() &&
          (r.type == NodeType::File || r.size >= kInlineDataInBlock)) {
        iblock = r.inlineBytes.substr(0, kInlineDataInBlock);
        iblock.resize(kInlineDataInBlock, '\0');
        tail = r.size > kInlineDataInBlock ? r.inlineBytes.substr(kInlineDataInBlock) : std::string();
        inlineWanted = true;
      } else if (inlineData_ && r.type == NodeType::Dir && ino != kRootIno && ino != kGoodOldFirstIno &&
                 inlineSpace > 4 + xattrEntryLen(4)) {
        inlineWanted = encodeInlineDir(parentOf(ino), entriesOf(ino, false), inlineSpace - 4 - xattrEntryLen(4),
                                       iblock, tail);
      }
      std::vector<XattrItem> trial;
      if (inlineWanted) {
        trial.push_back({XATTR_INDEX_SYSTEM, "data", tail});
        // e2fsck never looks for an attribute block of an inline symlink: one is inline
        // only when all its attributes fit in the inode too.
        std::vector<XattrItem> needed = trial;
        if (r.type == NodeType::Symlink) needed.insert(needed.end(), items.begin(), items.end());
        if (packXattrs(needed, nullptr, inlineSpace, 0, nullptr)) {
          r.inlined = true;
          std::memcpy(r.iblock, iblock.data(), kInlineDataInBlock);
          if (r.type == NodeType::Dir) r.size = kInlineDataInBlock + tail.size();
        } else {
          trial.clear();
        }
      }
      r.inlineBytes.clear();
      r.inlineBytes.shrink_to_fit();
      if (items.empty()) {
        r.inlineXattrs = std::move(trial);
        continue;
      }
      size_t inl = 0;
      if (inlineSpace) {
        for (; inl < items.size(); ++inl) {
          trial.push_back(items[inl]);
          if (!packXattrs(trial, nullptr, inlineSpace, 0, nullptr)) {
            trial.pop_back();
            break;
          }
        }
      }
      r.inlineXattrs = std::move(trial);
      if (inl == items.size()) continue;
      std::vector<XattrItem> rest(items.begin() + long(inl), items.end());
      if (!packXattrs(rest, nullptr, B_ - 32, 0, nullptr)) {
        uint32_t owner = r.node;
        valuesToInodes(owner, rest, where);  // adds inodes: `r` is stale after it
        InodeRec& rec = inodes_[ino];
        uint64_t valueBlocks = 0;
        for (const XattrItem& it : rest)
          if (it.valueIno) valueBlocks += inodes_[it.valueIno].dataBlocks;
        xattrBlocks_.push_back(std::move(rest));
        xattrRefs_.push_back(1);
        valueInodeBlocks_.push_back(valueBlocks);
        rec.xattrBlockId = int32_t(xattrBlocks_.size() - 1);
        continue;
      }
      std::string key;
      for (auto& it : rest) {
        key += char(it.index);
        key += it.name;
        key += '\0';
        key += std::to_string(it.value.size()) + ":" + it.value;
      }
      auto [pos, fresh] = unique.try_emplace(key, int32_t(xattrBlocks_.size()));
      if (fresh) {
        xattrBlocks_.push_back(std::move(rest));
        xattrRefs_.push_back(0);
        valueInodeBlocks_.push_back(0);
      }
      r.xattrBlockId = pos->second;
      ++xattrRefs_[size_t(pos->second)];
    }
  }

  // Values the attribute block cannot hold go to inodes of their own, largest first, when
  // the file system has ea_inode; the block keeps their entries. Such a block is never
  // shared, so each value inode has exactly one reference.
  void valuesToInodes(uint32_t owner, std::vector<XattrItem>& items, const std::string& where) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].value.size() > items[b].value.size(); });
    const bool eaInode = feat_.incompat & INCOMPAT_EA_INODE;
    for (size_t i : order) {
      if (packXattrs(items, nullptr, B_ - 32, 0, nullptr)) return;
      XattrItem& it = items[i];
      std::string name = xattrPrefix(it.index) + it.name;
      if (!eaInode)
        fail(where, "the extended attributes (" + name + ": " + std::to_string(it.value.size()) +
                        " bytes) do not fit in the inode and one " + std::to_string(B_) +
                        "-byte attribute block, and the image has no ea_inode feature for larger values");
      if (it.value.empty()) break;
      InodeRec v;
      v.special = Special::XattrValue;
      v.type = NodeType::File;
      v.node = owner;
      v.size = it.value.size();
      v.links = 1;
      v.ownBytes.assign((it.value.size() + B_ - 1) / B_ * B_, 0);
      std::memcpy(v.ownBytes.data(), it.value.data(), it.value.size());
      v.dataBlocks = v.ownBytes.size() / B_;
      it.valueHash = v.valueHash = crc32c(fsSeed_, reinterpret_cast<const uint8_t*>(it.value.data()), it.value.size());
      if (inodes_.size() > 0xFFFFFFF0u) fail(tree_.folder, "too many entries");
      it.valueIno = uint32_t(inodes_.size());
      inodes_.push_back(std::move(v));
      maxIno_ = it.valueIno;
    }
    if (!packXattrs(items, nullptr, B_ - 32, 0, nullptr))
      fail(where, "the names of its extended attributes do not fit in one " + std::to_string(B_) +
                      "-byte attribute block");
  }

  // ---- directories ----
  uint8_t fileType(NodeType t) const {
    switch (t) {
      case NodeType::File: return FT_REG_FILE;
      case NodeType::Dir: return FT_DIR;
      case NodeType::Symlink: return FT_SYMLINK;
      case NodeType::CharDev: return FT_CHRDEV;
      case NodeType::BlockDev: return FT_BLKDEV;
      case NodeType::Fifo: return FT_FIFO;
      default: return FT_SOCK;
    }
  }

  uint32_t parentOf(uint32_t ino) const {
    const InodeRec& r = inodes_[ino];
    return ino == kGoodOldFirstIno || ino == kRootIno ? kRootIno : nodeIno_[tree_.nodes[r.node].parent];
  }

  using DirEntries = std::vector<std::tuple<const std::string*, uint32_t, uint8_t>>;
  DirEntries entriesOf(uint32_t ino, bool dots) const {
    static const std::string dot = ".", dotdot = "..", lfName = "lost+found";
    const InodeRec& r = inodes_[ino];
    DirEntries ents;
    if (dots) {
      ents.emplace_back(&dot, ino, FT_DIR);
      ents.emplace_back(&dotdot, parentOf(ino), FT_DIR);
    }
    // lost+found comes first in the root, as mke2fs lays it out.
    if (ino == kRootIno) ents.emplace_back(&lfName, kGoodOldFirstIno, FT_DIR);
    if (r.node != UINT32_MAX)
      for (uint32_t c : tree_.nodes[r.node].children)
        if (nodeIno_[c] != kGoodOldFirstIno)
          ents.emplace_back(&tree_.nodes[c].name, nodeIno_[c], fileType(tree_.nodes[c].type));
    return ents;
  }

  void buildDirectories() {
    for (uint32_t ino = kRootIno; ino <= maxIno_; ++ino) {
      InodeRec& r = inodes_[ino];
      if (r.type != NodeType::Dir || r.inlined) continue;
      DirEntries ents = entriesOf(ino, true);
      uint32_t limit = csum_ ? B_ - 12 : B_;
      std::vector<uint8_t>& out = r.ownBytes;
      size_t blockStart = 0, used = 0, lastEntry = 0;
      auto newBlock = [&] {
        blockStart = out.size();
        out.resize(out.size() + B_, 0);
        used = 0;
      };
      auto closeBlock = [&] {
        if (used == 0) {  // an empty block: one unused entry over it
          storeLe16(&out[blockStart + 4], uint16_t(limit == 65536 ? 0 : limit));
        } else {
          uint32_t rl = uint32_t(limit - (lastEntry - blockStart));
          storeLe16(&out[lastEntry + 4], uint16_t(rl == 65536 ? 0 : rl));
        }
        if (csum_) {
          uint8_t* t = &out[blockStart + B_ - 12];
          storeLe16(t + 4, 12);
          t[7] = kDirTailFileType;
        }
      };
      newBlock();
      for (auto& [name, child, ft] : ents) {
        uint32_t rec = dirRecLen(uint32_t(name->size()));
        if (used + rec > limit) {
          closeBlock();
          newBlock();
        }
        uint8_t* e = &out[blockStart + used];
        storeLe32(e, child);
        storeLe16(e + 4, uint16_t(rec));
        e[6] = uint8_t(name->size());
        e[7] = ft;
        std::memcpy(e + 8, name->data(), name->size());
        lastEntry = blockStart + used;
        used += rec;
      }
      closeBlock();
      // lost+found keeps room so e2fsck can reconnect entries without allocating.
      if (ino == kGoodOldFirstIno)
        while (out.size() < 16384) {
          newBlock();
          closeBlock();
        }
      r.size = out.size();
      r.dataBlocks = out.size() / B_;
      if (csum_) {
        uint32_t seed = inodeChecksumSeed(fsSeed_, ino, 0);
        for (size_t off = 0; off < out.size(); off += B_)
          storeLe32(&out[off + B_ - 4], dirBlockChecksum(seed, &out[off], B_));
      }
    }
  }

  // ---- allocation ----
  struct Allocator {
    const Geo& g;
    uint32_t group = 0;
    uint64_t cur;
    explicit Allocator(const Geo& geo) : g(geo), cur(geo.dataStart(0)) {}
    // `n` blocks for file blocks from `logical` on (appended after the runs before).
    void take(uint64_t n, std::vector<Run>& runs, uint64_t logical = UINT64_MAX) {
      if (logical == UINT64_MAX) logical = runs.empty() ? 0 : runs.back().logical + runs.back().count;
      while (n > 0) {
        if (cur >= g.end(group)) {
          if (++group >= g.groups) throw OutOfSpace{};
          cur = g.dataStart(group);
          continue;
        }
        uint64_t k = std::min(n, g.end(group) - cur);
        Run* last = runs.empty() ? nullptr : &runs.back();
        if (last && !last->shared && last->start + last->count == cur && last->logical + last->count == logical)
          last->count += k;
        else
          runs.push_back({logical, cur, k});
        cur += k;
        n -= k;
        logical += k;
      }
    }
    uint64_t one() {
      std::vector<Run> r;
      take(1, r);
      return r[0].start;
    }
  };

  std::vector<Extent> extentsOf(const std::vector<Run>& runs) const {
    std::vector<Extent> ex;
    for (const Run& r : runs) {
      uint64_t done = 0;
      while (done < r.count) {
        uint64_t k = std::min<uint64_t>(r.count - done, kExtentInitMaxLen);
        Extent e{};
        e.ee_block = uint32_t(r.logical + done);
        e.ee_len = uint16_t(k);
        uint64_t p = r.start + done;
        e.ee_start_lo = uint32_t(p);
        e.ee_start_hi = uint16_t(p >> 32);
        ex.push_back(e);
        done += k;
      }
    }
    return ex;
  }

  uint32_t perTreeBlock() const { return (B_ - 12) / 12; }

  // Number of tree blocks for `n` extents (0 when they fit in the inode).
  uint32_t treeBlocksFor(size_t n) const {
    uint32_t total = 0;
    uint64_t level = n;
    while (level > 4) {
      level = (level + perTreeBlock() - 1) / perTreeBlock();
      total += uint32_t(level);
    }
    return total;
  }

  // The source's inode count or ratio where the tree fits with it; else only the inodes the
  // tree needs, as a tight image made with a count (mke2fs -N) would have.
  bool tryPlan(uint64_t blocks, std::string& why) {
    leanInodes_ = false;
    if (planWith(blocks, shape_, why)) return true;
    FsShape lean = shape_;
    lean.exactInodesAtBlocks = 0;
    lean.bytesPerInode = 1e30;
    std::string leanWhy;
    leanInodes_ = planWith(blocks, lean, leanWhy);
    return leanInodes_;
  }

  bool planWith(uint64_t blocks, const FsShape& shape, std::string& why) {
    if (!makeGeo(blocks, shape, maxIno_, geo_, why)) return false;
    try {
      Allocator a(geo_);
      journalBlocks_ = !journal_ ? 0 : shape_.journalBlocks ? shape_.journalBlocks : defaultJournalBlocks(geo_.blocks);
      journalRuns_.clear();
      scratch_.clear();
      treeBlockNrs_.assign(maxIno_ + 1, {});
      if (journalBlocks_) {
        a.take(journalBlocks_, journalRuns_);
        auto& j = inodes_[kJournalIno];
        j.runs = journalRuns_;
        j.dataBlocks = journalBlocks_;
        j.size = uint64_t(journalBlocks_) * B_;
        j.treeBlocks = treeBlocksFor(extentsOf(j.runs).size());
        a.take(j.treeBlocks, scratch_);
        fillTreeNrs(kJournalIno);
      }
      for (uint32_t ino = kRootIno; ino <= maxIno_; ++ino) {
        InodeRec& r = inodes_[ino];
        if (ino == kJournalIno || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
        r.runs.clear();
        if (r.type == NodeType::File && r.special == Special::None && !r.inlined) {
          r.dataBlocks = 0;
          for (const Piece& p : r.pieces) {
            if (p.fromIno)
              shareRuns(p, r.runs);
            else
              a.take(p.count, r.runs, p.logical);
            r.dataBlocks += p.count;
          }
        } else {
          if (r.type == NodeType::Symlink) r.dataBlocks = r.inlined || r.size < kInlineDataInBlock ? 0 : 1;
          a.take(r.dataBlocks, r.runs);
        }
        r.treeBlocks = (r.type == NodeType::File || r.type == NodeType::Dir) && !r.inlined ? treeBlocksFor(extentsOf(r.runs).size()) : 0;
        scratch_.clear();
        a.take(r.treeBlocks, scratch_);
        fillTreeNrs(ino);
      }
      xattrBlockNr_.clear();
      for (size_t i = 0; i < xattrBlocks_.size(); ++i) xattrBlockNr_.push_back(a.one());
      groupUsedEnd_.assign(geo_.groups, 0);
      for (uint32_t g = 0; g < geo_.groups; ++g)
        groupUsedEnd_[g] = g < a.group ? geo_.end(g) : g == a.group ? a.cur : geo_.dataStart(g);
    } catch (OutOfSpace&) {
      why = "not enough free blocks";
      return false;
    }
    return true;
  }

  std::vector<Run> scratch_;
  void fillTreeNrs(uint32_t ino) {
    auto& v = treeBlockNrs_[ino];
    v.clear();
    for (const Run& r : scratch_)
      for (uint64_t k = 0; k < r.count; ++k) v.push_back(r.start + k);
    scratch_.clear();
  }

  uint64_t smallestSize(uint64_t failed) {
    std::string why;
    uint64_t lo = failed, hi = std::max<uint64_t>(failed * 2, 4096);
    const uint64_t cap = (descSize_ == 64 ? (1ull << 40) : 0xFFFFFFFFull);
    while (!tryPlan(hi, why)) {
      if (hi >= cap) return hi * B_;
      lo = hi;
      hi = std::min(hi * 2, cap);
    }
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (tryPlan(mid, why))
        hi = mid;
      else
        lo = mid;
    }
    return (hi * B_ + (1 << 20) - 1) / (1 << 20) * (1 << 20);
  }

  // ---- after planning: extent trees, xattr blocks, journal superblock, the region list ----
  void addMem(uint64_t start, std::vector<uint8_t> bytes) {
    memBlocks_.push_back(std::move(bytes));
    auto& m = memBlocks_.back();
    regions_.push_back({start, m.size() / B_, Kind::Mem, 0, 0, m.data()});
  }

  void buildExtentTree(uint32_t ino, InodeRec& r) {
    std::vector<Extent> ex = extentsOf(r.runs);
    r.extents = true;
    auto header = [](uint8_t* p, uint16_t entries, uint16_t max, uint16_t depth) {
      ExtentHeader h{};
      h.eh_magic = kExtentMagic;
      h.eh_entries = entries;
      h.eh_max = max;
      h.eh_depth = depth;
      std::memcpy(p, &h, sizeof h);
    };
    if (ex.size() <= 4) {
      header(r.iblock, uint16_t(ex.size()), 4, 0);
      if (!ex.empty()) std::memcpy(r.iblock + 12, ex.data(), ex.size() * 12);  // a file of holes has none
      return;
    }
    const auto& nrs = treeBlockNrs_[ino];
    uint32_t per = perTreeBlock();
    uint32_t seed = csum_ ? inodeChecksumSeed(fsSeed_, ino, 0) : 0;
    // Each level: (first logical block, block number) of its nodes.
    std::vector<std::pair<uint32_t, uint64_t>> level;
    size_t next = 0;
    uint16_t depth = 0;
    std::vector<uint8_t> entries(ex.size() * 12);
    std::memcpy(entries.data(), ex.data(), entries.size());
    std::vector<uint32_t> firstLogical;
    for (auto& e : ex) firstLogical.push_back(e.ee_block);
    size_t count = ex.size();
    while (count > 4) {
      std::vector<uint8_t> upper;
      std::vector<uint32_t> upperFirst;
      for (size_t i = 0; i < count; i += per) {
        size_t k = std::min<size_t>(per, count - i);
        std::vector<uint8_t> blk(B_, 0);
        header(blk.data(), uint16_t(k), uint16_t(per), depth);
        std::memcpy(blk.data() + 12, entries.data() + i * 12, k * 12);
        uint64_t nr = nrs.at(next++);
        if (csum_) storeLe32(blk.data() + 12 + per * 12, extentBlockChecksum(seed, blk.data()));
        addMem(nr, std::move(blk));
        ExtentIndex idx{};
        idx.ei_block = firstLogical[i];
        idx.ei_leaf_lo = uint32_t(nr);
        idx.ei_leaf_hi = uint16_t(nr >> 32);
        const uint8_t* ip = reinterpret_cast<const uint8_t*>(&idx);
        upper.insert(upper.end(), ip, ip + 12);
        upperFirst.push_back(firstLogical[i]);
      }
      entries = std::move(upper);
      firstLogical = std::move(upperFirst);
      count = firstLogical.size();
      ++depth;
    }
    header(r.iblock, uint16_t(count), 4, depth);
    std::memcpy(r.iblock + 12, entries.data(), count * 12);
  }

  std::vector<uint8_t> xattrBlockBytes(size_t id) {
    std::vector<uint8_t> blk(B_, 0);
    std::vector<uint32_t> hashes;
    packXattrs(xattrBlocks_[id], blk.data() + 32, B_ - 32, 32, &hashes);
    XattrBlockHeader h{};
    h.h_magic = kXattrMagic;
    h.h_refcount = xattrRefs_[id];
    h.h_blocks = 1;
    h.h_hash = xattrBlockHash(hashes);
    std::memcpy(blk.data(), &h, sizeof h);
    if (csum_) storeLe32(blk.data() + offsetof(XattrBlockHeader, h_checksum),
                         xattrBlockChecksum(fsSeed_, xattrBlockNr_[id], blk.data(), B_));
    return blk;
  }

  void addOwnBytes(uint32_t ino, InodeRec& r) {
    buildExtentTree(ino, r);
    size_t off = 0;
    for (const Run& run : r.runs) {
      regions_.push_back({run.start, run.count, Kind::Mem, 0, 0, r.ownBytes.data() + off});
      off += run.count * B_;
    }
  }

  void finishPlan() {
    if (!journalBlocks_) feat_.compat &= ~COMPAT_HAS_JOURNAL;  // too small for one
    for (uint32_t g = 0; g < geo_.groups; ++g)
      regions_.push_back({g == 0 ? 0 : geo_.start(g), geo_.dataStart(g) - (g == 0 ? 0 : geo_.start(g)), Kind::Group, g, 0, nullptr});
    if (journalBlocks_) {
      auto& j = inodes_[kJournalIno];
      buildExtentTree(kJournalIno, j);
      std::vector<uint8_t> sb(B_, 0);
      JournalSuperblock js{};
      js.s_header.h_magic = kJournalMagic;
      js.s_header.h_blocktype = JBD2_SUPERBLOCK_V2;
      js.s_blocksize = B_;
      js.s_maxlen = journalBlocks_;
      js.s_first = 1;
      js.s_sequence = 1;
      js.s_nr_users = 1;
      std::memcpy(js.s_uuid, uuid_, 16);
      std::memcpy(sb.data(), &js, sizeof js);
      addMem(journalRuns_[0].start, std::move(sb));
      bool first = true;
      for (const Run& r : journalRuns_) {
        uint64_t s = r.start + (first ? 1 : 0), c = r.count - (first ? 1 : 0);
        first = false;
        if (c) regions_.push_back({s, c, Kind::Zero, 0, 0, nullptr});
      }
    }
    for (uint32_t ino = kRootIno; ino <= maxIno_; ++ino) {
      InodeRec& r = inodes_[ino];
      if (ino == kJournalIno || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
      const Node& n = nodeOf(r);
      switch (r.type) {
        case NodeType::Dir:
          if (!r.inlined) addOwnBytes(ino, r);
          break;
        case NodeType::File: {
          if (r.special == Special::XattrValue) {
            addOwnBytes(ino, r);
            break;
          }
          if (r.inlined) break;
          buildExtentTree(ino, r);
          for (const Run& run : r.runs)
            if (!run.shared) regions_.push_back({run.start, run.count, Kind::File, ino, run.logical, nullptr});
          break;
        }
        case NodeType::Symlink:
          if (r.inlined) break;
          if (r.dataBlocks == 0) {
            std::memcpy(r.iblock, n.linkTarget.data(), n.linkTarget.size());
          } else {
            buildExtentTree(ino, r);
            std::vector<uint8_t> blk(B_, 0);
            std::memcpy(blk.data(), n.linkTarget.data(), n.linkTarget.size());
            addMem(r.runs[0].start, std::move(blk));
          }
          break;
        case NodeType::CharDev:
        case NodeType::BlockDev:
          if (n.devMajor < 256 && n.devMinor < 256) {
            storeLe32(r.iblock, (n.devMajor << 8) | n.devMinor);
          } else {
            storeLe32(r.iblock + 4, (n.devMinor & 0xFF) | ((n.devMajor & 0xFFF) << 8) | ((n.devMinor & ~0xFFu) << 12));
          }
          break;
        default:
          break;
      }
    }
    for (size_t i = 0; i < xattrBlocks_.size(); ++i) addMem(xattrBlockNr_[i], xattrBlockBytes(i));
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.start < b.start; });

    freeBlocks_ = 0;
    for (uint32_t g = 0; g < geo_.groups; ++g) freeBlocks_ += geo_.end(g) - groupUsedEnd_[g];
  }

  // ---- group metadata ----
  uint32_t usedInodesIn(uint32_t g) const {
    uint64_t first = uint64_t(g) * geo_.ipg;
    return uint32_t(std::min<uint64_t>(geo_.ipg, maxIno_ > first ? maxIno_ - first : 0));
  }

  std::vector<uint8_t> blockBitmap(uint32_t g) const {
    std::vector<uint8_t> bm(B_, 0);
    uint64_t used = groupUsedEnd_[g] - geo_.start(g);
    uint64_t size = geo_.end(g) - geo_.start(g);
    for (uint64_t i = 0; i < 8ull * B_; ++i)
      if (i < used || i >= size) bm[i / 8] |= uint8_t(1u << (i % 8));
    return bm;
  }

  std::vector<uint8_t> inodeBitmap(uint32_t g) const {
    std::vector<uint8_t> bm(B_, 0);
    uint32_t used = usedInodesIn(g);
    for (uint64_t i = 0; i < 8ull * B_; ++i)
      if (i < used || i >= geo_.ipg) bm[i / 8] |= uint8_t(1u << (i % 8));
    return bm;
  }

  Superblock superblock(uint32_t group) const {
    Superblock sb{};
    sb.s_inodes_count = uint32_t(geo_.inodes());
    sb.s_blocks_count_lo = uint32_t(geo_.blocks);
    sb.s_blocks_count_hi = uint32_t(geo_.blocks >> 32);
    sb.s_free_blocks_count_lo = uint32_t(freeBlocks_);
    sb.s_free_blocks_count_hi = uint32_t(freeBlocks_ >> 32);
    sb.s_free_inodes_count = uint32_t(geo_.inodes() - maxIno_);
    uint64_t reserved = geo_.blocks * std::min<uint32_t>(img().reservedBlocksPercentTimes100, 5000) / 10000;
    sb.s_r_blocks_count_lo = uint32_t(reserved);
    sb.s_r_blocks_count_hi = uint32_t(reserved >> 32);
    sb.s_first_data_block = geo_.fdb;
    sb.s_log_block_size = geo_.logB;
    sb.s_log_cluster_size = geo_.logB;
    sb.s_blocks_per_group = geo_.bpg;
    sb.s_clusters_per_group = geo_.bpg;
    sb.s_inodes_per_group = geo_.ipg;
    sb.s_wtime = uint32_t(now_);
    sb.s_wtime_hi = uint8_t(uint64_t(now_) >> 32);
    sb.s_max_mnt_count = 0xFFFF;
    sb.s_magic = kSuperMagic;
    sb.s_state = kStateValid;
    sb.s_errors = kErrorsContinue;
    sb.s_lastcheck = uint32_t(now_);
    sb.s_lastcheck_hi = uint8_t(uint64_t(now_) >> 32);
    int64_t made = !opt_.timestamp && img().present && img().createdTime ? img().createdTime : now_;
    sb.s_mkfs_time = uint32_t(made);
    sb.s_mkfs_time_hi = uint8_t(uint64_t(made) >> 32);
    sb.s_creator_os = kOsLinux;
    sb.s_rev_level = kDynamicRev;
    sb.s_first_ino = kGoodOldFirstIno;
    sb.s_inode_size = uint16_t(isz_);
    sb.s_block_group_nr = uint16_t(group);
    sb.s_feature_compat = feat_.compat;
    sb.s_feature_incompat = feat_.incompat;
    sb.s_feature_ro_compat = feat_.ro;
    std::memcpy(sb.s_uuid, uuid_, 16);
    std::string label = opt_.label ? *opt_.label : img().volumeLabel;
    std::memcpy(sb.s_volume_name, label.data(), std::min<size_t>(label.size(), 16));
    std::string mounted = !opt_.lastMounted.empty() ? opt_.lastMounted : img().lastMounted;
    std::memcpy(sb.s_last_mounted, mounted.data(), std::min<size_t>(mounted.size(), 63));
    for (int i = 0; i < 4; ++i) sb.s_hash_seed[i] = loadLe32(hashSeed_ + 4 * i);
    sb.s_def_hash_version = HASH_HALF_MD4;
    sb.s_flags = SB_FLAG_SIGNED_HASH;
    if (descSize_ == 64) sb.s_desc_size = 64;
    if (extraIsize_) {
      sb.s_min_extra_isize = uint16_t(extraIsize_);
      sb.s_want_extra_isize = uint16_t(extraIsize_);
    }
    if (feat_.incompat & INCOMPAT_FLEX_BG) {
      uint32_t flex = img().flexBgSize ? img().flexBgSize : 16;
      uint8_t log = 0;
      while ((1u << log) < flex && log < 31) ++log;
      sb.s_log_groups_per_flex = log;
    }
    if (journalBlocks_) {
      sb.s_journal_inum = kJournalIno;
      sb.s_jnl_backup_type = 1;  // EXT3_JNL_BACKUP_BLOCKS
      const InodeRec& j = inodes_[kJournalIno];
      for (int i = 0; i < 15; ++i) sb.s_jnl_blocks[i] = loadLe32(j.iblock + 4 * i);
      sb.s_jnl_blocks[15] = uint32_t(j.size >> 32);
      sb.s_jnl_blocks[16] = uint32_t(j.size);
    }
    if (csum_) {
      sb.s_checksum_type = kCrc32cChecksumType;
      if (feat_.incompat & INCOMPAT_CSUM_SEED) sb.s_checksum_seed = fsSeed_;
      sb.s_checksum = superblockChecksum(sb);
    }
    return sb;
  }

  std::vector<uint8_t> gdtBytes() const {
    std::vector<uint8_t> out(size_t(geo_.gdtBlocks) * B_, 0);
    Superblock sb = superblock(0);
    for (uint32_t g = 0; g < geo_.groups; ++g) {
      GroupDesc64 d{};
      uint64_t bb = geo_.blockBitmap(g), ib = geo_.inodeBitmap(g), it = geo_.inodeTable(g);
      uint64_t freeB = geo_.end(g) - groupUsedEnd_[g];
      uint32_t usedI = usedInodesIn(g), freeI = geo_.ipg - usedI;
      uint32_t dirs = 0;
      for (uint32_t k = 0; k < usedI; ++k) {
        uint64_t ino = uint64_t(g) * geo_.ipg + k + 1;
        if (ino <= maxIno_ && inodes_[ino].type == NodeType::Dir && (ino == kRootIno || ino >= kGoodOldFirstIno)) ++dirs;
      }
      d.bg_block_bitmap_lo = uint32_t(bb);
      d.bg_inode_bitmap_lo = uint32_t(ib);
      d.bg_inode_table_lo = uint32_t(it);
      d.bg_free_blocks_count_lo = uint16_t(freeB);
      d.bg_free_inodes_count_lo = uint16_t(freeI);
      d.bg_used_dirs_count_lo = uint16_t(dirs);
      d.bg_block_bitmap_hi = uint32_t(bb >> 32);
      d.bg_inode_bitmap_hi = uint32_t(ib >> 32);
      d.bg_inode_table_hi = uint32_t(it >> 32);
      d.bg_free_blocks_count_hi = uint16_t(freeB >> 16);
      d.bg_free_inodes_count_hi = uint16_t(freeI >> 16);
      d.bg_used_dirs_count_hi = uint16_t(dirs >> 16);
      if (csum_ || (feat_.ro & RO_COMPAT_GDT_CSUM)) {
        d.bg_flags = BG_INODE_ZEROED;
        d.bg_itable_unused_lo = uint16_t(freeI);
        d.bg_itable_unused_hi = uint16_t(freeI >> 16);
      }
      if (csum_) {
        auto bbm = blockBitmap(g), ibm = inodeBitmap(g);
        uint32_t bc = bitmapChecksum(fsSeed_, bbm.data(), geo_.bpg / 8);
        uint32_t ic = bitmapChecksum(fsSeed_, ibm.data(), geo_.ipg / 8);
        d.bg_block_bitmap_csum_lo = uint16_t(bc);
        d.bg_inode_bitmap_csum_lo = uint16_t(ic);
        if (descSize_ == 64) {
          d.bg_block_bitmap_csum_hi = uint16_t(bc >> 16);
          d.bg_inode_bitmap_csum_hi = uint16_t(ic >> 16);
        }
      }
      uint8_t* p = out.data() + size_t(g) * descSize_;
      std::memcpy(p, &d, descSize_);
      storeLe16(p + offsetof(GroupDesc32, bg_checksum), groupDescChecksum(sb, fsSeed_, g, p, descSize_));
    }
    return out;
  }

  void setTime(uint8_t* ino, size_t loOff, size_t extraOff, int64_t sec, uint32_t ns) const {
    storeLe32(ino + loOff, uint32_t(sec));
    if (extraIsize_ && extraOff + 4 <= kGoodOldInodeSize + extraIsize_) storeLe32(ino + extraOff, encodeTimeExtra(sec, ns));
  }

  void buildInode(uint32_t ino, uint8_t* out) const {
    const InodeRec& r = inodes_[ino];
    if (ino != kRootIno && ino != kJournalIno && ino < kGoodOldFirstIno) return;
    if (ino == kJournalIno && !journalBlocks_) return;
    Inode in{};
    uint32_t perm, uid = 0, gid = 0, flags = 0;
    int64_t at = now_, mt = now_, ct = now_, crt = now_;
    uint32_t atn = 0, mtn = 0, ctn = 0, crtn = 0;
    if (r.special == Special::Journal) {
      perm = 0600;
    } else if (r.special == Special::XattrValue) {
      // The value's hash in atime; its reference count split over ctime (high) and the version (low).
      const Node& owner = tree_.nodes[r.node];
      perm = 0600, uid = owner.uid, gid = owner.gid, flags = INODE_EA_INODE;
      at = r.valueHash, ct = 0;
      in.i_version_lo = 1;
    } else {
      const Node& n = nodeOf(r);
      perm = n.perm, uid = n.uid, gid = n.gid, flags = n.flags & kUserKeptInodeFlags;
      at = n.atime, mt = n.mtime, ct = n.ctime, crt = n.crtime;
      atn = n.atimeNs, mtn = n.mtimeNs, ctn = n.ctimeNs, crtn = n.crtimeNs;
    }
    uint16_t typeBits = 0;
    switch (r.type) {
      case NodeType::File: typeBits = S_IFREG_; break;
      case NodeType::Dir: typeBits = S_IFDIR_; break;
      case NodeType::Symlink: typeBits = S_IFLNK_; break;
      case NodeType::CharDev: typeBits = S_IFCHR_; break;
      case NodeType::BlockDev: typeBits = S_IFBLK_; break;
      case NodeType::Fifo: typeBits = S_IFIFO_; break;
      case NodeType::Socket: typeBits = S_IFSOCK_; break;
    }
    in.i_mode = uint16_t(typeBits | (perm & kPermMask));
    in.i_uid = uint16_t(uid);
    in.i_uid_high = uint16_t(uid >> 16);
    in.i_gid = uint16_t(gid);
    in.i_gid_high = uint16_t(gid >> 16);
    in.i_size_lo = uint32_t(r.size);
    in.i_size_high = uint32_t(r.size >> 32);
    in.i_links_count = uint16_t(r.links);
    uint64_t blocks = r.dataBlocks + r.treeBlocks + (r.xattrBlockId >= 0 ? 1 + valueInodeBlocks_[size_t(r.xattrBlockId)] : 0);
    uint64_t sectors = blocks * (B_ / 512);
    in.i_blocks_lo = uint32_t(sectors);
    in.i_blocks_high = uint16_t(sectors >> 32);
    if (r.extents) flags |= INODE_EXTENTS;
    if (r.inlined) flags |= INODE_INLINE_DATA;
    in.i_flags = flags;
    std::memcpy(in.i_block, r.iblock, 60);
    if (r.xattrBlockId >= 0) {
      uint64_t xb = xattrBlockNr_[size_t(r.xattrBlockId)];
      in.i_file_acl_lo = uint32_t(xb);
      in.i_file_acl_high = uint16_t(xb >> 32);
    }
    if (extraIsize_) in.i_extra_isize = uint16_t(extraIsize_);
    std::memset(out, 0, isz_);
    std::memcpy(out, &in, std::min<size_t>(isz_, sizeof in));
    if (!extraIsize_) std::memset(out + kGoodOldInodeSize, 0, isz_ - kGoodOldInodeSize);
    setTime(out, offsetof(Inode, i_atime), offsetof(Inode, i_atime_extra), at, atn);
    setTime(out, offsetof(Inode, i_mtime), offsetof(Inode, i_mtime_extra), mt, mtn);
    setTime(out, offsetof(Inode, i_ctime), offsetof(Inode, i_ctime_extra), ct, ctn);
    if (extraIsize_ >= 24) setTime(out, offsetof(Inode, i_crtime), offsetof(Inode, i_crtime_extra), crt, crtn);
    if (!r.inlineXattrs.empty()) {
      uint32_t base = kGoodOldInodeSize + extraIsize_;
      storeLe32(out + base, kXattrMagic);
      packXattrs(r.inlineXattrs, out + base + 4, isz_ - base - 4, 0, nullptr);
    }
    if (csum_) storeInodeChecksum(out, isz_, inodeChecksum(fsSeed_, ino, out, isz_));
  }

  // ---- emission ----
  void emitGroup(BlockImageWriter& w, uint32_t g) {
    uint64_t s = geo_.start(g);
    if (geo_.hasSuper(g)) {
      std::vector<uint8_t> blk(B_, 0);
      Superblock sb = superblock(g);
      if (g == 0 && B_ > 1024) {
        std::memcpy(blk.data() + kSuperblockOffset, &sb, sizeof sb);
        w.write(0, blk.data(), 1);
      } else {
        std::memcpy(blk.data(), &sb, sizeof sb);
        w.write(s, blk.data(), 1);
      }
      if (gdt_.empty()) gdt_ = gdtBytes();
      w.write(s + 1, gdt_.data(), geo_.gdtBlocks);
    }
    auto bb = blockBitmap(g);
    w.write(geo_.blockBitmap(g), bb.data(), 1);
    auto ib = inodeBitmap(g);
    w.write(geo_.inodeBitmap(g), ib.data(), 1);
    uint32_t used = usedInodesIn(g);
    uint64_t usedBlocks = (uint64_t(used) * isz_ + B_ - 1) / B_;
    uint64_t t = geo_.inodeTable(g);
    const uint64_t chunk = std::max<uint64_t>(1, (1u << 20) / B_);
    std::vector<uint8_t> buf;
    for (uint64_t b = 0; b < usedBlocks; b += chunk) {
      uint64_t k = std::min(chunk, usedBlocks - b);
      buf.assign(k * B_, 0);
      uint32_t per = B_ / isz_;
      for (uint64_t i = 0; i < k * per; ++i) {
        uint64_t ino = uint64_t(g) * geo_.ipg + (b * per) + i + 1;
        if (ino > maxIno_) break;
        buildInode(uint32_t(ino), buf.data() + i * isz_);
      }
      w.write(t + b, buf.data(), k);
    }
    if (usedBlocks < geo_.itb) w.fill(t + usedBlocks, 0, geo_.itb - usedBlocks);
  }

  void emitFile(BlockImageWriter& w, const Region& r) {
    const InodeRec& rec = inodes_[r.a];
    std::string path = tree_.hostPath(rec.node);
    if (fileFd_ < 0 || fileIno_ != r.a) {
      closeFile();
      fileFd_ = tree_.openFile(rec.node, rec.size).release();
      posix_fadvise(fileFd_, 0, 0, POSIX_FADV_SEQUENTIAL);
      fileIno_ = r.a;
    }
    const uint64_t chunkBlocks = std::max<uint64_t>(1, (8u << 20) / B_);
    if (ioBuf_.size() < chunkBlocks * B_) ioBuf_.resize(chunkBlocks * B_);
    for (uint64_t done = 0; done < r.count;) {
      uint64_t k = std::min(chunkBlocks, r.count - done);
      readBlocks(fileFd_, path, rec.size, r.b + done, k, ioBuf_.data());
      tree_.checkSize(fileFd_, rec.node, rec.size);
      w.write(r.start + done, ioBuf_.data(), k);
      done += k;
      report(r.start + done);
    }
  }

  // `count` blocks of a file from block `logical`, the part past its end as zeros.
  void readBlocks(int fd, const std::string& path, uint64_t size, uint64_t logical, uint64_t count, uint8_t* out) const {
    uint64_t off = logical * B_;
    uint64_t want = off >= size ? 0 : std::min<uint64_t>(count * B_, size - off);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, out + got, want - got, off_t(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(path, "read error: " + sysError());
      if (n == 0) fail(path, "the file became shorter while it was packed");
      got += size_t(n);
    }
    std::memset(out + want, 0, count * B_ - want);
  }

  void closeFile() {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
  }

  void report(uint64_t block) {
    if (progress_) progress_(block, geo_.blocks);
  }

  void emit(BlockImageWriter& w, const Progress& progress) {
    progress_ = progress;
    struct Closer {
      Builder* b;
      ~Closer() { b->closeFile(); }
    } closer{this};
    for (const Region& r : regions_) {
      switch (r.kind) {
        case Kind::Group: emitGroup(w, r.a); break;
        case Kind::Mem: w.write(r.start, r.data, r.count); break;
        case Kind::Zero: w.fill(r.start, 0, r.count); break;
        case Kind::File: emitFile(w, r); break;
      }
      report(r.start + r.count);
    }
  }

  std::vector<uint8_t> gdt_;
  std::vector<uint8_t> ioBuf_;
  int fileFd_ = -1;
  uint32_t fileIno_ = 0;
  Progress progress_;
};

}  // namespace

WriteSummary writeExt4(const SourceTree& tree, const WriteOptions& options, const WriterFactory& makeWriter,
                       const Progress& progress) {
  Builder b(tree, options);
  return b.run(makeWriter, progress);
}

}  // namespace brelvane::ext4
