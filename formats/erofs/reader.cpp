/*
 * Opens an EROFS image and gives bounded access to its inodes and blocks. The constructor
 * validates the superblock and fills sb_, which the later calls depend on: inode() finds its slot
 * from the metadata address there, and checkBlocks() takes the block count from it. Inode bytes go
 * through read(), which compares the range with the source's size first. Damage and undecodable
 * features end in fault(), while a superblock checksum mismatch is just passed to warn.
 */
#include "formats/erofs/reader.h"

#include <cstring>

#include "formats/io/crc32c.h"
#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

// One row of the table behind both name lists; compat tells which of the two feature words the bit
// belongs to.
struct Feature {
  bool compat;
  uint32_t bit;
  const char* name;
  bool decoded;  // this reader handles it (compatible features never stop reading)
};

// Bits shared by two names (0x2, 0x8, 0x20) name both.
const Feature kFeatures[] = {
    {true, COMPAT_SB_CHKSUM, "sb_csum", true},
    {true, COMPAT_MTIME, "mtime", true},
    {true, COMPAT_XATTR_FILTER, "xattr_filter", true},
    {true, 0x8, "shared_ea_in_metabox", true},
    {true, 0x10, "plain_xattr_pfx", true},
    {false, INCOMPAT_ZERO_PADDING, "0padding", true},
    {false, INCOMPAT_BIG_PCLUSTER, "compr_cfgs/big_pcluster", true},
    {false, INCOMPAT_CHUNKED_FILE, "chunked_file", true},
    {false, INCOMPAT_DEVICE_TABLE, "device_table/compr_head2", true},
    {false, INCOMPAT_ZTAILPACKING, "ztailpacking", true},
    {false, INCOMPAT_FRAGMENTS, "fragments/dedupe", false},
    {false, INCOMPAT_XATTR_PREFIXES, "xattr_prefixes", false},
    {false, 0x80, "48bit", false},
    {false, 0x100, "metabox", false},
};

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Names the incompatible bits that this reader does not decode (empty when none).
std::string undecoded(uint32_t word) {
  std::string out;
  for (const Feature& f : kFeatures) {
    if (f.compat || !(word & f.bit)) continue;
    // Known bits are cleared as they are met, so what is left after the loop is unknown to the
    // table and gets reported as a number.
    word &= ~f.bit;
    if (!f.decoded) out += (out.empty() ? "" : ", ") + std::string(f.name);
  }
  if (word) out += (out.empty() ? "" : ", ") + std::string("unknown incompatible feature bits ") + hex(word);
  return out;
}

}  // namespace

std::string featureNames(uint32_t compat, uint32_t incompat) {
  std::string out;
  for (const Feature& f : kFeatures) {
    // The words are by-value parameters, so clearing bits through the reference leaves the
    // caller's untouched. For compat 0x3 and incompat 0x80000001 the result is "sb_csum mtime
    // 0padding incompat:0x80000000".
    uint32_t& word = f.compat ? compat : incompat;
    if (!(word & f.bit)) continue;
    word &= ~f.bit;
    out += (out.empty() ? "" : " ") + std::string(f.name);
  }
  if (compat) out += (out.empty() ? "" : " ") + std::string("compat:") + hex(compat);
  if (incompat) out += (out.empty() ? "" : " ") + std::string("incompat:") + hex(incompat);
  return out.empty() ? "(none)" : out;
}

bool isErofs(const ByteSource& src) {
  le32 m;
  if (src.size() < kSuperOffset + kSuperSize) return false;
  src.read(kSuperOffset, &m, sizeof m);
  return m == kMagic;
}

Reader::Reader(std::unique_ptr<ByteSource> src, Report warn) : src_(std::move(src)) {
  if (src_->size() < kSuperOffset + kSuperSize) fault("too small for an EROFS image");
  RawSuper s;
  src_->read(kSuperOffset, &s, sizeof s);
  if (s.magic != kMagic) fault("not an EROFS image (no magic at byte 1024)");
  sb_.blkszbits = s.blkszbits;
  if (sb_.blkszbits < 9 || sb_.blkszbits > 16)
    fault("unsupported block size 2^" + std::to_string(sb_.blkszbits) + " (512 to 65536 bytes are read)");
  sb_.blockSize = 1u << sb_.blkszbits;
  sb_.compat = s.compat;
  sb_.incompat = s.incompat;
  // Compatible bits, known or not, leave the image readable as this reader reads it.
  const std::string missing = undecoded(sb_.incompat);
  if (!missing.empty()) fault("uses features this reader cannot decode: " + missing);

  const uint16_t extra = s.extraDevices;
  if (extra)
    fault("keeps data on " + std::to_string(extra) + " further devices (blobs), which are not given");
  if (s.dirblkbits) fault("uses directory blocks larger than its blocks, which this reader cannot decode");
  if (s.extslots > 16) fault("superblock extension of " + std::to_string(s.extslots) + " slots is too large");

  sb_.rootNid = s.rootNid;
  sb_.inodes = s.inos;
  sb_.buildTime = s.buildTime;
  sb_.buildNsec = s.buildNsec;
  sb_.blocks = s.blocks;
  sb_.metaBlkaddr = s.metaBlkaddr;
  sb_.xattrBlkaddr = s.xattrBlkaddr;
  std::memcpy(sb_.uuid.data(), s.uuid, sizeof s.uuid);
  sb_.volumeName.assign(reinterpret_cast<const char*>(s.volumeName),
                        strnlen(reinterpret_cast<const char*>(s.volumeName), sizeof s.volumeName));
  // Without this bit the same field holds the LZ4 window, so its bits must not be read as
  // algorithms.
  if (sb_.incompat & INCOMPAT_BIG_PCLUSTER) {  // compression configurations present
    sb_.comprAlgs = s.comprAlgs;
    if (sb_.comprAlgs & (1u << ALG_LZMA))
      fault("uses MicroLZMA compression, which this reader cannot decode");
    if (sb_.comprAlgs & (1u << ALG_DEFLATE))
      fault("uses DEFLATE compression, which this reader cannot decode");
    if (sb_.comprAlgs & ~1u) fault("uses unknown compression algorithms " + hex(sb_.comprAlgs & ~1u));
  }
  if (sb_.blocks == 0) fault("superblock says the image has no blocks");
  if (sb_.metaBlkaddr >= sb_.blocks) fault("metadata area starts past the image's last block");

  // The checksum covers byte 1024 to the end of the first block, 3072 bytes for 4096-byte blocks.
  // Blocks of 512 or 1024 bytes leave no such range, and for 512 the subtraction below would wrap.
  if (sb_.compat & COMPAT_SB_CHKSUM && sb_.blockSize > kSuperOffset) {
    std::vector<uint8_t> blk(sb_.blockSize - kSuperOffset);
    if (src_->size() >= sb_.blockSize) {
      src_->read(kSuperOffset, blk.data(), blk.size());
      std::memset(blk.data() + offsetof(RawSuper, checksum), 0, sizeof s.checksum);
      if (crc32c(~0u, blk.data(), blk.size()) != s.checksum)
        warn(name() + ": superblock checksum does not match");
    }
  }
}

// Callers count on this not returning: their checks carry on without a return after it.
void Reader::fault(const std::string& what) const { fail(src_->name(), what); }

void Reader::read(uint64_t offset, void* buf, size_t len, const std::string& what) const {
  uint64_t end;
  // The overflow test comes first because a wrapped end would look small enough to pass.
  if (addOverflows(offset, len, end) || end > src_->size())
    fault(what + " lies past the end of the image (offset " + std::to_string(offset) + ", " +
          std::to_string(len) + " bytes)");
  src_->read(offset, buf, len);
}

void Reader::checkBlocks(uint64_t blk, uint64_t count, const std::string& what) const {
  uint64_t end;
  // Here end is one past the last block, so with 100 blocks, 2 from block 98 pass and 3 do not.
  // The source may be shorter than the superblock claims, hence the second limit.
  if (addOverflows(blk, count, end) || end > sb_.blocks || blockOffset(end) > src_->size())
    fault(what + " lies outside the image (block " + std::to_string(blk) + ", " + std::to_string(count) +
          " blocks)");
}

Inode Reader::inode(uint64_t nid) const {
  const std::string what = "inode " + std::to_string(nid);
  Inode in;
  in.nid = nid;
  uint64_t rel;
  // Node numbers count 32-byte slots from the metadata area: with it at block 1 of 4096 bytes, nid
  // 36 lies at 4096 + 1152 = 5248.
  if (mulOverflows(nid, kSlotSize, rel) || addOverflows(blockOffset(sb_.metaBlkaddr), rel, in.offset))
    fault(what + " lies past the end of the image");
  // Both forms in one read where the image holds 64 bytes there; a compact inode near the
  // end is read alone.
  uint8_t raw[kExtendedSize];
  const bool whole = in.offset < src_->size() && src_->size() - in.offset >= kExtendedSize;
  read(in.offset, raw, whole ? kExtendedSize : kCompactSize, what);
  // Format, attribute count and mode sit at the same offsets in both inode forms, so the compact
  // view can read them before the form is known.
  const InodeCompact c = loadAs<InodeCompact>(raw);
  const uint16_t format = c.format;
  in.extended = format & 1;
  // A format of 5 is an extended inode with layout 2, FLAT_INLINE.
  in.layout = (format >> 1) & 7;
  if (format >> 4) fault(what + " has unknown format bits " + hex(format));
  if (in.layout > CHUNK_BASED) fault(what + " has unknown data layout " + std::to_string(in.layout));
  const uint16_t icount = c.xattrIcount;
  // The count takes the 12-byte header as its first unit and 4 bytes for each further one: 3 gives
  // 12 + 8 = 20 bytes, and 0 means no header at all.
  in.xattrSize = icount ? kXattrHeaderSize + (uint32_t(icount) - 1) * 4 : 0;
  in.mode = c.mode;
  if (in.extended) {
    if (!whole) read(in.offset, raw, kExtendedSize, what);  // names the fault
    const InodeExtended e = loadAs<InodeExtended>(raw);
    in.size = e.size;
    in.u = e.u;
    in.uid = e.uid;
    in.gid = e.gid;
    in.mtime = int64_t(e.mtime.get());
    in.mtimeNsec = e.mtimeNsec;
    in.nlink = e.nlink;
  } else {
    in.nlink = c.nlink;
    in.size = c.size;
    in.mtime = int64_t(sb_.buildTime + c.mtime);  // compact inodes: build time plus an offset
    in.mtimeNsec = sb_.buildNsec;
    in.u = c.u;
    in.uid = c.uid;
    in.gid = c.gid;
  }
  if (in.mtimeNsec >= 1000000000u)
    fault(what + " has a time of " + std::to_string(in.mtimeNsec) + " nanoseconds");
  uint64_t end;
  // The end covers the inode and its attributes but not the data that may follow, which the flat
  // and chunked walkers in data.cpp bound themselves.
  if (addOverflows(in.offset, uint64_t(in.extended ? kExtendedSize : kCompactSize) + in.xattrSize, end) ||
      end > src_->size())
    fault(what + " and its attributes lie past the end of the image");
  return in;
}

}  // namespace brelvane::erofs
