#pragma once
// Extended attributes as a new EROFS image stores them: each name split into a prefix index
// and the rest, attributes that many inodes carry alike kept once in the shared area, and
// each inode's inline area (header, shared ids, its own entries).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brelvane::erofs {

using XattrList = std::vector<std::pair<std::string, std::string>>;  // full name -> value

// One entry (header, name rest, value) padded to 4 bytes. Throws FormatError naming WHAT for
// a name EROFS has no prefix for, a name rest over 255 bytes or a value over 65535 bytes.
std::string encodeXattrEntry(const std::string& what, const std::string& name, const std::string& value);

class SharedXattrs {
 public:
  // Counts one inode's attributes.
  void count(const XattrList& xattrs);
  // Keeps those carried by at least two inodes, as entries from byte offset START of the image
  // (a multiple of 4) on, stopping before the area would end past LIMIT. Returns the area.
  std::string place(const std::string& what, uint64_t start, uint64_t limit);
  // The inline area of an inode: empty when it has no attributes.
  std::string inlineArea(const std::string& what, const XattrList& xattrs) const;
  size_t sharedCount() const { return ids_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, uint64_t> uses_;
  std::map<std::pair<std::string, std::string>, uint32_t> ids_;  // -> id (byte offset / 4)
};

}  // namespace brelvane::erofs
