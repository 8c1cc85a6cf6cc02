#pragma once
// A ramdisk as a folder: extraction of a cpio archive into a folder, the metadata file that
// keeps what a desktop folder cannot hold (owners, modes, times, device numbers, hard
// links, archive order), and rebuilding the archive from the folder and that file.
#include <optional>
#include <string>
#include <vector>

#include "formats/cpio/cpio.h"
#include "formats/io/fd.h"
#include "formats/io/sink.h"

namespace brelvane::cpio {

// One record of the metadata file: the entry's header fields and name (no data), and
// whether the entry carried the file's bytes (hard-linked names carry them once).
struct MetaEntry {
  Entry entry;
  bool hasData = false;
};

struct Meta {
  std::vector<MetaEntry> entries;
  std::string state;  // SHA-256 (hex) of the archive the folder rebuilt to when unpacked
};

// Writes the entries into the folder `dir` (it must exist; it should be empty). Links are
// created as links and never followed; device nodes, fifos and sockets become empty
// placeholder files. Every unsafe name is refused with FormatError naming `source`.
// Hard-linked names are extracted as hard links. The bytes of the files written, copies
// included, may add up to MAX_BYTES.
void extract(const std::string& source, const std::string& dir, const std::vector<Entry>& entries,
             uint64_t maxBytes = UINT64_MAX);

// The bytes of file data extract() writes: each hard-linked file's once.
uint64_t dataBytes(const std::vector<Entry>& entries);

// The records of `entries` for the metadata file.
std::vector<MetaEntry> metaOf(const std::vector<Entry>& entries);

std::string formatMeta(const Meta& meta);
Meta parseMeta(const std::string& source, const std::string& text);

// A file of the folder whose bytes an entry carries, as it was when listed.
struct FileData {
  std::vector<std::string> comps;  // its path beneath the folder
  uint64_t size = 0;
};

struct BuildResult {
  // A file's bytes are not held: its entry's `data` stays empty and `files` at the same
  // index says where they are read from when the archive is written. Links hold their target.
  std::vector<Entry> entries;
  std::vector<std::optional<FileData>> files;
  size_t added = 0;    // names found in the folder but not in the metadata
  size_t removed = 0;  // names of the metadata missing from the folder
  std::string dir;
  Fd root;  // the folder as build() opened it
};

// Rebuilds the archive from the folder and the metadata: recorded entries in their order
// with their recorded fields and the folder's current contents; entries whose name is gone
// from the folder are left out; new names are added before the last trailer with owner 0:0.
BuildResult build(const std::string& dir, const Meta& meta);

// Writes the archive of BUILT in pieces, each file read beneath the folder build() opened
// (never through a link). A file whose size changed since it was listed is refused with
// its path: the archive never holds a silently cut file.
void writeArchive(const BuildResult& built, ByteSink& out);

// The size in bytes of what writeArchive() writes.
uint64_t archiveSize(const BuildResult& built);

}  // namespace brelvane::cpio
