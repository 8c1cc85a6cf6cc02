#pragma once
// The tree a new image (ext4 or EROFS) is built from: a folder read from disk, with each entry's
// owner, mode, times and xattrs settled from the folder's metadata file, Android's defaults,
// an fs_config file, a file_contexts file and a fixed timestamp, in that order of strength.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/fsmeta/metafile.h"
#include "formats/io/fd.h"
#include "formats/io/file.h"

namespace brelvane::fsmeta {

class FileContexts;
class FsConfigFile;

// The longest name one folder entry may have, in bytes, in ext4 and EROFS alike.
inline constexpr size_t kMaxNameLen = 255;

enum class NodeType : uint8_t { File, Dir, Symlink, CharDev, BlockDev, Fifo, Socket };

struct Node {
  std::string name;                // one path component; "" for the root
  uint32_t parent = 0;             // the root is its own parent
  std::vector<uint32_t> children;  // sorted by name
  NodeType type = NodeType::File;
  uint64_t size = 0;        // regular files: bytes to copy from the folder
  bool fromFolder = false;  // regular files: the data lives in the folder
  std::string linkTarget;
  uint32_t devMajor = 0, devMinor = 0;
  uint32_t uid = 0, gid = 0, perm = 0, flags = 0;
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
  uint32_t atimeNs = 0, mtimeNs = 0, ctimeNs = 0, crtimeNs = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;  // full name -> value
  int64_t hardLinkOf = -1;                                  // another node holding the same inode
};

struct TreeOptions {
  // "system" (no slashes), "" for the image root; unset: the source image's mount point,
  // else "system".
  std::optional<std::string> mountPoint;
  std::optional<int64_t> timestamp;
  const FileContexts* contexts = nullptr;
  const FsConfigFile* fsConfig = nullptr;
};

struct TreeStats {
  uint64_t files = 0, dirs = 0, symlinks = 0, special = 0, hardLinks = 0, dataBytes = 0;
  uint64_t fromMetadata = 0, withDefaults = 0, labelled = 0;
};

struct SourceTree {
  std::string folder;
  std::string mountPoint;   // the one used for defaults and labels
  std::vector<Node> nodes;  // [0] is the root
  ImageParams image;        // parameters of the image the folder came from, if any
  ErofsParams erofs;        // the same, when that image was EROFS
  TreeStats stats;
  std::shared_ptr<const Fd> root;             // the folder as opened when it was read
  std::string relPath(uint32_t index) const;  // "" for the root, "bin/sh" below it
  std::string hostPath(uint32_t index) const;
  // The file at INDEX, opened beneath the folder read, never through a link, as a source
  // named by its path; refused when it is no longer a regular file of SIZE bytes.
  std::unique_ptr<FileSource> openFile(uint32_t index, uint64_t size) const;
};

// Reads `folder` (its metadata file included) and settles every entry's metadata.
// Throws FormatError naming the path for unreadable entries and bad metadata.
SourceTree scanTree(const std::string& folder, const TreeOptions& options);

}  // namespace brelvane::fsmeta
