/*
 * Converts AVB descriptors between raw bytes, typed values and text. decodeDescriptor chooses the
 * type by tag; for a known tag, Tail checks that the fixed struct fits, fixedPart copies it, and
 * the variable fields are then taken in stored order. encodeHashDescriptor writes a changed hash
 * descriptor on the basis of the old bytes, and describeDescriptor formats a decoded value for a
 * listing.
 */
#include "formats/avb/descriptors.h"

#include <cstring>

#include "formats/avb/layout.h"
#include "formats/io/digest.h"
#include "formats/io/error.h"

namespace brelvane::avb {

namespace {

// The variable part after a descriptor's fixed struct, taken piece by piece.
class Tail {
 public:
  // Refusing a descriptor shorter than its fixed struct keeps pos_ within bytes_, which the
  // unsigned subtraction in take relies on.
  Tail(const std::string& name, const std::string& bytes, size_t fixed, const char* what)
      : name_(name), bytes_(bytes), pos_(fixed), what_(what) {
    if (bytes.size() < fixed)
      fail(name, std::string(what) + " descriptor of " + std::to_string(bytes.size()) +
                     " bytes is shorter than its " + std::to_string(fixed) + "-byte header");
  }
  std::string take(uint64_t len, const char* field) {
    // Compares with what is left instead of adding len to pos_, since a huge 64-bit length from
    // the image could wrap the sum. With 100 bytes and pos_ at 32, a length of 68 passes and 69
    // fails.
    if (len > bytes_.size() - pos_)
      fail(name_, std::string(what_) + " descriptor's " + field + " length " + std::to_string(len) +
                      " passes the descriptor's end (" + std::to_string(bytes_.size() - pos_) +
                      " bytes left)");
    std::string s = bytes_.substr(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return s;
  }

 private:
  // References, not copies: both strings must outlive the Tail.
  const std::string& name_;
  const std::string& bytes_;
  size_t pos_;
  const char* what_;
};

// Copies instead of casting, because the string's data need not be aligned for Raw. Bytes missing
// from a short input stay zero. Raw must be trivially copyable.
template <typename Raw>
Raw fixedPart(const std::string& bytes) {
  Raw raw{};
  std::memcpy(&raw, bytes.data(), std::min(sizeof raw, bytes.size()));
  return raw;
}

// A NUL-padded name field.
std::string cString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

std::string hex(const std::string& s) {
  return hexBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// Bytes left over after the last field are not examined, so padding is accepted.
Descriptor decodeDescriptor(const std::string& name, const std::string& bytes) {
  // Short input is not refused at this point, as missing bytes read as zero; the Tail of the
  // chosen case rejects it. The default case accepts whatever length it gets.
  const auto head = fixedPart<RawDescriptor>(bytes);
  switch (static_cast<uint64_t>(head.tag)) {
    case kProperty: {
      Tail t(name, bytes, sizeof(RawPropertyDescriptor), "property");
      const auto raw = fixedPart<RawPropertyDescriptor>(bytes);
      PropertyDescriptor d;
      d.key = t.take(raw.keySize, "key");
      // One byte follows the key and another the value, counted in neither size. Each is skipped
      // without looking at it; otherwise the value would start one byte early. With a 3-byte key,
      // the value begins 4 bytes after the header.
      t.take(1, "key");
      d.value = t.take(raw.valueSize, "value");
      t.take(1, "value");
      return d;
    }
    case kHashtree: {
      Tail t(name, bytes, sizeof(RawHashtreeDescriptor), "hashtree");
      const auto raw = fixedPart<RawHashtreeDescriptor>(bytes);
      HashtreeDescriptor d;
      d.dmVerityVersion = raw.dmVerityVersion;
      d.imageSize = raw.imageSize;
      d.treeOffset = raw.treeOffset;
      d.treeSize = raw.treeSize;
      d.dataBlockSize = raw.dataBlockSize;
      d.hashBlockSize = raw.hashBlockSize;
      d.fecNumRoots = raw.fecNumRoots;
      d.fecOffset = raw.fecOffset;
      d.fecSize = raw.fecSize;
      // The name ends at its first NUL or at the field's width, so one that fills the field is
      // read whole and not beyond it.
      d.hashAlgorithm = cString(raw.hashAlgorithm, sizeof raw.hashAlgorithm);
      // Each take starts where the previous one stopped, so these three calls must keep the stored
      // order: name, salt, digest.
      d.partition = t.take(raw.partitionNameLen, "partition name");
      d.salt = t.take(raw.saltLen, "salt");
      d.rootDigest = t.take(raw.rootDigestLen, "root digest");
      d.flags = raw.flags;
      return d;
    }
    case kHash: {
      Tail t(name, bytes, sizeof(RawHashDescriptor), "hash");
      const auto raw = fixedPart<RawHashDescriptor>(bytes);
      HashDescriptor d;
      d.imageSize = raw.imageSize;
      d.hashAlgorithm = cString(raw.hashAlgorithm, sizeof raw.hashAlgorithm);
      d.partition = t.take(raw.partitionNameLen, "partition name");
      d.salt = t.take(raw.saltLen, "salt");
      d.digest = t.take(raw.digestLen, "digest");
      d.flags = raw.flags;
      return d;
    }
    case kKernelCmdline: {
      Tail t(name, bytes, sizeof(RawKernelCmdlineDescriptor), "kernel command line");
      const auto raw = fixedPart<RawKernelCmdlineDescriptor>(bytes);
      KernelCmdlineDescriptor d;
      d.flags = raw.flags;
      d.cmdline = t.take(raw.cmdlineLen, "command line");
      return d;
    }
    case kChainPartition: {
      Tail t(name, bytes, sizeof(RawChainDescriptor), "chain partition");
      const auto raw = fixedPart<RawChainDescriptor>(bytes);
      ChainDescriptor d;
      d.rollbackIndexLocation = raw.rollbackIndexLocation;
      d.partition = t.take(raw.partitionNameLen, "partition name");
      d.publicKey = t.take(raw.publicKeyLen, "public key");
      d.flags = raw.flags;
      return d;
    }
    default:
      // An unknown tag is no error: its number and total size are kept for the listing, its
      // content is not.
      return UnknownDescriptor{head.tag, bytes.size()};
  }
}

// `bytes` is the old descriptor, and its fixed part serves as the template. Only the image size,
// digest length and following count are replaced, so d.partition and d.salt must have the lengths
// already recorded there, and the flags and hash algorithm stay those of `bytes`.
std::string encodeHashDescriptor(const std::string& bytes, const HashDescriptor& d) {
  auto raw = fixedPart<RawHashDescriptor>(bytes);
  raw.imageSize = d.imageSize;
  raw.digestLen = static_cast<uint32_t>(d.digest.size());
  std::string out(reinterpret_cast<const char*>(&raw), sizeof raw);
  out += d.partition + d.salt + d.digest;
  // Pads with zeros to a multiple of 8: 180 bytes become 184, while 184 stay 184.
  out.resize((out.size() + 7) / 8 * 8, '\0');
  // This count includes the padding but not the leading RawDescriptor, so it is known only now;
  // the header already placed in `out` is then overwritten with the final one.
  raw.d.following = out.size() - sizeof(RawDescriptor);
  std::memcpy(out.data(), &raw, sizeof raw);
  return out;
}

// Each byte outside 0x20 to 0x7e becomes '?', so a line break in a name from the image cannot
// disturb the listing. Bytes from 0x80 up are caught whether char is signed (below 0x20) or
// unsigned (above 0x7e).
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

// Has one overload per descriptor type; a type added to the variant needs its own here, or
// std::visit will not compile.
std::string describeDescriptor(const Descriptor& desc) {
  struct {
    std::string operator()(const PropertyDescriptor& d) const {
      return "  Prop: " + printable(d.key) + " -> '" + printable(d.value) + "'";
    }
    std::string operator()(const HashtreeDescriptor& d) const {
      return "  Hashtree descriptor:\n"
             "    Version of dm-verity:  " +
             std::to_string(d.dmVerityVersion) +
             "\n    Image Size:            " + std::to_string(d.imageSize) +
             " bytes\n    Tree Offset:           " + std::to_string(d.treeOffset) +
             "\n    Tree Size:             " + std::to_string(d.treeSize) +
             " bytes\n    Data Block Size:       " + std::to_string(d.dataBlockSize) +
             " bytes\n    Hash Block Size:       " + std::to_string(d.hashBlockSize) +
             " bytes\n    FEC num roots:         " + std::to_string(d.fecNumRoots) +
             "\n    FEC offset:            " + std::to_string(d.fecOffset) +
             "\n    FEC size:              " + std::to_string(d.fecSize) +
             " bytes\n    Hash Algorithm:        " + printable(d.hashAlgorithm) +
             "\n    Partition Name:        " + printable(d.partition) +
             "\n    Salt:                  " + hex(d.salt) +
             "\n    Root Digest:           " + hex(d.rootDigest) +
             "\n    Flags:                 " + std::to_string(d.flags);
    }
    std::string operator()(const HashDescriptor& d) const {
      return "  Hash descriptor:\n    Image Size:            " + std::to_string(d.imageSize) +
             " bytes\n    Hash Algorithm:        " + printable(d.hashAlgorithm) +
             "\n    Partition Name:        " + printable(d.partition) +
             "\n    Salt:                  " + hex(d.salt) + "\n    Digest:                " + hex(d.digest) +
             "\n    Flags:                 " + std::to_string(d.flags);
    }
    std::string operator()(const KernelCmdlineDescriptor& d) const {
      return "  Kernel Cmdline descriptor:\n    Flags:                 " + std::to_string(d.flags) +
             "\n    Kernel Cmdline:        '" + printable(d.cmdline) + "'";
    }
    std::string operator()(const ChainDescriptor& d) const {
      // The public key is shown by its SHA-1, a short value to compare by eye; the digest serves
      // only this text.
      Digest sha1(Digest::Kind::Sha1);
      sha1.update(d.publicKey.data(), d.publicKey.size());
      return "  Chain Partition descriptor:\n    Partition Name:          " + printable(d.partition) +
             "\n    Rollback Index Location: " + std::to_string(d.rollbackIndexLocation) +
             "\n    Public key (sha1):       " + sha1.finishHex() +
             "\n    Flags:                   " + std::to_string(d.flags);
    }
    std::string operator()(const UnknownDescriptor& d) const {
      return "  Unknown descriptor: tag " + std::to_string(d.tag) + ", " + std::to_string(d.size) + " bytes";
    }
  } visit;
  return std::visit(visit, desc);
}

}  // namespace brelvane::avb
