#pragma once
// Byte sources and sinks shared by every format: positional reads from a file or memory,
// and an output file that grows progressively, writes holes, and vanishes on failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/io/fd.h"
#include "formats/io/pending.h"

namespace brelvane {

// A stretch of a source's bytes as the source holds them, so that a copy can move them the
// cheapest way: inside the kernel, as a pattern, as a hole, or from memory.
struct SourcePiece {
  enum class Kind : uint8_t {
    Data,    // the bytes of SOURCE (a source with no finer pieces) at AT
    Fill,    // FILL's 4 bytes repeated from source offsets that are multiples of 4; a file's
             // hole is a fill of zeros with SOURCE set to the file
    Hole,    // bytes the source leaves undefined (a sparse image's don't-care blocks); they
             // read as zeros
    Memory,  // BYTES, valid during the call only
  };
  Kind kind = Kind::Data;
  uint64_t offset = 0, length = 0;  // in the source
  const class ByteSource* source = nullptr;
  uint64_t at = 0;
  uint32_t fill = 0;  // as stored (little-endian)
  const uint8_t* bytes = nullptr;

  bool zeros() const { return kind == Kind::Hole || (kind == Kind::Fill && fill == 0); }
};
using PieceVisitor = std::function<void(const SourcePiece&)>;

// Random-access input. read() fills exactly `len` bytes at `offset` or throws FormatError
// naming the source ("FILE: unexpected end of file at offset N"). Reading changes nothing, so
// several threads may read one source at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  virtual void read(uint64_t offset, void* buf, size_t len) const = 0;
  virtual const std::string& name() const = 0;
  // Calls VISIT for the consecutive pieces that make up LEN bytes at OFFSET; throws
  // FormatError naming the source when they run past its end.
  virtual void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const = 0;
  // Refuses (FormatError naming the source) a source whose bytes changed size since it was
  // opened: a reader that took all of it then holds no silently cut copy. Bytes that
  // cannot change pass.
  virtual void requireUnchanged() const {}
  // Checks the checksums the source's format carries over its bytes (a sparse image's
  // CRC32 chunks): FormatError naming the source and what failed. Others pass.
  virtual void verifyChecksums() const {}
  // The open file whose bytes these are, offset for offset, for copies inside the kernel;
  // -1 when there is none.
  virtual int fd() const { return -1; }
};

class FileSource : public ByteSource {
 public:
  // Throws FormatError when PATH cannot be opened or is not a regular file.
  explicit FileSource(const std::string& path);
  FileSource(Fd fd, const std::string& name);  // an input already opened (see open.h)
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, void* buf, size_t len) const override;
  const std::string& name() const override { return name_; }
  // Data and, where the file system tells them (SEEK_DATA / SEEK_HOLE), holes as zero fills.
  void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const override;
  void requireUnchanged() const override;
  int fd() const override { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool holeFree_ = false;  // no hole below size_ when opened
};

class MemorySource : public ByteSource {
 public:
  MemorySource(std::string name, std::vector<uint8_t> bytes);
  MemorySource(std::string name, const uint8_t* data, size_t len);
  uint64_t size() const override { return bytes_.size(); }
  void read(uint64_t offset, void* buf, size_t len) const override;
  const std::string& name() const override { return name_; }
  void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const override;

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
};

// Output file written front to back (or at positions). Unwritten and skipped ranges stay
// holes. Unless commit() is called, the destructor removes the file, so an output exists
// exactly when the step succeeded. Every write failure (a full disk) throws FormatError
// naming the file.
//
// Whatever sits at the name (a stale output, a link, a FIFO) is replaced by a new regular
// file; nothing is ever written through a link. A second run on the same output is refused
// while the first one writes it (an advisory lock). The first 4 KiB, which make a file
// recognisable (a superblock region, a sparse header, a boot magic), reach the disk last,
// so a cut file never looks whole. An output that nobody watches grow is written as
// "NAME.incomplete" and renamed when complete; a leftover of a killed run is replaced.
class OutputFile {
 public:
  enum class Publish { InPlace, OnCommit };
  explicit OutputFile(const std::string& path, Publish publish = Publish::InPlace);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* buf, size_t len);                    // at the current position
  void pwrite(uint64_t offset, const void* buf, size_t len);  // at a position; does not move it
  void skip(uint64_t len);                                    // leave a hole, move on
  // What the file holds at OFFSET so far, the held head included (zeros past its end).
  void readBack(uint64_t offset, void* buf, size_t len) const;
  void writeMaybeSparse(const void* buf, size_t len);  // all-zero blocks become holes
  // LEN bytes of SRC from SRC_OFFSET, moved inside the kernel (copy_file_range) where the
  // file systems allow it, else through a buffer. Zeros in the data are written, not holes.
  void copyFrom(const ByteSource& src, uint64_t srcOffset, uint64_t len);  // at the position
  void copyFromAt(uint64_t offset, const ByteSource& src, uint64_t srcOffset,
                  uint64_t len);  // at a position; does not move it
  uint64_t position() const { return pos_; }
  // Refuses (FormatError naming the file) to go on when the file system holding the output
  // has not BYTES free for the data about to be written (holes take none).
  void requireSpace(uint64_t bytes) const;
  void setSize(uint64_t size);  // final length (holes at the end are kept as holes)
  void commit();                // fsync-free close; keeps the file
  const std::string& path() const { return path_; }

  static constexpr size_t kHeldBytes = 4096;
  static constexpr const char* kIncompleteSuffix = ".incomplete";

 private:
  void writeOut(uint64_t offset, const void* buf, size_t len);  // bypasses the held head
  std::string path_, name_, writeName_;
  Fd dir_;
  int fd_ = -1;
  uint64_t pos_ = 0;
  bool committed_ = false;
  std::unique_ptr<PendingRemoval> pending_;
  uint8_t head_[kHeldBytes] = {};
  size_t headEnd_ = 0;            // bytes of head_ written so far
  bool kernelCopy_ = true;        // cleared when copy_file_range cannot serve these files
  std::vector<uint8_t> copyBuf_;  // the fallback's buffer, made on first use
};

bool isAllZero(const void* buf, size_t len);

// Removes the regular file at PATH, an earlier run's output, unless another run is writing
// it. For a step that fails after its inputs were checked: its old output must not pass
// for this run's result.
void removeStaleOutput(const std::string& path);

}  // namespace brelvane
