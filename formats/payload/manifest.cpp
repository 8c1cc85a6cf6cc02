/*
 * Decodes a payload's manifest and signature block into plain structs and refuses what later code
 * could not rely on. parseManifest bounds the size, counts operations and extents on the raw bytes
 * with Wire, and only then runs the protobuf parser. For each partition it fills the old and new
 * sizes first, because operation() checks extents against them. Since extents, data ranges and
 * hash lengths are checked here, the extraction code can do its block arithmetic without testing
 * for overflow again. A failed check ends in fail() with the payload's label.
 */
#include "formats/payload/manifest.h"

#include <set>

#include "formats/io/error.h"
#include "formats/payload/update_metadata.pb.h"

namespace brelvane::payload {

namespace {

constexpr size_t kHashBytes = 32;
constexpr size_t kMaxPartitions = 1024;
constexpr size_t kMaxNameBytes = 200;  // leaves room for ".img.incomplete" in a 255-byte name
// 256 TiB. The limit also leaves room for rounding up: size + blockSize - 1 cannot overflow below.
constexpr uint64_t kMaxPartitionBytes = uint64_t(1) << 48;
// Operations and extents the manifest may name. Each costs ~70 bytes once parsed, so a
// manifest of tiny empty entries cannot make the parse take gigabytes.
constexpr uint64_t kMaxEntries = 2 << 20;

// Just enough of the protobuf wire format to count operations and extents before parsing.
class Wire {
 public:
  Wire(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ >= end_; }
  // Takes seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
  // 0x2c + (2 << 7) = 300. False when the bytes run out or ten of them bring no end.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // The next field: its number, and its bytes when it is length-delimited.
  bool next(uint64_t& field, Wire& body, bool& delimited) {
    uint64_t key, n;
    if (!varint(key)) return false;
    // The key packs number and wire type: 0x6a is 106, so field 13 of type 2, a length-delimited
    // partition entry.
    field = key >> 3;
    delimited = (key & 7) == 2;
    switch (key & 7) {
      case 0:
        return varint(n);
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2:
        // The length is compared with the bytes left before p_ moves, so BODY, a view into the
        // same buffer, cannot reach past its end.
        if (!varint(n) || n > uint64_t(end_ - p_)) return false;
        body = Wire(p_, size_t(n));
        p_ += n;
        return true;
      default:
        return false;
    }
  }

 private:
  bool skip(size_t n) {
    if (n > size_t(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Operations plus extents in PARTITIONS (field 13) > OPERATIONS (8) > EXTENTS (4, 6).
// Damage is left for the parser to report.
uint64_t countEntries(Wire w, int depth) {
  static const uint64_t kInto[] = {13, 8};
  uint64_t count = 0, field;
  bool delimited;
  for (Wire body(nullptr, 0); !w.done() && w.next(field, body, delimited);) {
    if (!delimited) continue;
    // An operation adds one for itself plus its extents, while a partition adds only what it
    // holds: one partition with one operation of two extents counts 3.
    if (depth == 2 && (field == 4 || field == 6)) ++count;
    if (depth < 2 && field == kInto[depth]) count += (depth == 1) + countEntries(body, depth + 1);
  }
  return count;
}

// Indexed by OpKind, so the order must follow that enum's numbers.
const char* const kNames[] = {"REPLACE",        "REPLACE_BZ",       "MOVE",          "BSDIFF",
                              "SOURCE_COPY",    "SOURCE_BSDIFF",    "ZERO",          "DISCARD",
                              "REPLACE_XZ",     "PUFFDIFF",         "BROTLI_BSDIFF", "ZUCCHINI",
                              "LZ4DIFF_BSDIFF", "LZ4DIFF_PUFFDIFF", "REPLACE_ZSTD"};

std::string where(const std::string& part, size_t op, uint32_t kind) {
  return "partition " + part + ", operation " + std::to_string(op) + " (" + kindName(kind) + ")";
}

// The name becomes NAME.img in the output and source folders, so it must stay a single path
// component.
void checkName(const std::string& label, const std::string& name) {
  bool bad = name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
  // negative and count as control characters.
  for (char c : name) bad = bad || c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20;
  if (bad) fail(label, "partition name \"" + name + "\" cannot be a file name");
}

PartitionInfo info(const std::string& label, const std::string& part, bool has, const pb::PartitionInfo& in,
                   const char* which) {
  PartitionInfo out;
  // A message without a size counts as absent; for the new image that is refused later, for the
  // old one it only loosens the bound on source extents.
  out.present = has && in.has_size();
  out.size = in.size();
  out.hash = in.hash();
  if (!out.hash.empty() && out.hash.size() != kHashBytes)
    fail(label, "partition " + part + ": " + which + " hash has " + std::to_string(out.hash.size()) +
                    " bytes, not 32");
  if (out.size > kMaxPartitionBytes)
    fail(label,
         "partition " + part + ": " + which + " size " + std::to_string(out.size) + " is implausibly large");
  return out;
}

// Extents of one operation, each inside BLOCKS; returns their total in blocks.
uint64_t extents(const std::string& label, const std::string& at,
                 const google::protobuf::RepeatedPtrField<pb::Extent>& in, uint64_t blocks, const char* what,
                 std::vector<Extent>& out) {
  uint64_t total = 0;
  out.reserve(in.size());
  for (const auto& e : in) {
    uint64_t end;
    if (e.num_blocks() == 0) fail(label, at + ": empty " + what + " extent");
    // The sum is tested for wrapping first; otherwise a huge start block could wrap to a small end
    // and pass the bound.
    if (addOverflows(e.start_block(), e.num_blocks(), end) || end > blocks)
      fail(label, at + ": " + what + " extent of blocks " + std::to_string(e.start_block()) + "+" +
                      std::to_string(e.num_blocks()) + " runs past the partition's " +
                      std::to_string(blocks) + " blocks");
    if (addOverflows(total, e.num_blocks(), total)) fail(label, at + ": " + what + " extents overflow");
    out.push_back({e.start_block(), e.num_blocks()});
  }
  return total;
}

Operation operation(const std::string& label, const Partition& part, size_t index,
                    const pb::InstallOperation& in, uint64_t blockSize, uint64_t dataBytes) {
  Operation op;
  if (!in.has_type())
    fail(label, "partition " + part.name + ", operation " + std::to_string(index) + ": no kind");
  op.kind = in.type();
  const std::string at = where(part.name, index, op.kind);
  if (op.kind > kReplaceZstd) fail(label, at + ": unknown operation kind");
  if (op.kind == kMove || op.kind == kBsdiff)
    fail(label, at + ": an operation of the first payload version, which this reader does not apply");
  op.dataOffset = in.data_offset();
  op.dataLength = in.data_length();
  uint64_t end;
  if (addOverflows(op.dataOffset, op.dataLength, end) || end > dataBytes)
    fail(label, at + ": its data (" + std::to_string(op.dataLength) + " bytes at data offset " +
                    std::to_string(op.dataOffset) + ") runs past the end of the payload");
  op.dataHash = in.data_sha256_hash();
  op.srcHash = in.src_sha256_hash();
  if (!op.dataHash.empty() && op.dataHash.size() != kHashBytes)
    fail(label, at + ": data hash is not 32 bytes");
  if (!op.srcHash.empty() && op.srcHash.size() != kHashBytes)
    fail(label, at + ": source hash is not 32 bytes");

  // Rounds up, so a last partial block may be written: 10000 bytes at 4096 per block are 3 blocks.
  const uint64_t newBlocks = (part.newInfo.size + blockSize - 1) / blockSize;
  uint64_t dstBlocks = extents(label, at, in.dst_extents(), newBlocks, "destination", op.dst);
  uint64_t dstBytes;
  if (dstBlocks == 0) fail(label, at + ": no destination extents");
  // The product is needed below, and its check lets other code multiply the blocks of an
  // operation's destination by the block size freely.
  if (mulOverflows(dstBlocks, blockSize, dstBytes)) fail(label, at + ": destination extents overflow");
  if (readsSource(op.kind)) {
    // Without the old size, the old image's own size bounds the source extents later.
    const uint64_t oldBlocks = part.oldInfo.present ? (part.oldInfo.size + blockSize - 1) / blockSize
                                                    : kMaxPartitionBytes / blockSize;
    uint64_t srcBlocks = extents(label, at, in.src_extents(), oldBlocks, "source", op.src);
    if (srcBlocks == 0) fail(label, at + ": no source extents");
    // Only the totals must agree; the extents on the two sides may be cut differently, since the
    // copy streams one into the other.
    if (op.kind == kSourceCopy && srcBlocks != dstBlocks)
      fail(label, at + ": copies " + std::to_string(srcBlocks) + " blocks into " + std::to_string(dstBlocks));
  } else if (in.src_extents_size() != 0) {
    fail(label, at + ": source extents on an operation that reads no source");
  }
  // These three kinds produce their output without a blob; the others need one to decode or patch
  // from.
  bool needsData = op.kind != kZero && op.kind != kDiscard && op.kind != kSourceCopy;
  if (needsData && op.dataLength == 0) fail(label, at + ": no data");
  // Stored data is copied as it is, so it must fill the extents exactly: two 4096-byte blocks need
  // 8192 bytes, even when the image ends inside the second.
  if (op.kind == kReplace && op.dataLength != dstBytes)
    fail(label, at + ": " + std::to_string(op.dataLength) + " bytes of data for " + std::to_string(dstBytes) +
                    " bytes of extents");
  return op;
}

}  // namespace

std::string kindName(uint32_t kind) {
  if (kind < sizeof kNames / sizeof kNames[0]) return kNames[kind];
  return "kind " + std::to_string(kind);
}

// Also decides which partitions count as incremental and so need an old image; a kind not listed
// here has its source extents refused by operation().
bool readsSource(uint32_t kind) {
  return kind == kSourceCopy || kind == kSourceBsdiff || kind == kBrotliBsdiff || kind == kPuffdiff ||
         kind == kZucchini || kind == kLz4diffBsdiff || kind == kLz4diffPuffdiff;
}

bool Partition::incremental() const {
  for (const auto& op : ops)
    if (readsSource(op.kind)) return true;
  return false;
}

Manifest parseManifest(const std::string& label, const uint8_t* bytes, size_t len, uint64_t dataBytes) {
  if (len > kMaxManifestBytes) fail(label, "manifest of " + std::to_string(len) + " bytes is too large");
  // Done before ParseFromArray because the parser allocates an object for each entry; afterwards
  // the memory would already be spent. The length limit above also keeps the cast to int in range.
  const uint64_t entries = countEntries(Wire(bytes, len), 0);
  if (entries > kMaxEntries)
    fail(label, "the manifest names " + std::to_string(entries) + " operations and extents, more than " +
                    std::to_string(kMaxEntries));
  pb::DeltaArchiveManifest in;
  if (!in.ParseFromArray(bytes, static_cast<int>(len)))
    fail(label, "the manifest is not a valid protobuf message");

  Manifest m;
  m.blockSize = in.block_size();
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999 is
  // 4992.
  if (m.blockSize < 512 || m.blockSize > (1u << 20) || (m.blockSize & (m.blockSize - 1)))
    fail(label, "block size " + std::to_string(m.blockSize) + " is not a power of two from 512 to 1 MiB");
  m.minorVersion = in.minor_version();
  m.partialUpdate = in.partial_update();
  m.securityPatchLevel = in.security_patch_level();
  // Both fields are needed; with one alone the manifest is taken to name no signatures.
  if (in.has_signatures_offset() && in.has_signatures_size()) {
    m.hasSignatures = true;
    m.signaturesOffset = in.signatures_offset();
    m.signaturesSize = in.signatures_size();
    uint64_t end;
    if (addOverflows(m.signaturesOffset, m.signaturesSize, end) || end > dataBytes)
      fail(label, "the signatures (" + std::to_string(m.signaturesSize) + " bytes at data offset " +
                      std::to_string(m.signaturesOffset) + ") run past the end of the payload");
  }

  if (in.partitions_size() > int(kMaxPartitions))
    fail(label, std::to_string(in.partitions_size()) + " partitions are more than " +
                    std::to_string(kMaxPartitions));
  std::set<std::string> seen;
  for (const auto& p : in.partitions()) {
    Partition part;
    part.name = p.partition_name();
    checkName(label, part.name);
    // Two partitions of one name would write the same output file.
    if (!seen.insert(part.name).second) fail(label, "partition " + part.name + " appears twice");
    part.oldInfo = info(label, part.name, p.has_old_partition_info(), p.old_partition_info(), "old");
    part.newInfo = info(label, part.name, p.has_new_partition_info(), p.new_partition_info(), "new");
    if (!part.newInfo.present) fail(label, "partition " + part.name + ": no new size");
    part.ops.reserve(p.operations_size());
    for (int i = 0; i < p.operations_size(); ++i)
      part.ops.push_back(operation(label, part, size_t(i), p.operations(i), m.blockSize, dataBytes));
    m.partitions.push_back(std::move(part));
  }

  if (in.has_dynamic_partition_metadata()) {
    const auto& d = in.dynamic_partition_metadata();
    m.dynamic.present = true;
    m.dynamic.snapshotEnabled = d.snapshot_enabled();
    m.dynamic.vabcEnabled = d.vabc_enabled();
    m.dynamic.vabcCompression = d.vabc_compression_param();
    m.dynamic.cowVersion = d.cow_version();
    // Copied as stated; group members are not matched against the partitions above.
    for (const auto& g : d.groups()) {
      DynamicGroup group{g.name(), g.size(), {g.partition_names().begin(), g.partition_names().end()}};
      m.dynamic.groups.push_back(std::move(group));
    }
  }
  return m;
}

std::vector<std::string> parseSignatures(const std::string& label, const uint8_t* bytes, size_t len) {
  pb::Signatures in;
  if (!in.ParseFromArray(bytes, static_cast<int>(len)))
    fail(label, "the signature block is not a valid protobuf message");
  std::vector<std::string> out;
  for (const auto& s : in.signatures()) {
    std::string data = s.data();
    if (s.has_unpadded_signature_size()) {
      // Without this check resize would lengthen the entry with zero bytes instead of cutting
      // padding. A 72-byte entry with unpadded size 70 keeps its first 70 bytes.
      if (s.unpadded_signature_size() > data.size())
        fail(label, "a signature's unpadded size " + std::to_string(s.unpadded_signature_size()) +
                        " is larger than its " + std::to_string(data.size()) + " bytes");
      data.resize(s.unpadded_signature_size());
    }
    out.push_back(std::move(data));
  }
  return out;
}

}  // namespace brelvane::payload
