#pragma once
// Writing one extracted file: made beneath its open folder, filled piece by piece (image
// bytes inside the kernel where the file systems allow it, decoded bytes from memory, zero
// stretches as holes), then given its owner, mode and times. A file that cannot be filled
// is removed, and one cut by a signal too. One writer per thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/fstree/view.h"
#include "formats/io/tree_writer.h"

namespace brelvane::fstree {

// What an extracted entry gets besides its data.
struct Attrs {
  uint32_t mode = 0, uid = 0, gid = 0;  // permission bits
  int64_t atime = 0, mtime = 0;
  uint32_t atimeNs = 0, mtimeNs = 0;
};

// Owners only as ROOT; without it, the entry keeps USER_BITS for the user so the folder can
// be edited and packed (the metadata file keeps the true mode).
void applyOwnerMode(int fd, const Attrs& a, uint32_t userBits, bool root);
void applyTimes(int fd, const Attrs& a);

struct Outcome {
  enum class Kind { Written, NotCreated, Faulted } kind = Kind::Written;
  std::string what;  // why, for the two failures
};

class FileWriter {
 public:
  // OUT_DIR names the output folder in messages.
  FileWriter(const View& fs, const TreeWriter& tree, const std::string& outDir, bool root)
      : fs_(fs), tree_(tree), outDir_(outDir), root_(root) {}

  // Makes NAME in DIR (REL beneath the output folder), lets FILL write its data through
  // put(), sets its SIZE and applies A. A FormatError from FILL removes the file (Faulted);
  // anything else thrown removes it and is thrown on.
  Outcome write(int dir, const std::string& name, const std::string& rel, uint64_t size, const Attrs& a,
                const std::function<void(int fd)>& fill);
  // One piece of the file being written.
  void put(int fd, const Piece& p, const std::string& rel);
  // Every piece, in order.
  void putAll(int fd, const std::vector<Piece>& pieces, const std::string& rel);

 private:
  const View& fs_;
  const TreeWriter& tree_;
  const std::string& outDir_;
  const bool root_;
  bool copyRange_ = true;
  std::vector<char> buf_;
  uint64_t fileEnd_ = 0;  // the end of the bytes written into the file being written

  std::string outPath(const std::string& rel) const { return outDir_ + "/" + rel; }
  void writeAll(int fd, const char* p, size_t len, uint64_t off, const std::string& rel);
  void copyBytes(int fd, uint64_t src, uint64_t dst, uint64_t len, const std::string& rel);
  void copyFrom(const ByteSource& from, int fromFd, uint64_t src, int fd, uint64_t dst, uint64_t len,
                const std::string& rel);
  void writePattern(int fd, uint32_t fill, uint64_t src, uint64_t dst, uint64_t len, const std::string& rel);
};

}  // namespace brelvane::fstree
