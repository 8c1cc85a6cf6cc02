#pragma once
// Ramdisk compressions the Linux kernel unpacks, told apart by their magic bytes only.
#include <cstdint>
#include <memory>
#include <string>

#include "formats/io/sink.h"

namespace brelvane::bootimg {

enum class Compression { None, Gzip, Lz4Legacy, Lz4Frame, Xz, Lzma, Unsupported };

// Recognises the format from the first bytes; `unsupportedName` receives the name of a
// format that is known but not handled here (bzip2, lzop, zstd) or "unknown".
Compression detect(const uint8_t* data, size_t size, std::string* unsupportedName = nullptr);

const char* compressionName(Compression c);  // "gzip", "lz4-legacy", "lz4", "xz", "lzma", "none"
bool compressionFromName(const std::string& name, Compression& out);

constexpr uint64_t kMaxRamdiskBytes =
    256ULL << 20;  // a larger unpacked ramdisk is refused (real ones are tens of MB)

// Decompresses a whole stream (concatenated streams of the same format and zero padding
// after it are accepted). Throws FormatError naming `source` on damage or a result over
// kMaxRamdiskBytes.
std::string decompress(const std::string& source, Compression c, const uint8_t* data, size_t size);

// Compresses for the kernel: gzip without name or time, LZ4 legacy frames of 8 MiB,
// LZ4 frames, xz with CRC32 checks, legacy lzma. The input is given in pieces through
// put(), exactly `inputSize` bytes (an LZ4 frame records it), then finish(); the result
// goes to `out` as it is made, and the memory used does not grow with the input.
class Compressor : public ByteSink {
 public:
  virtual void finish() = 0;
};
std::unique_ptr<Compressor> compressor(const std::string& source, Compression c, uint64_t inputSize,
                                       ByteSink& out);

// The same for bytes already in memory.
std::string compress(const std::string& source, Compression c, const std::string& data);

}  // namespace brelvane::bootimg
