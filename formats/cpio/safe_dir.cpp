/*
 * Maps archive names to path components and reaches the matching files through folder descriptors.
 * splitName() produces the component list that openParent() and statEntry() take, and an empty
 * list stands for the root folder itself. joinName() turns a list back into one normalised
 * spelling.
 */
#include "formats/cpio/safe_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/io/error.h"
#include "formats/io/open.h"
#include "formats/io/tree_writer.h"

namespace brelvane::cpio {

std::vector<std::string> splitName(const std::string& source, const std::string& name) {
  auto refuse = [&](const std::string& why) { fail(source, "unsafe entry name \"" + name + "\": " + why); };
  if (name.empty()) refuse("empty name");
  if (name[0] == '/') refuse("absolute name");
  std::string rest = name;
  if (rest == ".") return {};
  // Only one leading "./" is dropped: "./etc/rc" gives "etc" and "rc", while "a//b" or "a/" yields
  // an empty component, which is refused below.
  if (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  std::vector<std::string> comps;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string c = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (const char* why = badEntryName(c)) refuse("path component \"" + c + "\" " + why);
    comps.push_back(c);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return comps;
}

// Since splitName() drops the "./", both "./a" and "a" come back as "a", which makes the result
// usable as a lookup key.
std::string joinName(const std::vector<std::string>& comps) {
  std::string s;
  for (const auto& c : comps) {
    if (!s.empty()) s += '/';
    s += c;
  }
  return s.empty() ? "." : s;
}

Fd openRoot(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(path, "cannot open folder: " + sysError());
  return Fd(fd);
}

Fd openParent(int root, const std::vector<std::string>& comps, bool create, const std::string& label) {
  // The empty case needs its own branch because end() - 1 is not valid on an empty vector.
  const std::vector<std::string> folders(comps.begin(), comps.empty() ? comps.end() : comps.end() - 1);
  return openFolderBeneath(root, folders, create, label);
}

std::optional<struct stat> statEntry(int root, const std::vector<std::string>& comps,
                                     const std::string& label) {
  struct stat st {};
  if (comps.empty()) {
    if (::fstat(root, &st) != 0) fail(label, "cannot stat: " + sysError());
    return st;
  }
  Fd parent;
  try {
    parent = openParent(root, comps, false, label);
  } catch (const FormatError&) {
    return std::nullopt;  // a parent that is a file or link: the entry is not there
  }
  if (!parent.valid()) return std::nullopt;
  // A link is described as itself, not as its target, so callers can tell it from a file or
  // folder. Only a missing entry gives nullopt; other errors are reported.
  if (::fstatat(parent.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(label, "cannot stat: " + sysError());
  }
  return st;
}

}  // namespace brelvane::cpio
