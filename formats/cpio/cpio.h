#pragma once
// cpio archives in the "newc" (070701) and "crc" (070702) formats, as Linux initramfs uses.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/io/sink.h"

namespace brelvane::cpio {

// Type bits of `mode`.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kRegular = 0100000;
constexpr uint32_t kDirectory = 0040000;
constexpr uint32_t kSymlink = 0120000;
constexpr uint32_t kCharDev = 0020000;
constexpr uint32_t kBlockDev = 0060000;
constexpr uint32_t kFifo = 0010000;
constexpr uint32_t kSocket = 0140000;

constexpr size_t kHeaderSize = 110;      // "0707xx" and 13 fields of 8 hex digits
constexpr uint32_t kMaxNameSize = 4096;  // including the terminating NUL
constexpr const char* kTrailerName = "TRAILER!!!";

struct Entry {
  bool crcFormat = false;  // 070702: `check` is the byte sum of the data
  uint32_t ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0;
  uint32_t devMajor = 0, devMinor = 0, rdevMajor = 0, rdevMinor = 0, check = 0;
  std::string name;       // as stored, without the NUL
  std::string data;       // file bytes or symlink target
  uint64_t padAfter = 0;  // zero bytes after this record (padding after a trailer)

  uint32_t type() const { return mode & kTypeMask; }
  bool isTrailer() const { return name == kTrailerName; }
};

// Parses a whole archive (possibly several concatenated, separated by zero padding).
// `source` names the data in error messages. Throws FormatError on any damage.
std::vector<Entry> parse(const std::string& source, const uint8_t* data, size_t size);

// Serialises the entries exactly: header fields as given (filesize and namesize from the
// strings; `check` recomputed for the crc format), 4-byte alignment, padAfter zeros.
std::string write(const std::vector<Entry>& entries);

// Writes records in pieces: begin() with the header fields of an entry, then exactly
// `dataSize` bytes through data(), then end(). `check` goes in the crc format's header.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(ByteSink& out) : out_(out) {}
  void begin(const Entry& e, uint64_t dataSize, uint32_t check);
  void data(const void* p, size_t n);
  void end(const Entry& e);

 private:
  void pad();
  ByteSink& out_;
  uint64_t pos_ = 0;
};

// The bytes ArchiveWriter takes for a record with these sizes, starting at offset POS.
uint64_t recordEnd(uint64_t pos, size_t nameSize, uint64_t dataSize, uint64_t padAfter);

// Byte sum of the data, the "crc" format's check value.
uint32_t byteSum(const std::string& data);

}  // namespace brelvane::cpio
