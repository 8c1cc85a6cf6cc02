#pragma once
// Extended attributes of an inode: in the inode body and in its xattr block, with values
// held in their own inode (ea_inode). Names come back in full ("security.selinux").
#include <string>
#include <utility>
#include <vector>

#include "formats/ext4/read_fs.h"

namespace brelvane::ext4 {

using Xattrs = std::vector<std::pair<std::string, std::string>>;

// All attributes a user would see, POSIX ACLs in their xattr form. The internal
// "system.data" of inline data is left out. Throws FormatError for a damaged list.
Xattrs readXattrs(const Reader& fs, const InodeInfo& inode);

// The part of inline data kept in "system.data" (empty when there is none).
std::string inlineDataTail(const Reader& fs, const InodeInfo& inode);

}  // namespace brelvane::ext4
