#pragma once
// Extended attributes of an inode: inline entries after the inode and shared entries in the
// xattr area, with the standard name prefixes restored ("security.selinux").
#include <string>
#include <utility>
#include <vector>

#include "formats/erofs/reader.h"

namespace brelvane::erofs {

using Xattrs = std::vector<std::pair<std::string, std::string>>;

// Shared entries first, then inline ones, as the image orders them. Throws FormatError for a
// damaged list.
Xattrs readXattrs(const Reader& fs, const Inode& in);

}  // namespace brelvane::erofs
