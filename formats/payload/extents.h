#pragma once
// An operation's extents as one run of bytes: the destination written in order, the
// source read at any position.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/io/file.h"
#include "formats/payload/manifest.h"

namespace brelvane::payload {

// The image a partition is written to, at positions; safe to call from several threads
// for ranges that do not overlap.
class ImageOutput {
 public:
  virtual ~ImageOutput() = default;
  virtual void pwrite(uint64_t offset, const void* buf, size_t len) = 0;
};

class ExtentWriter {
 public:
  ExtentWriter(ImageOutput& out, const std::vector<Extent>& extents, uint32_t blockSize);
  void write(const uint8_t* p, size_t n);  // DecodeError for bytes past the extents
  uint64_t written() const { return written_; }
  uint64_t capacity() const { return capacity_; }

 private:
  ImageOutput& out_;
  const std::vector<Extent>& extents_;
  uint32_t blockSize_;
  size_t index_ = 0;       // the extent being filled
  uint64_t inExtent_ = 0;  // bytes of it already written
  uint64_t written_ = 0, capacity_ = 0;
};

class ExtentView {
 public:
  ExtentView(const ByteSource& image, const std::vector<Extent>& extents, uint32_t blockSize);
  uint64_t size() const { return size_; }
  // N bytes from POS of the run; DecodeError when they pass its end.
  void read(uint64_t pos, uint8_t* buf, size_t n) const;

 private:
  const ByteSource& image_;
  const std::vector<Extent>& extents_;
  uint32_t blockSize_;
  std::vector<uint64_t> starts_;  // each extent's first byte in the run
  uint64_t size_ = 0;
};

}  // namespace brelvane::payload
