/*
 * Turns an inode's attribute area into a list of full names and values. The area holds a header, a
 * table of shared entry ids and then inline entries back to back; the ids are followed first, then
 * the inline entries are walked to the end of the area. Both kinds pass through entry(), which
 * checks the lengths against the bytes at hand before it reads name or value. Damage goes to
 * fs.fault, and the code after it relies on that call not returning.
 */
#include "formats/erofs/xattr.h"

namespace brelvane::erofs {

namespace {

// The two ACL indexes stand for whole names, so they have no trailing dot. entry() rejects an
// index that gives null.
const char* prefix(uint8_t index) {
  switch (index) {
    case 1:
      return "user.";
    case 2:
      return "system.posix_acl_access";
    case 3:
      return "system.posix_acl_default";
    case 4:
      return "trusted.";
    case 5:
      return "lustre.";
    case 6:
      return "security.";
    default:
      return nullptr;
  }
}

// Decodes the entry at P (AVAIL bytes available); returns its padded size.
size_t entry(const Reader& fs, const std::string& what, const uint8_t* p, size_t avail, Xattrs& out) {
  if (avail < kXattrEntrySize) fs.fault(what + " has a truncated attribute entry");
  const XattrEntry e = loadAs<XattrEntry>(p);
  const uint8_t nameLen = e.nameLen, index = e.nameIndex;
  const uint16_t valueSize = e.valueSize;
  size_t size = kXattrEntrySize + nameLen + valueSize;
  if (size > avail) fs.fault(what + " has an attribute entry running past its area");
  const char* pre = prefix(index);
  if (!pre) fs.fault(what + " has an attribute with unknown name index " + std::to_string(index));
  std::string name = pre;
  name.append(reinterpret_cast<const char*>(p + kXattrEntrySize), nameLen);
  if (name.find('\0') != std::string::npos) fs.fault(what + " has an attribute name with a NUL byte");
  // An ACL index must come with an empty name, the other indexes with a non-empty one: a bare
  // "user." is refused.
  if ((index == 2 || index == 3) != (nameLen == 0))
    fs.fault(what + " has a malformed attribute name '" + name + "'");
  out.emplace_back(std::move(name),
                   std::string(reinterpret_cast<const char*>(p + kXattrEntrySize + nameLen), valueSize));
  // Entries are padded to 4 bytes: 29 take 32. For the last entry this may step past AVAIL, which
  // simply ends the caller's loop.
  return (size + 3) & ~size_t(3);
}

}  // namespace

Xattrs readXattrs(const Reader& fs, const Inode& in) {
  Xattrs out;
  if (in.xattrSize == 0) return out;
  const std::string what = "inode " + std::to_string(in.nid);
  if (in.xattrSize < kXattrHeaderSize) fs.fault(what + " has a truncated attribute header");
  std::vector<uint8_t> area(in.xattrSize);
  fs.read(in.offset + (in.extended ? kExtendedSize : kCompactSize), area.data(), area.size(),
          what + " attributes");
  uint32_t shared = loadAs<XattrHeader>(area.data()).sharedCount;
  size_t pos = kXattrHeaderSize + size_t(shared) * 4;
  if (pos > area.size()) fs.fault(what + " lists more shared attributes than its area holds");
  for (uint32_t i = 0; i < shared; ++i) {
    uint32_t id = loadLe32(&area[kXattrHeaderSize + i * 4]);
    // Ids count 4-byte units from the start of the shared area: id 3 is byte 12.
    uint64_t off = fs.blockOffset(fs.sb().xattrBlkaddr) + uint64_t(id) * 4;
    // A shared entry: a header and at most 255 + 65535 bytes of name and value.
    XattrEntry head;
    fs.read(off, &head, sizeof head, what + " shared attribute " + std::to_string(id));
    std::vector<uint8_t> e(kXattrEntrySize + head.nameLen + head.valueSize);
    fs.read(off, e.data(), e.size(), what + " shared attribute " + std::to_string(id));
    entry(fs, what, e.data(), e.size(), out);
  }
  while (pos < area.size()) pos += entry(fs, what, &area[pos], area.size() - pos, out);
  return out;
}

}  // namespace brelvane::erofs
