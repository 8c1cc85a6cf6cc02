#pragma once
// Streams of compressed bytes decoded piece by piece (bzip2, xz, zstd, brotli, or stored),
// so that an operation's memory is bounded by buffers, never by its size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace brelvane::payload {

class Payload;

// What a decoder found wrong; the caller names the partition and operation.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes in pieces; read() answers 0 only at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual size_t read(uint8_t* buf, size_t cap) = 0;
};

// LEN bytes of a payload's data blobs from DATA_OFFSET.
class BlobReader : public ByteReader {
 public:
  BlobReader(const Payload& payload, uint64_t dataOffset, uint64_t len)
      : payload_(payload), pos_(dataOffset), left_(len) {}
  size_t read(uint8_t* buf, size_t cap) override;

 private:
  const Payload& payload_;
  uint64_t pos_, left_;
};

enum class Codec { Stored, Bzip2, Xz, Zstd, Brotli };

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Up to CAP decoded bytes; 0 only once the stream has ended and all input is used.
  // DecodeError for damaged or cut data and for bytes after the stream's end.
  virtual size_t read(uint8_t* out, size_t cap) = 0;
};

std::unique_ptr<Decoder> makeDecoder(Codec codec, ByteReader& in);

// Most memory one xz stream may need to decode (its dictionary).
constexpr uint64_t kXzMemoryLimit = 96 << 20;

}  // namespace brelvane::payload
