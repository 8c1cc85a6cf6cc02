/*
 * Turns a stream of numeric choices into a random folder tree plus its metadata, packs it into an
 * in-memory ext4 image, extracts that and returns the first difference as text, or an empty
 * string. makeTree must run first, since roundTrip scans what it saved and loads the same metadata
 * again to compare. Host files carry names, contents and links, while owners, modes, times and
 * xattrs are set in the metadata alone. The same sequence of choices gives the same tree, so
 * adding or reordering a draw changes what a saved input means.
 */
#pragma once
// The packer's round trip: a random folder and its metadata file (random geometry and
// features, files with holes and repeated blocks, symlinks, hard links, owners, modes,
// times, xattrs) packed by the ext4 writer into memory, extracted by our reader, and
// compared entry by entry. Used by the fuzz target and by a seeded test.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/read_extract.h"
#include "formats/ext4/read_fs.h"
#include "formats/ext4/write_fs.h"
#include "formats/fsmeta/metafile.h"
#include "formats/fsmeta/source_tree.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/sparse/block_writer.h"

namespace packtrip {

namespace fs = std::filesystem;
using namespace brelvane;

// Where the choices come from: fuzz input bytes, or a seeded generator.
class Choices {
 public:
  explicit Choices(std::function<uint32_t()> next) : next_(std::move(next)) {}
  // Zero returns 0 without drawing a choice, which also keeps the modulo from dividing by zero.
  // Otherwise the result lies in 0 to n - 1.
  uint32_t below(uint32_t n) { return n ? next_() % n : 0; }
  bool oneIn(uint32_t n) { return below(n) == 0; }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = char(below(256));
    return s;
  }

 private:
  std::function<uint32_t()> next_;
};

// A fuzz input read as big-endian 32-bit choices; past its end every choice is 0.
inline Choices choicesFromInput(const uint8_t* data, size_t size) {
  return Choices([data, size, pos = size_t(0)]() mutable -> uint32_t {
    uint32_t v = 0;
    // A choice cut off by the end of the input is padded with zero bytes at its low end: with 5
    // bytes, the last being 07, the second choice is 0x07000000.
    for (int k = 0; k < 4; ++k) v = v << 8 | (pos < size ? data[pos++] : 0);
    return v;
  });
}

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Fills the empty folder `dir` and writes its metadata file.
inline void makeTree(const fs::path& dir, Choices& c) {
  using namespace brelvane::ext4;
  fsmeta::Metadata meta;
  fsmeta::ImageParams& im = meta.image;
  im.present = true;
  const uint32_t blockSizes[] = {1024, 2048, 4096, 8192};
  im.blockSize = blockSizes[c.below(4)];
  const uint32_t inodeSizes[] = {128, 256, 512};
  im.inodeSize = std::min(inodeSizes[c.below(3)], im.blockSize);
  im.featureCompat = COMPAT_EXT_ATTR | COMPAT_DIR_INDEX | (c.oneIn(2) ? COMPAT_HAS_JOURNAL : 0);
  im.featureIncompat = INCOMPAT_FILETYPE | INCOMPAT_EXTENTS;
  // Each optional feature gets its own draw. An empty input turns them all on, with 1024-byte
  // blocks, 128-byte inodes and a single folder e0.
  for (uint32_t f : {INCOMPAT_FLEX_BG, INCOMPAT_64BIT, INCOMPAT_INLINE_DATA, INCOMPAT_EA_INODE})
    if (c.oneIn(2)) im.featureIncompat |= f;
  im.featureRoCompat = RO_COMPAT_SPARSE_SUPER | RO_COMPAT_LARGE_FILE | RO_COMPAT_HUGE_FILE |
                       RO_COMPAT_DIR_NLINK | RO_COMPAT_EXTRA_ISIZE;
  for (uint32_t f : {RO_COMPAT_METADATA_CSUM, RO_COMPAT_SHARED_BLOCKS})
    if (c.oneIn(2)) im.featureRoCompat |= f;
  const bool eaInode = im.featureIncompat & INCOMPAT_EA_INODE;

  std::vector<std::string> dirs{""}, files;
  std::vector<std::string> contents;  // earlier files' bytes, to repeat
  auto entry = [&](const std::string& path, char type) {
    fsmeta::Entry e;
    e.path = path;
    e.type = type;
    e.mode = type == 'l' ? 0777 : c.below(07777 + 1);
    e.uid = c.oneIn(2) ? 0 : c.below(100000), e.gid = c.oneIn(2) ? 0 : c.below(100000);
    e.atime = c.below(0x7FFFFFFF), e.mtime = c.below(0x7FFFFFFF), e.ctime = c.below(0x7FFFFFFF);
    e.crtime = e.ctime;
    e.mtimeNs = c.below(1000000000);
    for (uint32_t n = c.below(4), i = 0; i < n; ++i) {
      const char* names[] = {"user.a", "user.bb", "security.selinux", "trusted.t",
                             "user.long_name_of_an_attribute"};
      std::string name = names[c.below(5)];
      // Names must be unique within an entry, so a repeated draw is dropped and the entry ends up
      // with fewer than n attributes.
      if (std::any_of(e.xattrs.begin(), e.xattrs.end(), [&](auto& x) { return x.first == name; })) continue;
      // Values up to 19999 bytes are drawn only with the EA_INODE feature, which lets ext4 keep a
      // value in an inode of its own; otherwise they stay below 100 bytes.
      size_t size = eaInode && c.oneIn(4) ? c.below(20000) : c.below(100);
      e.xattrs.emplace_back(name, c.bytes(size));
    }
    meta.entries.push_back(e);
  };
  entry("", 'd');
  for (uint32_t n = 1 + c.below(40), i = 0; i < n; ++i) {
    std::string parent = dirs[c.below(uint32_t(dirs.size()))];
    std::string name = "e" + std::to_string(i);
    if (c.oneIn(8)) name += std::string(c.below(240), 'n');
    std::string path = parent.empty() ? name : parent + "/" + name;
    fs::path host = dir / path;
    switch (c.below(8)) {
      case 0:
        fs::create_directory(host);
        dirs.push_back(path);
        entry(path, 'd');
        break;
      case 1: {
        // ext4 can hold a target under 60 bytes in the inode itself and needs a block for longer
        // ones; 1 to 500 characters reach both cases.
        std::string target =
            c.oneIn(2) ? "t" + std::to_string(c.below(1000)) : std::string(1 + c.below(500), 'x');
        fs::create_symlink(target, host);
        entry(path, 'l');
        meta.entries.back().linkTarget = target;
        break;
      }
      case 2:
        // Only first names enter files, so a hard link always points at an original and never at
        // another link. With no file yet, control falls through and makes one.
        if (!files.empty()) {  // a second name: the same inode, so the same metadata
          std::string target = files[c.below(uint32_t(files.size()))];
          fs::create_hard_link(dir / target, host);
          fsmeta::Entry same = *std::find_if(meta.entries.begin(), meta.entries.end(),
                                             [&](const fsmeta::Entry& e) { return e.path == target; });
          same.path = path;
          same.hardLinkOf = target;
          meta.entries.push_back(same);
          break;
        }
        [[fallthrough]];
      default: {
        std::string bytes;
        const uint32_t B = im.blockSize;
        switch (c.below(5)) {
          case 0:
            bytes = c.bytes(c.below(200));
            break;  // empty or inline-sized
          case 1:
            bytes = c.bytes(c.below(4 * B));
            break;
          case 2:  // repeats earlier bytes
            if (!contents.empty()) bytes = contents[c.below(uint32_t(contents.size()))];
            if (c.oneIn(2)) bytes += bytes;
            break;
          case 3:
            bytes = std::string(B * (1 + c.below(3)), char(c.below(2)));
            break;
          default:
            break;
        }
        writeBytes(host, bytes);
        // With 4096-byte blocks, 100 bytes and a draw of 2 blocks, the file grows to 8292 bytes:
        // block 1 is never written and the tail starts inside block 2.
        if (c.oneIn(4)) {  // data after a hole
          fs::resize_file(host, bytes.size() + B * (1 + c.below(300)));
          // Opening for input as well keeps the existing bytes, which out alone would truncate;
          // ate puts the tail after the hole.
          std::ofstream f(host, std::ios::binary | std::ios::in | std::ios::out | std::ios::ate);
          f << c.bytes(1 + c.below(2 * B));
        }
        contents.push_back(readBytes(host));
        files.push_back(path);
        entry(path, 'f');
      }
    }
  }
  fsmeta::save(dir.string(), meta);
}

// What differs between the folder `dir` and the extraction `out` of its image, entry by entry;
// "" when nothing. NS: nanoseconds of modification times are kept by the format.
inline std::string compareExtracted(const fs::path& dir, const fs::path& out, bool ns) {
  fsmeta::Metadata want = fsmeta::load(dir.string()), got = fsmeta::load(out.string());
  std::map<std::string, const fsmeta::Entry*> byPath;
  for (const auto& e : got.entries) byPath[e.path] = &e;
  std::map<std::pair<dev_t, ino_t>, std::string> firstName;  // host hard links
  for (const auto& w : want.entries) {
    auto it = byPath.find(w.path);
    if (it == byPath.end()) return "/" + w.path + ": missing";
    const fsmeta::Entry& g = *it->second;
    auto sorted = [](auto x) {
      std::sort(x.begin(), x.end());
      return x;
    };
    // The first mismatch in this order is reported. Access, change and creation times are not part
    // of the comparison; hard links are checked below by inode.
    std::string differs = g.type != w.type                                       ? "type"
                          : g.mode != w.mode                                     ? "mode"
                          : g.uid != w.uid                                       ? "uid"
                          : g.gid != w.gid                                       ? "gid"
                          : g.mtime != w.mtime || (ns && g.mtimeNs != w.mtimeNs) ? "mtime"
                          : g.linkTarget != w.linkTarget                         ? "link target"
                          : sorted(g.xattrs) != sorted(w.xattrs)                 ? "xattrs"
                                                                                 : "";
    if (!differs.empty()) return "/" + w.path + ": " + differs + " differs";
    if (w.type == 'f') {
      if (readBytes(dir / w.path) != readBytes(out / w.path)) return "/" + w.path + ": contents differ";
      struct stat st {};
      ::lstat((dir / w.path).c_str(), &st);
      // fresh is true for the first name of a host inode; for later ones first->second is that
      // earlier name. If e3 and e7 are one file, e3 must have 2 links in out, and e7 must share
      // the inode of e3 there.
      auto [first, fresh] = firstName.try_emplace({st.st_dev, st.st_ino}, w.path);
      struct stat a {
      }, b{};
      ::lstat((out / w.path).c_str(), &a);
      ::lstat((out / first->second).c_str(), &b);
      if (!fresh && a.st_ino != b.st_ino) return "/" + w.path + ": hard link to /" + first->second + " lost";
      if (fresh && a.st_nlink != st.st_nlink) return "/" + w.path + ": link count differs";
    }
    byPath.erase(it);
  }
  // ext4 file systems usually carry this folder in the root, and makeTree never creates one by
  // that name.
  byPath.erase("lost+found");
  if (!byPath.empty()) return "/" + byPath.begin()->first + ": not in the folder";
  return "";
}

// Packs `dir`, extracts the image into `out`; "" when everything came back, else what differs.
// The image is left in `image`.
inline std::string roundTrip(const fs::path& dir, const fs::path& out, std::vector<uint8_t>& image) {
  using namespace brelvane::ext4;
  SourceTree tree = fsmeta::scanTree(dir.string(), {});
  WriteOptions opt;
  // Starts at 4 MiB; when that is too small, the retry uses exactly the size the writer asked for,
  // which tests that figure too. A second failure leaves roundTrip as an exception.
  opt.sizeBytes = 4u << 20;
  auto write = [&] {
    writeExt4(tree, opt, [&](uint32_t bs, uint64_t blocks, const std::vector<BlockSpan>&) {
      return makeMemoryImageWriter(image, bs, blocks);
    });
  };
  try {
    write();
  } catch (const TooSmallError& e) {
    opt.sizeBytes = e.needed;
    write();
  }
  std::string errors;
  {
    Reader fs(std::make_unique<MemorySource>("image", image),
              [&](const std::string& w) { errors += "warning: " + w + "\n"; });
    ExtractOptions xo;
    xo.line = [](const std::string&) {};
    xo.error = [&](const std::string& e) { errors += "error: " + e + "\n"; };
    extractAll(fs, out.string(), xo);
  }
  // A warning alone fails the trip, even when the entries would match.
  if (!errors.empty()) return errors;

  // 128-byte inodes have no room for the extra time fields, so nanoseconds are compared only from
  // 256 up.
  return compareExtracted(dir, out, fsmeta::load(dir.string()).image.inodeSize > 128);
}

}  // namespace packtrip
