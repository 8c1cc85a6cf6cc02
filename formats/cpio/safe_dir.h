#pragma once
// Folder access that never follows a symbolic link: every path is walked one component at
// a time with O_NOFOLLOW from an open folder, so a link inside the tree cannot lead a write
// (or a read) outside it.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/io/fd.h"

namespace brelvane::cpio {

using brelvane::Fd;

// Splits an archive name into folder components. A leading "./" and the root name "."
// are accepted; absolute names and components that badEntryName() refuses ("..", ".",
// empty) are refused with a FormatError naming `source`.
std::vector<std::string> splitName(const std::string& source, const std::string& name);

// Opens `path` as a folder (the extraction root); throws FormatError.
Fd openRoot(const std::string& path);

// Opens the folder holding the last component, walking `comps` without following links.
// With `create`, missing folders are made (mode 0755). Throws FormatError naming `label`
// when a component is a link or not a folder; returns an invalid Fd when a component is
// missing and `create` is false.
Fd openParent(int root, const std::vector<std::string>& comps, bool create, const std::string& label);

// lstat of the entry `comps` under root, or nothing when it does not exist.
std::optional<struct stat> statEntry(int root, const std::vector<std::string>& comps,
                                     const std::string& label);

std::string joinName(const std::vector<std::string>& comps);

}  // namespace brelvane::cpio
