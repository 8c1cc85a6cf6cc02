#pragma once
// Where a producer that works in pieces (an archive writer, a compressor) puts its bytes.
#include <cstddef>
#include <string>

namespace brelvane {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void put(const void* p, size_t n) = 0;
};

// Collects everything in memory, for bytes known to be small.
class StringSink : public ByteSink {
 public:
  void put(const void* p, size_t n) override { bytes.append(static_cast<const char*>(p), n); }
  std::string bytes;
};

}  // namespace brelvane
