#pragma once
// AVB's on-disk structs, all big-endian: the vbmeta image header, the descriptors it carries,
// the public key header and the footer at the end of a partition image.
#include <cstddef>
#include <cstdint>

#include "formats/io/le.h"

namespace brelvane::avb {

constexpr size_t kBlockAlign = 64;  // the authentication and auxiliary blocks' size unit

struct RawHeader {
  char magic[4];  // "AVB0"
  be32 requiredMajor;
  be32 requiredMinor;
  be64 authSize;
  be64 auxSize;
  be32 algorithm;
  be64 hashOffset;  // offsets into the authentication block
  be64 hashSize;
  be64 signatureOffset;
  be64 signatureSize;
  be64 publicKeyOffset;  // offsets into the auxiliary block
  be64 publicKeySize;
  be64 publicKeyMetadataOffset;
  be64 publicKeyMetadataSize;
  be64 descriptorsOffset;
  be64 descriptorsSize;
  be64 rollbackIndex;
  be32 flags;
  be32 rollbackIndexLocation;
  char releaseString[48];
  uint8_t reserved[80];
};
static_assert(sizeof(RawHeader) == 256);

// Header flags.
constexpr uint32_t kFlagHashtreeDisabled = 1;
constexpr uint32_t kFlagVerificationDisabled = 2;

struct RawFooter {
  char magic[4];  // "AVBf"
  be32 major;
  be32 minor;
  be64 originalSize;
  be64 vbmetaOffset;
  be64 vbmetaSize;
  uint8_t reserved[28];
};
static_assert(sizeof(RawFooter) == 64);

// Every descriptor starts with its tag and the number of bytes that follow (a multiple of 8).
struct RawDescriptor {
  be64 tag;
  be64 following;
};
static_assert(sizeof(RawDescriptor) == 16);

enum Tag : uint64_t { kProperty = 0, kHashtree = 1, kHash = 2, kKernelCmdline = 3, kChainPartition = 4 };

struct RawPropertyDescriptor {
  RawDescriptor d;
  be64 keySize;
  be64 valueSize;
};  // then key, NUL, value, NUL
static_assert(sizeof(RawPropertyDescriptor) == 32);

struct RawHashtreeDescriptor {
  RawDescriptor d;
  be32 dmVerityVersion;
  be64 imageSize;
  be64 treeOffset;
  be64 treeSize;
  be32 dataBlockSize;
  be32 hashBlockSize;
  be32 fecNumRoots;
  be64 fecOffset;
  be64 fecSize;
  char hashAlgorithm[32];
  be32 partitionNameLen;
  be32 saltLen;
  be32 rootDigestLen;
  be32 flags;
  uint8_t reserved[60];
};  // then partition name, salt, root digest
static_assert(sizeof(RawHashtreeDescriptor) == 180);

struct RawHashDescriptor {
  RawDescriptor d;
  be64 imageSize;
  char hashAlgorithm[32];
  be32 partitionNameLen;
  be32 saltLen;
  be32 digestLen;
  be32 flags;
  uint8_t reserved[60];
};  // then partition name, salt, digest
static_assert(sizeof(RawHashDescriptor) == 132);

struct RawKernelCmdlineDescriptor {
  RawDescriptor d;
  be32 flags;
  be32 cmdlineLen;
};  // then the command line
static_assert(sizeof(RawKernelCmdlineDescriptor) == 24);

struct RawChainDescriptor {
  RawDescriptor d;
  be32 rollbackIndexLocation;
  be32 partitionNameLen;
  be32 publicKeyLen;
  be32 flags;
  uint8_t reserved[60];
};  // then partition name, public key
static_assert(sizeof(RawChainDescriptor) == 92);

// An embedded RSA public key: this header, then the modulus and R^2 mod n, each
// keyBits / 8 bytes, big-endian.
struct RawPublicKeyHeader {
  be32 keyBits;
  be32 n0inv;  // -1 / n[0] mod 2^32
};
static_assert(sizeof(RawPublicKeyHeader) == 8);

}  // namespace brelvane::avb
