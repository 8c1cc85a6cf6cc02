#pragma once
// The new-data stream of a block OTA ("system.new.dat"), plain or brotli-compressed
// ("system.new.dat.br"), read front to back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brelvane {

class OutputFile;

class NewDataReader {
 public:
  virtual ~NewDataReader() = default;
  // Writes the next LEN bytes at OFFSET of OUT (plain data is copied in the kernel), or
  // throws FormatError saying where the data ended.
  virtual void copyTo(OutputFile& out, uint64_t offset, uint64_t len) = 0;
  // Plain files know their size up front; brotli streams only while reading.
  virtual bool sizeKnown() const = 0;
  virtual uint64_t size() const = 0;
  virtual bool hasMore() = 0;  // data left after what was read
};

// Brotli is recognised by the name ending in ".br" (the format has no magic number).
bool isBrotliName(const std::string& path);
std::unique_ptr<NewDataReader> openNewData(const std::string& path);

}  // namespace brelvane
