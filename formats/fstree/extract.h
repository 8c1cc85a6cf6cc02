#pragma once
// Extraction of a whole file system into a folder, with the metadata file beside the
// entries. Nothing is written outside the folder: names are checked, every file and folder
// is created relative to an opened parent without following symlinks, and symlinks are made
// only after all other entries, so none of them can redirect a later one.
#include <cstdint>
#include <functional>
#include <string>

#include "formats/fstree/view.h"

namespace brelvane::fstree {

struct ExtractOptions {
  bool inodeDetails = false;  // per-entry lines carry inode, mode, owner, size
  // The bytes to write, file data and the metadata file (see bytesWritten()), checked against
  // the output's free space before anything is written: first the view's writtenBound() and
  // the metadata file's cap, then, each when the one before does not fit, the cheap count and
  // the exact one.
  std::function<uint64_t(bool exact)> bytesNeeded;
  std::function<void(const std::string&)> line;   // progress lines (stdout)
  std::function<void(const std::string&)> error;  // one line per failed entry (stderr)
};

struct ExtractStats {
  uint64_t files = 0, dirs = 0, symlinks = 0, hardLinks = 0, specials = 0, specialsNotCreated = 0;
  uint64_t bytes = 0, errors = 0;
};

// Extracts everything below the root into `outDir` (created when missing) and writes
// fsmeta::kFileName there. Entries that fail are reported and skipped; the others are
// extracted. Throws FormatError only when nothing can be extracted at all.
ExtractStats extractAll(const View& fs, const std::string& outDir, const ExtractOptions& opts);

struct Written {
  uint64_t data = 0;      // file data
  uint64_t metadata = 0;  // the metadata file, at most what the packer reads
};
// The bytes an extraction of FS writes: each file's data once however many names it has,
// and the metadata file's records of every name. Not EXACT: data as View::dataBytes() tells
// it cheaply, which may count holes and the sizes damaged files claim. EXACT: every file's
// pieces are read (compressed data decoded), holes and files that cannot be read are left
// out. It reads the whole tree, so it needs a View of its own: a view may remember what it
// has read (an ext4 view refuses a block read twice).
Written bytesWritten(const View& fs, bool exact);

// The metadata file's record of entry IN at path REL, without attributes, link target or
// hard link.
fsmeta::Entry recordOf(const Node& in, const std::string& rel);

// A name or path made safe to print on one line (control bytes and '\' escaped).
std::string printable(const std::string& s);

}  // namespace brelvane::fstree
