#pragma once
// The manifest of an A/B OTA payload as plain values: partitions, their operations and
// extents, the dynamic partition groups. Nothing of the protobuf runtime shows here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brelvane::payload {

// Operation kinds by their number in the format.
enum OpKind : uint32_t {
  kReplace = 0,
  kReplaceBz = 1,
  kMove = 2,
  kBsdiff = 3,
  kSourceCopy = 4,
  kSourceBsdiff = 5,
  kZero = 6,
  kDiscard = 7,
  kReplaceXz = 8,
  kPuffdiff = 9,
  kBrotliBsdiff = 10,
  kZucchini = 11,
  kLz4diffBsdiff = 12,
  kLz4diffPuffdiff = 13,
  kReplaceZstd = 14,
};

// "REPLACE_XZ"; "kind 42" for a number the format does not define.
std::string kindName(uint32_t kind);
bool readsSource(uint32_t kind);  // SOURCE_COPY and the bsdiff kinds

struct Extent {
  uint64_t startBlock = 0;
  uint64_t numBlocks = 0;
};

struct Operation {
  uint32_t kind = 0;
  uint64_t dataOffset = 0;  // into the data blobs that follow the metadata
  uint64_t dataLength = 0;
  std::vector<Extent> src, dst;
  std::string dataHash;  // SHA-256 of the blob, empty when the payload gives none
  std::string srcHash;   // SHA-256 of the source bytes, empty when none
};

struct PartitionInfo {
  bool present = false;
  uint64_t size = 0;
  std::string hash;  // SHA-256, empty when none
};

struct Partition {
  std::string name;
  PartitionInfo oldInfo, newInfo;
  std::vector<Operation> ops;
  bool incremental() const;  // some operation reads the old image
};

struct DynamicGroup {
  std::string name;
  uint64_t size = 0;  // the group's maximum size
  std::vector<std::string> partitions;
};

// Where the dynamic partitions of the super partition go, as the payload describes them.
struct DynamicPartitions {
  bool present = false;
  std::vector<DynamicGroup> groups;
  bool snapshotEnabled = false;  // Virtual A/B
  bool vabcEnabled = false;      // Virtual A/B compression
  std::string vabcCompression;
  uint32_t cowVersion = 0;
};

struct Manifest {
  uint32_t blockSize = 4096;
  uint32_t minorVersion = 0;
  bool hasSignatures = false;
  uint64_t signaturesOffset = 0, signaturesSize = 0;  // into the data blobs
  std::vector<Partition> partitions;
  DynamicPartitions dynamic;
  bool partialUpdate = false;
  std::string securityPatchLevel;
};

// Largest manifest read; real ones are well under a few MiB.
constexpr uint64_t kMaxManifestBytes = 16 << 20;

// Decodes and checks the manifest (LABEL names the payload in errors): block size, names,
// operation kinds, extents inside their partitions, blobs inside DATA_BYTES, hash lengths.
Manifest parseManifest(const std::string& label, const uint8_t* bytes, size_t len, uint64_t dataBytes);

// The signature entries of a Signatures message: each one's bytes (cut to its unpadded size).
std::vector<std::string> parseSignatures(const std::string& label, const uint8_t* bytes, size_t len);

}  // namespace brelvane::payload
