#pragma once
// The metadata file that travels at the top of an unpacked folder: every entry's owner,
// mode, times, flags, link target and xattrs, and the source image's own parameters, so a
// folder copied or renamed on any desktop still packs back losslessly. The packer reads it
// and never puts the file itself into an image.
//
// Format: UTF-8 text, one record a line, fields `key=value` separated by one blank.
//   brelvane-fsmeta 1
//   image block_size=4096 block_count=... uuid=<32 hex> label=<text> ...   (ext4 sources)
//   erofs block_size=4096 compression=lz4 pcluster=65536 ...                (EROFS sources)
//   entry path=/app/x.apk type=f mode=0644 uid=0 gid=0 mtime=<s>.<ns> ...
//   xattr name=security.selinux value=u:object_r:system_file:s0%00
// Paths start with '/' (the folder itself is "/"). Texts and values are percent-encoded:
// '%', '=', blanks, control bytes and bytes that are not valid UTF-8 become %XX.
// An `xattr` line belongs to the entry line above it. Values are what user space reads
// with getxattr (POSIX ACLs in their xattr form).
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brelvane::fsmeta {

inline constexpr const char* kFileName = ".brelvane-fsmeta";

// What the packer takes back, and so what an extraction may record.
inline constexpr size_t kMaxPath = 4096 * 4;                // bytes of an entry's path
inline constexpr uint32_t kMaxDepth = 2048;                 // folder levels below the top
inline constexpr uint64_t kMaxMetaFileBytes = 64ull << 20;  // the whole metadata file

struct Entry {
  std::string path;   // relative to the folder, '/'-separated, "" = the root folder
  char type = 'f';    // 'f' file, 'd' folder, 'l' symlink, 'c' char dev, 'b' block dev, 'p' fifo, 's' socket
  uint32_t mode = 0;  // permission bits incl. set-id and sticky (07777)
  uint32_t uid = 0, gid = 0;
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;  // seconds
  uint32_t atimeNs = 0, mtimeNs = 0, ctimeNs = 0, crtimeNs = 0;
  uint32_t flags = 0;  // ext4 inode flags worth keeping (e.g. immutable/append), 0 if none
  uint32_t devMajor = 0, devMinor = 0;
  std::string linkTarget;  // symlinks
  std::string hardLinkOf;  // non-empty: this path is a hard link to that earlier path
  std::vector<std::pair<std::string, std::string>>
      xattrs;  // full name ("security.selinux") -> raw value bytes
};

struct ImageParams {  // the source image's own parameters
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  uint64_t sizeBytes = 0;
  uint32_t inodeCount = 0, inodeSize = 0, blocksPerGroup = 0, inodesPerGroup = 0;
  uint32_t featureCompat = 0, featureIncompat = 0, featureRoCompat = 0;
  std::string volumeLabel, lastMounted;
  std::array<uint8_t, 16> uuid{}, hashSeed{};
  uint32_t reservedBlocksPercentTimes100 = 0;
  uint16_t minExtraIsize = 0;
  uint32_t flexBgSize = 0;
  int64_t createdTime = 0;
  uint32_t journalBlocks = 0, reservedGdtBlocks = 0;  // 0 in files written before they were recorded
  bool present = false;                               // false when the folder did not come from an image
};

struct ErofsParams {  // an EROFS source image's own parameters
  uint32_t blockSize = 0;
  std::string compression;     // "none" or "lz4" (the format does not tell LZ4 from LZ4HC)
  uint32_t pclusterBytes = 0;  // the largest physical cluster of compressed data
  bool tailPacking = false;    // compressed tails kept inline
  std::array<uint8_t, 16> uuid{};
  int64_t buildTime = 0;
  uint32_t buildNs = 0;
  std::string volumeLabel;
  bool present = false;  // false when the folder did not come from an EROFS image
};

struct Metadata {
  ImageParams image;
  std::vector<Entry> entries;
  ErofsParams erofs;
};  // entries in extraction order, parents first

// Throws FormatError naming the file and line; a folder without the file -> empty Metadata.
Metadata load(const std::string& folder);
// Written atomically (temporary file + rename). Throws FormatError when it cannot be written.
void save(const std::string& folder, const Metadata& meta);
// The same with the text already made (serialize()'s form).
void saveText(const std::string& folder, const std::string& text);

// The text form on its own (used by load/save; `file` names the source in errors).
std::string serialize(const Metadata& meta);
// The lines of one entry, as serialize() writes them.
std::string entryText(const Entry& e);
// At least entryText(e).size(), from the lengths of its texts alone: each byte of a text
// is encoded in at most 3, each number and time takes at most its widest form.
uint64_t entryTextBound(const Entry& e);
// Why an attribute cannot be recorded and packed back (nullptr when it can): a POSIX ACL
// must be in the form getxattr gives (version 2, whole 8-byte entries of known tags).
const char* unpackableXattr(const std::string& name, const std::string& value);
Metadata parse(const std::string& file, const std::string& text);

}  // namespace brelvane::fsmeta
