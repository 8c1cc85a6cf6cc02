/*
 * Lists a folder by walking its directory records, from the inode itself for inline folders or
 * from mapped blocks otherwise. One parser serves both, and its state is shared across all areas
 * of a folder, so repeated names are caught between blocks as well as within one. Damage inside an
 * area goes to the error callback and listing continues, while an impossible folder size is a
 * fault that ends it. For folders in blocks, each written run is claimed, read in chunks, checked
 * against its checksums when verifying, then parsed.
 */
#include "formats/ext4/read_dir.h"

#include <cstring>
#include <unordered_set>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/read_map.h"
#include "formats/ext4/read_xattr.h"
#include "formats/fstree/extract.h"

namespace brelvane::ext4 {

namespace {

using fstree::printable;

// 4 GiB. The limit also keeps the rounding up to whole blocks in listDir() from overflowing.
constexpr uint64_t kMaxDirBytes = uint64_t(4) << 30;
// Past this many damaged or repeated entries, the rest of a folder is not read: blocks of
// one repeated pattern would otherwise make millions of them.
constexpr uint64_t kMaxDirFaults = 1000;

// Parses the entries of one area; returns false (after reporting) when it is damaged.
// The first "." and ".." are the folder's own links; any further dot name is passed on
// for the caller to refuse.
struct DotState {
  // Set once the folder's own link has been seen. A second "." is then treated as an ordinary
  // name, and a third as a repeat.
  bool dot = false, dotdot = false;
  std::unordered_set<std::string> names;  // kept once each: a repeated block cannot multiply them
  // Repeated names, counted in parseArea(), plus damaged blocks, counted in listDir().
  uint64_t faults = 0;
};

// Entries found before the damage stay in `out`, so a false return means a partial result, not an
// empty one.
bool parseArea(const Reader& fs, const InodeInfo& dir, const uint8_t* p, size_t len, const std::string& where,
               std::vector<DirEntry>& out, const Reader::Report& error, DotState& dots) {
  const uint32_t bs = fs.geo().blockSize;
  const bool fileType = fs.geo().incompat & INCOMPAT_FILETYPE;
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < sizeof(DirEntry2)) {
      error(fs.name() + ": directory inode " + std::to_string(dir.ino) + " " + where + ": entry at offset " +
            std::to_string(pos) + " runs past the end");
      return false;
    }
    const auto* d = reinterpret_cast<const DirEntry2*>(p + pos);
    uint32_t rec = decodeRecLen(d->rec_len, bs);
    // A record must cover its own header, be a multiple of 4, end inside the area and have room
    // for its name. The lower bound also guarantees progress: a record length of 0 would loop
    // forever. With the 8-byte header, a record of 12 allows a name of up to 4 bytes.
    if (rec < sizeof(DirEntry2) || (rec & 3) || rec > len - pos || d->name_len > rec - sizeof(DirEntry2)) {
      error(fs.name() + ": directory inode " + std::to_string(dir.ino) + " " + where +
            ": bad entry at offset " + std::to_string(pos) + " (record length " + std::to_string(rec) + ")");
      return false;
    }
    // Inode 0 marks an unused record. It is still stepped over by its length, which is how index
    // data and checksum tails are passed.
    if (d->inode.get() != 0) {
      DirEntry e;
      e.ino = d->inode;
      // Without the filetype feature this byte does not hold a type, so it is not passed on.
      e.fileType = fileType ? d->file_type : FT_UNKNOWN;
      e.name.assign(reinterpret_cast<const char*>(p + pos + sizeof(DirEntry2)), d->name_len);
      if (e.name == "." && !dots.dot) {
        dots.dot = true;
      } else if (e.name == ".." && !dots.dotdot) {
        dots.dotdot = true;
      } else if (!dots.names.insert(e.name).second) {
        ++dots.faults;
        error(fs.name() + ": directory inode " + std::to_string(dir.ino) + " " + where + ": names '" +
              printable(e.name) + "' twice; skipped");
      } else {
        out.push_back(std::move(e));
      }
    }
    pos += rec;
  }
  return true;
}

}  // namespace

std::vector<DirEntry> listDir(const Reader& fs, const InodeInfo& dir, const Reader::Report& error,
                              const ClaimBlocks& claim) {
  std::vector<DirEntry> out;
  DotState dots;
  if (dir.inlineData()) {
    dots.dot = dots.dotdot = true;  // an inline folder keeps its parent in its first word
    const uint8_t* ib = dir.in().i_block;
    // Skips the 4-byte parent inode number. The result is ignored on purpose of flow: the
    // attribute area is parsed even when this one is damaged.
    parseArea(fs, dir, ib + 4, kInlineDataInBlock - 4, "inline area", out, error, dots);
    std::string tail = inlineDataTail(fs, dir);
    if (!tail.empty())
      parseArea(fs, dir, reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), "inline attribute area",
                out, error, dots);
    return out;
  }
  if (dir.size > kMaxDirBytes)
    fs.fault("directory inode " + std::to_string(dir.ino) + ": size " + std::to_string(dir.size) +
             " is too large");
  const uint32_t bs = fs.geo().blockSize;
  const uint64_t blocks = (dir.size + bs - 1) / bs;
  if (blocks > fs.geo().blockCount)
    fs.fault("directory inode " + std::to_string(dir.ino) + ": " + std::to_string(blocks) +
             " blocks, more than the file system has");
  // The seed mixes in inode number and generation, so a block that belongs to another folder fails
  // its checksum.
  const uint32_t seed = fs.verifying() ? inodeChecksumSeed(fs.csumSeed(), dir.ino, dir.generation) : 0;
  std::vector<uint8_t> buf;
  uint64_t expect = 0;
  bool stopped = false;
  mapInode(fs, dir, blocks, [&](const Run& r) {
    if (stopped) return;
    // A gap between runs is reported and reading goes on: after blocks 0 to 2, a run starting at 5
    // reports a hole at block 3.
    if (r.logical != expect)
      error(fs.name() + ": directory inode " + std::to_string(dir.ino) + " has a hole at block " +
            std::to_string(expect));
    expect = r.logical + r.count;
    if (r.unwritten) return;
    // Claimed before the read, so a block that may not be shared raises its fault before any of
    // its names are listed.
    if (claim) claim(r.physical, r.count);
    constexpr uint64_t kChunk = 256;
    // Reads at most 256 blocks at a time, 1 MiB with 4096-byte blocks, so a long run does not need
    // a buffer of its full size.
    for (uint64_t done = 0; done < r.count; done += kChunk) {
      uint64_t n = std::min(kChunk, r.count - done);
      buf.resize(size_t(n) * bs);
      fs.readBlocks(r.physical + done, n, buf.data(), "directory inode " + std::to_string(dir.ino));
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* b = buf.data() + size_t(i) * bs;
        const auto* t = reinterpret_cast<const DirEntryTail*>(b + bs - sizeof(DirEntryTail));
        // Only a block whose end looks like a checksum tail is compared. A mismatch is a warning,
        // and the block is parsed all the same.
        if (fs.verifying() && t->det_reserved_zero1.get() == 0 &&
            t->det_rec_len.get() == sizeof(DirEntryTail) && t->det_reserved_ft == kDirTailFileType &&
            dirBlockChecksum(seed, b, bs) != t->det_checksum.get())
          fs.warn(fs.name() + ": directory inode " + std::to_string(dir.ino) + " block " +
                  std::to_string(r.logical + done + i) + " checksum does not match");
        if (!parseArea(fs, dir, b, bs, "block " + std::to_string(r.logical + done + i), out, error, dots))
          ++dots.faults;
        // Tested once per block, so the count can pass the limit within a block before reading
        // stops.
        if (dots.faults > kMaxDirFaults) {
          error(fs.name() + ": directory inode " + std::to_string(dir.ino) + ": more than " +
                std::to_string(kMaxDirFaults) + " damaged or repeated entries; the rest of it is not read");
          // The return leaves only this callback; the flag makes it ignore the runs mapInode()
          // still delivers.
          stopped = true;
          return;
        }
      }
    }
  });
  return out;
}

}  // namespace brelvane::ext4
