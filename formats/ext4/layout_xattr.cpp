/*
 * Translates attribute names and POSIX ACL values between the compact form ext4 stores and the
 * form user space sees, and computes the hashes kept with attributes. A name becomes an index for
 * its prefix plus the remaining suffix, and both directions rest on the same prefix switch. The
 * two ACL converters mirror each other and build their result aside, so on failure the caller's
 * output string is left as it was.
 */
#include "formats/ext4/layout_xattr.h"

#include <cstring>

namespace brelvane::ext4 {

const char* xattrPrefix(uint8_t index) {
  switch (index) {
    case XATTR_INDEX_USER:
      return "user.";
    case XATTR_INDEX_POSIX_ACL_ACCESS:
      return "system.posix_acl_access";
    case XATTR_INDEX_POSIX_ACL_DEFAULT:
      return "system.posix_acl_default";
    case XATTR_INDEX_TRUSTED:
      return "trusted.";
    case XATTR_INDEX_LUSTRE:
      return "lustre.";
    case XATTR_INDEX_SECURITY:
      return "security.";
    case XATTR_INDEX_SYSTEM:
      return "system.";
    case XATTR_INDEX_RICHACL:
      return "system.richacl";
    // The fscrypt context ("c"), hidden from user space; named here so it can travel.
    case XATTR_INDEX_ENCRYPTION:
      return "encryption.";
    default:
      return "";
  }
}

void splitXattrName(const std::string& full, uint8_t& index, std::string& suffix) {
  index = 0;
  size_t best = 0;
  for (uint8_t i = 1; i <= XATTR_INDEX_ENCRYPTION; ++i) {
    // Names under "lustre." thus keep index 0 and their full text as the suffix.
    if (i == XATTR_INDEX_LUSTRE) continue;
    const char* p = xattrPrefix(i);
    size_t n = std::strlen(p);
    if (n > best && full.compare(0, n, p) == 0) {
      // The ACL names are whole names: they only match exactly.
      bool whole = (i == XATTR_INDEX_POSIX_ACL_ACCESS || i == XATTR_INDEX_POSIX_ACL_DEFAULT ||
                    i == XATTR_INDEX_RICHACL);
      // "system.posix_acl_access2" is refused here and falls to "system.", with the suffix
      // "posix_acl_access2".
      if (whole && full.size() != n) continue;
      best = n;
      index = i;
    }
  }
  suffix = full.substr(best);
}

namespace {
constexpr uint32_t kAclDiskVersion = 1, kAclXattrVersion = 2;
constexpr uint16_t ACL_USER_OBJ = 1, ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8, ACL_MASK = 0x10,
                   ACL_OTHER = 0x20;
constexpr uint32_t kAclUndefinedId = 0xFFFFFFFF;
}  // namespace

// Widens each entry to 8 bytes. On disk only ACL_USER and ACL_GROUP entries carry an id and take
// 8; the others take 4. An ACL with owner, one named user, group, mask and other is 4 + 4 + 8 + 4
// + 4 + 4 = 28 bytes on disk and 4 + 5 * 8 = 44 afterwards.
bool aclDiskToXattr(const std::string& disk, std::string& xattr) {
  const auto* p = reinterpret_cast<const uint8_t*>(disk.data());
  size_t n = disk.size();
  if (n < 4 || loadLe32(p) != kAclDiskVersion) return false;
  std::string out(4, '\0');
  storeLe32(reinterpret_cast<uint8_t*>(out.data()), kAclXattrVersion);
  size_t pos = 4;
  while (pos < n) {
    if (n - pos < 4) return false;
    uint16_t tag = loadLe16(p + pos), perm = loadLe16(p + pos + 2);
    // Entries without an id on disk still have the field in the xattr form, filled with this
    // value.
    uint32_t id = kAclUndefinedId;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      if (n - pos < 8) return false;
      id = loadLe32(p + pos + 4);
      pos += 8;
    } else if (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER) {
      pos += 4;
    } else {
      return false;
    }
    uint8_t e[8];
    storeLe16(e, tag);
    storeLe16(e + 2, perm);
    storeLe32(e + 4, id);
    out.append(reinterpret_cast<char*>(e), 8);
  }
  xattr = std::move(out);
  return true;
}

bool aclXattrToDisk(const std::string& xattr, std::string& disk) {
  const auto* p = reinterpret_cast<const uint8_t*>(xattr.data());
  size_t n = xattr.size();
  // Past this check the value is a header and whole 8-byte entries, so the loop needs no further
  // bounds tests.
  if (n < 4 || loadLe32(p) != kAclXattrVersion || (n - 4) % 8 != 0) return false;
  std::string out(4, '\0');
  storeLe32(reinterpret_cast<uint8_t*>(out.data()), kAclDiskVersion);
  for (size_t pos = 4; pos < n; pos += 8) {
    uint16_t tag = loadLe16(p + pos);
    uint8_t e[8];
    std::memcpy(e, p + pos, 8);
    if (tag == ACL_USER || tag == ACL_GROUP) {
      out.append(reinterpret_cast<char*>(e), 8);
    } else if (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER) {
      // Copies tag and permissions only; whatever id the caller gave for these tags is dropped.
      out.append(reinterpret_cast<char*>(e), 4);
    } else {
      return false;
    }
  }
  disk = std::move(out);
  return true;
}

uint32_t xattrEntryHash(const XattrEntry& e, const uint8_t* name, const uint8_t* value) {
  uint32_t hash = 0;
  // Rotates left by 5 and mixes in one unsigned byte: "ab" gives 0x61, then 0xC20 ^ 0x62 = 0xC42.
  for (uint32_t i = 0; i < e.e_name_len; ++i) hash = (hash << 5) ^ (hash >> 27) ^ name[i];
  // A value held in its own inode, an empty one or a null pointer leaves the hash covering the
  // name alone.
  if (value && e.e_value_inum.get() == 0 && e.e_value_size.get() != 0) {
    uint32_t size = e.e_value_size.get();
    uint32_t words = xattrValueLen(size) / 4;
    for (uint32_t w = 0; w < words; ++w) {
      uint8_t b[4] = {0, 0, 0, 0};
      // Stops at the value's real end and leaves zeros in the rest of the last word, so padding
      // bytes in the caller's buffer are not read.
      for (uint32_t k = 0; k < 4 && w * 4 + k < size; ++k) b[k] = value[w * 4 + k];
      hash = (hash << 16) ^ (hash >> 16) ^ loadLe32(b);
    }
  }
  return hash;
}

uint32_t xattrBlockHash(const std::vector<uint32_t>& entryHashes) {
  uint32_t hash = 0;
  for (uint32_t h : entryHashes) {
    // One entry without a hash makes the whole block's hash 0. Otherwise order matters: hashes 1,
    // 2 give 0x10002, but 2, 1 give 0x20001.
    if (h == 0) return 0;
    hash = (hash << 16) ^ (hash >> 16) ^ h;
  }
  return hash;
}

}  // namespace brelvane::ext4
