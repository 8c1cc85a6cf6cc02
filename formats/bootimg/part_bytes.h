#pragma once
// The bytes of one part of an image as pieces: some in memory, some read from a file when
// they are used, so that a large ramdisk is never held whole.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/io/file.h"

namespace brelvane::bootimg {

class PartBytes {
 public:
  PartBytes() = default;
  explicit PartBytes(std::string bytes) { append(std::move(bytes)); }
  explicit PartBytes(std::shared_ptr<const ByteSource> src) { append(std::move(src)); }
  // Bytes that stay where they are: BYTES must outlive this.
  static PartBytes borrow(const std::string& bytes);

  void prepend(std::string bytes);
  void append(std::string bytes);
  void append(std::shared_ptr<const ByteSource> src);
  void append(const PartBytes& other);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every byte in order, in pieces of at most 1 MiB. A file that changed size since it was
  // opened is refused.
  void each(const std::function<void(const void*, size_t)>& use) const;
  std::string sha256Hex() const;

 private:
  struct Piece {
    const char* data = nullptr;  // bytes in memory, or null for `src`
    size_t size = 0;
    std::shared_ptr<const void> owner;
    std::shared_ptr<const ByteSource> src;
  };
  static Piece owned(std::string bytes);
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace brelvane::bootimg
