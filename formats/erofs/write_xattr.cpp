/*
 * Encodes attributes as EROFS entries and splits them between one shared area and each inode's
 * inline area. The calls build on each other: count() has to see the inodes' attributes before
 * place() picks the repeated ones and gives them ids, and inlineArea() then looks those ids up. An
 * attribute without an id is written out in full in the inode, so whatever place() leaves out is
 * still stored.
 */
#include "formats/erofs/write_xattr.h"

#include <algorithm>
#include <cstring>

#include "formats/erofs/layout.h"
#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

constexpr uint32_t kMaxIcount = 0xFFFF;

// The prefix index EROFS stores for NAME and the length of the prefix; {0, 0} when none fits.
std::pair<uint8_t, size_t> prefixOf(const std::string& name) {
  static const std::pair<const char*, uint8_t> kPrefixes[] = {{"user.", 1},
                                                              {"system.posix_acl_access", 2},
                                                              {"system.posix_acl_default", 3},
                                                              {"trusted.", 4},
                                                              {"lustre.", 5},
                                                              {"security.", 6}};
  for (auto [p, index] : kPrefixes) {
    size_t n = std::strlen(p);
    bool acl = index == 2 || index == 3;
    // The ACL names must match whole and leave an empty rest; the others need at least one
    // character after the prefix, so "user." alone gets {0, 0}.
    if (acl ? name == p : (name.size() > n && name.compare(0, n, p) == 0)) return {index, n};
  }
  return {0, 0};
}

}  // namespace

std::string encodeXattrEntry(const std::string& what, const std::string& name, const std::string& value) {
  auto [index, skip] = prefixOf(name);
  if (index == 0) fail(what, "attribute " + name + " has a name EROFS cannot store (no known prefix)");
  const size_t rest = name.size() - skip;
  if (rest > 255) fail(what, "attribute " + name + " has a name longer than EROFS allows");
  if (value.size() > 0xFFFF) fail(what, "attribute " + name + " has a value longer than 65535 bytes");
  XattrEntry e{};
  e.nameLen = uint8_t(rest);
  e.nameIndex = index;
  e.valueSize = uint16_t(value.size());
  std::string out(reinterpret_cast<const char*>(&e), sizeof e);
  out.append(name, skip, rest);
  out += value;
  // Rounds up to a multiple of 4 (9 bytes become 12, 12 stay 12); the sizes in the header leave
  // the padding out.
  out.resize((out.size() + 3) & ~size_t(3), '\0');
  return out;
}

void SharedXattrs::count(const XattrList& xattrs) {
  // The key is name and value together, so one name with two values is counted apart.
  for (const auto& kv : xattrs) ++uses_[kv];
}

std::string SharedXattrs::place(const std::string& what, uint64_t start, uint64_t limit) {
  // The most used first, so that a limit keeps those that save the most.
  std::vector<std::pair<uint64_t, const std::pair<std::string, std::string>*>> order;
  for (const auto& [kv, n] : uses_)
    if (n >= 2) order.emplace_back(n, &kv);
  // Stable, so equal counts keep the map's order and the same input gives the same area.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::string area;
  for (auto& [n, kv] : order) {
    std::string e = encodeXattrEntry(what, kv->first, kv->second);
    // Ends at the first entry that does not fit, even if a later, smaller one would; one ending
    // exactly at the limit is kept.
    if (start + area.size() + e.size() > limit) break;
    // Exact, as the start and each entry's size are multiples of 4: start 1200 with 24 bytes
    // placed gives id 306.
    ids_[*kv] = uint32_t((start + area.size()) / 4);
    area += e;
  }
  return area;
}

std::string SharedXattrs::inlineArea(const std::string& what, const XattrList& xattrs) const {
  if (xattrs.empty()) return {};
  std::string ids, own;
  uint32_t shared = 0;
  for (const auto& kv : xattrs) {
    auto it = ids_.find(kv);
    if (it != ids_.end()) {
      le32 id;
      id = it->second;
      ids.append(reinterpret_cast<const char*>(&id), sizeof id);
      ++shared;
    } else {
      own += encodeXattrEntry(what, kv.first, kv.second);
    }
  }
  if (shared > 255) fail(what, "has more than 255 shared attributes");
  XattrHeader h{};
  h.sharedCount = uint8_t(shared);
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  // The ids come before the entries whatever the list's order, hence the two buffers.
  out += ids + own;
  // The count is in 4-byte units after the header, plus 1: 8 bytes there count as 3.
  if ((out.size() - kXattrHeaderSize) / 4 + 1 > kMaxIcount)
    fail(what, "has more attributes than an inode holds");
  return out;
}

}  // namespace brelvane::erofs
