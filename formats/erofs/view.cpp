/*
 * Presents an EROFS image to the extractor as a tree of nodes. node() decodes an inode and keeps
 * it in the node's detail; listing, attributes, link targets and file content all start from that
 * kept inode, so they need a node made by this view. Reads of folders, links and files carry a
 * claim callback that charges repeated reads of the same blocks to one budget shared by the whole
 * view. Compressed files try the decoder ahead first and are decoded in place when it has nothing
 * for them.
 */
#include "formats/erofs/view.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "formats/erofs/data.h"
#include "formats/erofs/dir.h"
#include "formats/erofs/xattr.h"
#include "formats/erofs/zdata.h"
#include "formats/io/cores.h"

namespace brelvane::erofs {

namespace {

// The cast is unchecked: it holds because node() puts an Inode there.
const Inode& info(const fstree::Node& n) { return *static_cast<const Inode*>(n.detail.get()); }

constexpr uint64_t kMaxLinkTarget = 4095;
constexpr uint64_t kCopiesPerImageSize = 4;

// The bytes the image really holds: what its superblock claims, as far as the file goes.
uint64_t heldBytes(const Reader& fs) {
  // Taking the smaller value keeps an inflated block count from raising the copy budget.
  return std::min<uint64_t>(fs.sb().blocks << fs.sb().blkszbits, fs.source().size());
}

}  // namespace

// The budget is fixed here: 100 MiB held allow 400 MiB of repeated copies. FS is kept by reference
// and must outlive the view.
View::View(const Reader& fs, fstree::Report warn)
    : fs_(fs), warn_(std::move(warn)), claims_(heldBytes(fs) * kCopiesPerImageSize) {}

// The callback keeps a pointer to this view and its own copy of NID, so it may be used as long as
// the view exists.
ClaimBlocks View::claimFor(uint64_t nid) const {
  return [this, nid](uint64_t first, uint64_t blocks, uint64_t bytes) {
    const fstree::Claims::Repeat r = claims_.claim(nid, first, blocks);
    if (r.units == 0) return;
    // A repeat costs its share of the bytes it gives (decoded bytes for a compressed cluster).
    if (!claims_.spend(copyCost(r, blocks, bytes)))
      fs_.fault("inode " + std::to_string(nid) + ": block " + std::to_string(r.first) +
                ", read before for inode " + std::to_string(r.otherId) +
                ", would take copies of shared data past " + std::to_string(kCopiesPerImageSize) +
                " times the image's size; the image is damaged");
  };
}

fsmeta::ErofsParams View::erofsParams() const {
  const Super& sb = fs_.sb();
  fsmeta::ErofsParams p;
  p.present = true;
  p.blockSize = sb.blockSize;
  const bool compressed = sb.incompat & (INCOMPAT_ZERO_PADDING | INCOMPAT_BIG_PCLUSTER);
  p.compression = compressed ? "lz4" : "none";
  p.pclusterBytes = sb.blockSize;
  if (sb.incompat & INCOMPAT_BIG_PCLUSTER) {
    // The LZ4 record after the superblock (and its extension slots) holds the cluster limit.
    RawSuper raw;
    fs_.read(kSuperOffset, &raw, sizeof raw, "superblock");
    uint8_t rec[6];
    fs_.read(kSuperOffset + kSuperSize + uint64_t(raw.extslots) * 16, rec, sizeof rec,
             "compression settings");
    // Bytes 4 and 5 hold the limit in blocks, so 16 with 4096-byte blocks gives 65536 bytes. Zero
    // keeps the one-block default set above.
    const uint32_t blocks = loadLe16(rec + 4);
    if (blocks) p.pclusterBytes = blocks * sb.blockSize;
  }
  p.tailPacking = sb.incompat & INCOMPAT_ZTAILPACKING;
  p.uuid = sb.uuid;
  p.buildTime = int64_t(sb.buildTime);
  p.buildNs = sb.buildNsec;
  p.volumeLabel = sb.volumeName;
  return p;
}

fstree::Node View::node(uint64_t id) const {
  auto in = std::make_shared<Inode>(fs_.inode(id));
  fstree::Node n;
  n.id = id;
  n.mode = in->mode;
  n.uid = in->uid, n.gid = in->gid, n.links = in->nlink;
  n.size = in->size;
  // EROFS keeps one time per inode.
  n.atime = n.mtime = n.ctime = in->mtime;
  n.atimeNs = n.mtimeNs = n.ctimeNs = in->mtimeNsec;
  uint32_t type = in->mode & S_IFMT;
  if (type == S_IFCHR || type == S_IFBLK) {
    // The major sits in bits 8 to 19; the minor is split between bits 0 to 7 and 20 to 31. For
    // example 0x100803 gives major 8 and minor 0x103, which is 259.
    n.devMajor = (in->u & 0xFFF00) >> 8;
    n.devMinor = (in->u & 0xFF) | ((in->u >> 12) & 0xFFF00);
  }
  if ((type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) && in->size)
    fs_.fault("inode " + std::to_string(id) + " is a special file with " + std::to_string(in->size) +
              " bytes of data");
  // Moved last, because the checks above still read the inode through this pointer.
  n.detail = std::move(in);
  return n;
}

std::vector<fstree::DirItem> View::list(const fstree::Node& dir, const fstree::Report& error) const {
  return listDir(fs_, info(dir), claimFor(dir.id), error);
}

fstree::Xattrs View::xattrs(const fstree::Node& n) const { return readXattrs(fs_, info(n)); }

std::string View::symlinkTarget(const fstree::Node& n) const {
  std::vector<uint8_t> t = readContent(fs_, info(n), kMaxLinkTarget, claimFor(n.id));
  std::string s(t.begin(), t.end());
  if (s.empty() || s.find('\0') != std::string::npos)
    fs_.fault("symlink inode " + std::to_string(n.id) + " has an empty target or one with a NUL byte");
  return s;
}

bool View::plainData(const fstree::Node& file) const {
  const uint32_t layout = info(file).layout;
  return layout == FLAT_PLAIN || layout == FLAT_INLINE || layout == CHUNK_BASED;
}

// Null means that the caller must decode for itself: the file is not compressed, is empty or too
// large, or no decoder could be started.
Lookahead* View::aheadFor(const Inode& in) const {
  if ((in.layout != COMPRESSED_FULL && in.layout != COMPRESSED_COMPACT) || in.size == 0 ||
      in.size > Lookahead::kMaxFile)
    return nullptr;
  // Marked before the attempt, so that a failed start is not repeated for each further file.
  if (!aheadTried_) {
    aheadTried_ = true;
    // A decoding worker for each further core; the planner mostly waits for room.
    try {
      if (const unsigned cores = usableCores(); cores > 1)
        ahead_ = std::make_unique<Lookahead>(fs_, heldBytes(fs_) * kCopiesPerImageSize, cores - 1);
    } catch (const std::system_error&) {
      // No threads to be had: everything is decoded in place.
    } catch (const std::bad_alloc&) {
    }
  }
  return ahead_.get();
}

std::shared_ptr<const void> View::heldPieces(const fstree::Node& file,
                                             const std::function<void(const fstree::Piece&)>& emit) const {
  const Inode& in = info(file);
  Lookahead* ahead = aheadFor(in);
  if (!ahead) return nullptr;
  // The claim callback goes along, so pieces decoded ahead can be charged like those decoded here.
  if (std::shared_ptr<const void> held = ahead->replay(in, claimFor(file.id), emit)) return held;
  // Not decoded ahead: decoded here, into memory that the writer keeps.
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[in.size]);
  decodeCompressed(fs_, in, claimFor(file.id), emit, bytes.get());
  return bytes;
}

void View::forEachPiece(const fstree::Node& file,
                        const std::function<void(const fstree::Piece&)>& emit) const {
  const Inode& in = info(file);
  // A false replay falls through to decoding in place, which also serves uncompressed files.
  if (Lookahead* ahead = aheadFor(in); ahead && ahead->replay(in, claimFor(file.id), emit)) return;
  erofs::forEachPiece(fs_, in, claimFor(file.id), emit);
}

}  // namespace brelvane::erofs
