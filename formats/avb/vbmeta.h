#pragma once
// A vbmeta image: its header, authentication block (hash and signature) and auxiliary block
// (descriptors, public key, its metadata). Read with every offset and length checked, and
// written again after changes, signed with a key, unsigned, or with the old authentication
// block kept.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/avb/algorithm.h"
#include "formats/avb/layout.h"

namespace brelvane::avb {

class SigningKey;

constexpr uint64_t kHeaderSize = sizeof(RawHeader);
constexpr uint64_t kMaxVbmetaSize = 64 * 1024;  // what a bootloader reads at most

struct Vbmeta {
  RawHeader header{};                    // as read; encoding sets the sizes and offsets anew
  Algorithm algorithm{};                 // the header's
  std::string auth;                      // the authentication block as read
  std::vector<std::string> descriptors;  // each one's stored bytes, tag and length included
  std::string publicKey, publicKeyMetadata;
  std::string signedBytes;  // header and auxiliary block as read: what the hash covers

  uint32_t flags() const { return header.flags; }
};

// The vbmeta image at the start of BYTES (what follows its blocks is ignored). Refuses
// (FormatError naming NAME) a bad magic, an unknown algorithm or major version, and any
// size, offset or descriptor length that passes its block.
Vbmeta parseVbmeta(const std::string& name, const std::string& bytes);
// The size of the blocks the header at P (256 bytes, magic checked) announces, checked
// against kMaxVbmetaSize.
uint64_t vbmetaSize(const std::string& name, const uint8_t* header);

struct SignatureCheck {
  enum State { Unsigned, Valid, Invalid } state;
  std::string why;  // for Invalid
};
SignatureCheck checkSignature(const Vbmeta& v);

// The image with its descriptors and header fields as V has them now.
std::string encodeSigned(const Vbmeta& v, const SigningKey& key);  // SHA-512 kept if V used it
std::string encodeUnsigned(const Vbmeta& v);                       // algorithm NONE, no key
std::string encodeKeepingAuth(const Vbmeta& v);                    // the old hash and signature, now stale

std::string describeVbmeta(const Vbmeta& v);

}  // namespace brelvane::avb
