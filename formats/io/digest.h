#pragma once
// Digests of bytes given in pieces (OpenSSL's SHA-1, SHA-256 and SHA-512), and bytes as
// lower-case hex text, for fciv, the boot image description, the ramdisk metadata and AVB.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelvane {

class Digest {
 public:
  enum class Kind { Sha1, Sha256, Sha512 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* p, size_t n);
  std::vector<uint8_t> finish();  // the digest; nothing may be added afterwards
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

std::string hexBytes(const uint8_t* p, size_t n);
std::string sha256Hex(const std::string& bytes);

}  // namespace brelvane
