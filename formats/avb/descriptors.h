#pragma once
// The descriptors of a vbmeta image, decoded from their stored bytes (every length checked
// against the descriptor), and a hash descriptor encoded again with a new digest.
#include <cstdint>
#include <string>
#include <variant>

namespace brelvane::avb {

struct PropertyDescriptor {
  std::string key, value;
};
struct HashtreeDescriptor {
  uint32_t dmVerityVersion = 0;
  uint64_t imageSize = 0, treeOffset = 0, treeSize = 0;
  uint32_t dataBlockSize = 0, hashBlockSize = 0, fecNumRoots = 0;
  uint64_t fecOffset = 0, fecSize = 0;
  std::string hashAlgorithm, partition, salt, rootDigest;
  uint32_t flags = 0;
};
struct HashDescriptor {
  uint64_t imageSize = 0;
  std::string hashAlgorithm, partition, salt, digest;
  uint32_t flags = 0;
};
struct KernelCmdlineDescriptor {
  uint32_t flags = 0;
  std::string cmdline;
};
struct ChainDescriptor {
  uint32_t rollbackIndexLocation = 0;
  std::string partition, publicKey;
  uint32_t flags = 0;
};
struct UnknownDescriptor {
  uint64_t tag = 0, size = 0;
};
using Descriptor = std::variant<PropertyDescriptor, HashtreeDescriptor, HashDescriptor,
                                KernelCmdlineDescriptor, ChainDescriptor, UnknownDescriptor>;

// One descriptor's whole stored bytes (tag and length included, as the vbmeta walk cut
// them). Refuses (FormatError naming NAME) lengths that pass the descriptor's end.
Descriptor decodeDescriptor(const std::string& name, const std::string& bytes);

// The stored hash descriptor `bytes` with the image size and digest of `d`; the rest
// (reserved bytes included) as stored.
std::string encodeHashDescriptor(const std::string& bytes, const HashDescriptor& d);

std::string describeDescriptor(const Descriptor& d);

// S with every byte outside printable ASCII shown as "?", for text read from a file.
std::string printable(const std::string& s);

}  // namespace brelvane::avb
