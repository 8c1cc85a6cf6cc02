/*
 * Collects an inode's extended attributes from two places, the space after the inode's own fields
 * and the separate attribute block, with one parser for both. The raw entries then go two ways:
 * readXattrs turns them into full names and user-form values, and inlineDataTail picks out the
 * internal entry that continues inline data. Structural damage goes to fs.fault, while a wrong
 * block checksum or an unknown name index gives just a warning and reading goes on.
 */
#include "formats/ext4/read_xattr.h"

#include <cstring>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/layout_xattr.h"
#include "formats/ext4/read_map.h"

namespace brelvane::ext4 {

namespace {

// Checked before a value is read or copied; exactly 65536 bytes still passes.
constexpr uint32_t kMaxValue = 65536;

// An attribute as stored: `name` lacks the prefix that `index` stands for, and an ACL value is
// still in its disk form.
struct RawAttr {
  uint8_t index;
  std::string name;
  std::string value;
};

// Parses entries in [begin, end); values are at valueBase + e_value_offs, inside [valueBase, end).
void parseEntries(const Reader& fs, const uint8_t* begin, const uint8_t* end, const uint8_t* valueBase,
                  const std::string& where, std::vector<RawAttr>& out) {
  const uint8_t* p = begin;
  while (true) {
    // The list has no count and ends at four zero bytes. Each round therefore checks for four
    // bytes, then a whole fixed entry, then the entry with its name, before it reads that part.
    if (end - p < 4) fs.fault(where + ": attribute list runs past its end");
    if (loadLe32(p) == 0) return;
    if (size_t(end - p) < sizeof(XattrEntry)) fs.fault(where + ": attribute entry runs past its end");
    const auto* e = reinterpret_cast<const XattrEntry*>(p);
    size_t entryLen = xattrEntryLen(e->e_name_len);
    if (size_t(end - p) < entryLen) fs.fault(where + ": attribute name runs past its end");
    RawAttr a;
    a.index = e->e_name_index;
    a.name.assign(reinterpret_cast<const char*>(p + sizeof(XattrEntry)), e->e_name_len);
    uint32_t size = e->e_value_size;
    if (size > kMaxValue)
      fs.fault(where + ": attribute value of " + std::to_string(size) + " bytes is too large");
    if (e->e_value_inum.get() != 0) {
      if (!(fs.geo().incompat & INCOMPAT_EA_INODE))
        fs.fault(where + ": attribute value in an inode without the ea_inode feature");
      InodeInfo vi = fs.inode(e->e_value_inum);
      // The sizes must agree, so the limit checked above also holds for the inode's content.
      if (!(vi.flags & INODE_EA_INODE) || !vi.isReg() || vi.size != size)
        fs.fault(where + ": attribute value inode " + std::to_string(e->e_value_inum.get()) + " is invalid");
      std::vector<uint8_t> v = readContent(fs, vi, kMaxValue);
      a.value.assign(v.begin(), v.end());
    } else if (size > 0) {
      // An empty value does not get here, so its offset is not examined.
      uint32_t off = e->e_value_offs;
      // The size is compared with what remains after the offset, so no sum can wrap. In a
      // 4096-byte area, offset 4090 with size 10 fails because 6 bytes remain.
      if (off > size_t(end - valueBase) || size > size_t(end - valueBase) - off)
        fs.fault(where + ": attribute value lies outside its area (offset " + std::to_string(off) + ")");
      a.value.assign(reinterpret_cast<const char*>(valueBase + off), size);
    }
    out.push_back(std::move(a));
    p += entryLen;
  }
}

std::vector<RawAttr> rawAttrs(const Reader& fs, const InodeInfo& inode) {
  std::vector<RawAttr> out;
  const std::string where = "inode " + std::to_string(inode.ino);
  const uint32_t isize = fs.geo().inodeSize;
  uint32_t start = kGoodOldInodeSize + inode.extraIsize;
  // The size tests come first so that the magic is loaded from inside the inode. Without the magic
  // there are simply no attributes here, which is not an error.
  if (isize > kGoodOldInodeSize && start + 4 <= isize && loadLe32(inode.raw.data() + start) == kXattrMagic) {
    // Offsets here count from the first entry, just past the magic; in the attribute block they
    // count from the start of the block, header included.
    const uint8_t* first = inode.raw.data() + start + 4;
    parseEntries(fs, first, inode.raw.data() + isize, first, where + " in-inode attributes", out);
  }
  if (inode.fileAcl) {
    const uint32_t bs = fs.geo().blockSize;
    std::vector<uint8_t> block(bs);
    fs.readBlocks(inode.fileAcl, 1, block.data(), where + ": attribute block");
    const auto* h = reinterpret_cast<const XattrBlockHeader*>(block.data());
    if (h->h_magic.get() != kXattrMagic || h->h_blocks.get() != 1)
      fs.fault(where + ": attribute block " + std::to_string(inode.fileAcl) + " has a bad header");
    if (fs.verifying() &&
        xattrBlockChecksum(fs.csumSeed(), inode.fileAcl, block.data(), bs) != h->h_checksum.get())
      fs.warn(fs.name() + ": " + where + ": attribute block " + std::to_string(inode.fileAcl) +
              " checksum does not match");
    parseEntries(fs, block.data() + sizeof(XattrBlockHeader), block.data() + bs, block.data(),
                 where + " attribute block", out);
  }
  return out;
}

}  // namespace

Xattrs readXattrs(const Reader& fs, const InodeInfo& inode) {
  Xattrs out;
  for (RawAttr& a : rawAttrs(fs, inode)) {
    if (a.index == XATTR_INDEX_SYSTEM && a.name == "data") continue;
    const char* prefix = xattrPrefix(a.index);
    // An empty prefix marks an index without a known name; that attribute is dropped and the rest
    // are kept.
    if (!*prefix) {
      fs.warn(fs.name() + ": inode " + std::to_string(inode.ino) + ": attribute with unknown name index " +
              std::to_string(a.index) + " skipped");
      continue;
    }
    std::string value = std::move(a.value);
    if (a.index == XATTR_INDEX_POSIX_ACL_ACCESS || a.index == XATTR_INDEX_POSIX_ACL_DEFAULT) {
      std::string user;
      if (!aclDiskToXattr(value, user))
        fs.fault("inode " + std::to_string(inode.ino) + ": POSIX ACL attribute is malformed");
      value = std::move(user);
    }
    // The 255-byte limit applies with the prefix included: "security." (9 bytes) plus a stored
    // name of 247 bytes makes 256 and is refused.
    std::string name = prefix + a.name;
    // Neither the kernel nor the packer accepts such a name: the entry is damaged.
    if (name.find('\0') != std::string::npos || name.size() > 255)
      fs.fault("inode " + std::to_string(inode.ino) + ": attribute name " +
               (name.size() > 255 ? "longer than 255 bytes" : "with a NUL byte"));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string inlineDataTail(const Reader& fs, const InodeInfo& inode) {
  // This parses the full list again, so damage in another attribute also stops the reading of
  // inline data.
  for (RawAttr& a : rawAttrs(fs, inode))
    if (a.index == XATTR_INDEX_SYSTEM && a.name == "data") return std::move(a.value);
  return {};
}

}  // namespace brelvane::ext4
