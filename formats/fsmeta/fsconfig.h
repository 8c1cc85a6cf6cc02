#pragma once
// Owners, modes and capabilities that Android gives an entry by its path, and the
// "canned" fs_config files that override them (lines: "path uid gid mode [capabilities=0x..]").
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace brelvane::fsmeta {

struct Ownership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;          // permission bits only (07777)
  uint64_t capabilities = 0;  // Linux capability mask, 0 for none
};

// Android's built-in defaults for `path`, written relative to the partition's parent
// ("system/bin/sh"; the mount point is the first component). Directories and files have
// separate tables; the first matching rule wins, a trailing '*' matches any rest.
Ownership androidDefault(const std::string& path, bool isDirectory);

// A parsed fs_config file. Paths are kept without a leading '/'.
class FsConfigFile {
 public:
  // Throws FormatError naming the file and line on a malformed line.
  static FsConfigFile load(const std::string& file);
  static FsConfigFile parse(const std::string& file, const std::string& text);
  std::optional<Ownership> find(const std::string& path) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Ownership> entries_;
};

// The value of a `security.capability` xattr (revision 2) for a capability mask; empty for 0.
std::string capabilityXattr(uint64_t capabilities);

}  // namespace brelvane::fsmeta
