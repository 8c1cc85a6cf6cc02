#include "formats/avb/vbmeta.h"

#include <cstring>

#include "formats/avb/descriptors.h"
#include "formats/avb/key.h"
#include "formats/io/digest.h"
#include "formats/io/error.h"

namespace brelvane::avb {

namespace {

// [offset, offset + size) inside a block of `block` bytes.
void checkRange(const std::string& name, const char* what, uint64_t offset, uint64_t size, uint64_t block,
                const char* blockName) {
  uint64_t end = 0;
  if (addOverflows(offset, size, end) || end > block)
    fail(name, std::string("vbmeta ") + what + " (" + std::to_string(size) + " bytes at offset " +
                   std::to_string(offset) + ") passes the end of the " + blockName + " block (" +
                   std::to_string(block) + " bytes)");
}

std::string digestOf(Digest::Kind kind, const std::string& a, const std::string& b = {}) {
  Digest d(kind);
  d.update(a.data(), a.size());
  d.update(b.data(), b.size());
  auto v = d.finish();
  return std::string(v.begin(), v.end());
}

std::string pad64(std::string s) {
  s.resize((s.size() + kBlockAlign - 1) / kBlockAlign * kBlockAlign, '\0');
  return s;
}

std::string headerBytes(const RawHeader& h) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// Header and auxiliary block for V with ALG and PUBLIC_KEY; the authentication block's
// layout is set from HASH_SIZE and SIGNATURE_SIZE.
std::pair<RawHeader, std::string> layOut(const Vbmeta& v, const Algorithm& alg, const std::string& publicKey,
                                         uint64_t authSize, uint64_t hashOffset, uint64_t hashSize,
                                         uint64_t signatureOffset, uint64_t signatureSize) {
  std::string descriptors;
  for (const std::string& d : v.descriptors) descriptors += d;
  RawHeader h = v.header;
  h.algorithm = alg.id;
  h.authSize = authSize;
  h.hashOffset = hashOffset;
  h.hashSize = hashSize;
  h.signatureOffset = signatureOffset;
  h.signatureSize = signatureSize;
  h.descriptorsOffset = 0;
  h.descriptorsSize = descriptors.size();
  h.publicKeyOffset = descriptors.size();
  h.publicKeySize = publicKey.size();
  h.publicKeyMetadataOffset = descriptors.size() + publicKey.size();
  h.publicKeyMetadataSize = v.publicKeyMetadata.size();
  std::string aux = pad64(descriptors + publicKey + v.publicKeyMetadata);
  h.auxSize = aux.size();
  return {h, aux};
}

}  // namespace

uint64_t vbmetaSize(const std::string& name, const uint8_t* p) {
  const auto h = loadAs<RawHeader>(p);
  uint64_t total = 0;
  if (addOverflows(h.authSize, h.auxSize, total) || addOverflows(total, kHeaderSize, total) ||
      total > kMaxVbmetaSize)
    fail(name, "vbmeta blocks of " + std::to_string(h.authSize) + " + " + std::to_string(h.auxSize) +
                   " bytes: more than the " + std::to_string(kMaxVbmetaSize) + " bytes a bootloader reads");
  return total;
}

Vbmeta parseVbmeta(const std::string& name, const std::string& bytes) {
  if (bytes.size() < kHeaderSize)
    fail(name, "vbmeta of " + std::to_string(bytes.size()) + " bytes is shorter than its 256-byte header");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Vbmeta v;
  v.header = loadAs<RawHeader>(p);
  const RawHeader& h = v.header;
  if (std::memcmp(h.magic, "AVB0", 4) != 0)
    fail(name, "not a vbmeta image: magic \"" + printable(std::string(h.magic, 4)) +
                   "\" (a vbmeta image starts with \"AVB0\")");
  if (h.requiredMajor != 1)
    fail(name, "vbmeta needs libavb " + std::to_string(h.requiredMajor) + "." +
                   std::to_string(h.requiredMinor) + " (only major version 1 is known)");
  if (h.authSize % kBlockAlign || h.auxSize % kBlockAlign)
    fail(name, "vbmeta block sizes " + std::to_string(h.authSize) + " and " + std::to_string(h.auxSize) +
                   " are not multiples of 64");
  const uint64_t total = vbmetaSize(name, p);
  if (total > bytes.size())
    fail(name, "vbmeta blocks need " + std::to_string(total) + " bytes, only " +
                   std::to_string(bytes.size()) + " are there");
  auto alg = algorithmById(h.algorithm);
  if (!alg) fail(name, "vbmeta algorithm " + std::to_string(h.algorithm) + " is unknown");
  v.algorithm = *alg;
  checkRange(name, "hash", h.hashOffset, h.hashSize, h.authSize, "authentication");
  checkRange(name, "signature", h.signatureOffset, h.signatureSize, h.authSize, "authentication");
  checkRange(name, "public key", h.publicKeyOffset, h.publicKeySize, h.auxSize, "auxiliary");
  checkRange(name, "public key metadata", h.publicKeyMetadataOffset, h.publicKeyMetadataSize, h.auxSize,
             "auxiliary");
  checkRange(name, "descriptors", h.descriptorsOffset, h.descriptorsSize, h.auxSize, "auxiliary");
  v.auth = bytes.substr(kHeaderSize, h.authSize);
  const std::string aux = bytes.substr(kHeaderSize + h.authSize, h.auxSize);
  v.publicKey = aux.substr(h.publicKeyOffset, h.publicKeySize);
  v.publicKeyMetadata = aux.substr(h.publicKeyMetadataOffset, h.publicKeyMetadataSize);
  v.signedBytes = bytes.substr(0, kHeaderSize) + aux;

  const uint64_t end = h.descriptorsOffset + h.descriptorsSize;
  for (uint64_t pos = h.descriptorsOffset; pos < end;) {
    if (end - pos < sizeof(RawDescriptor))
      fail(name, "vbmeta descriptor at offset " + std::to_string(pos) +
                     " is cut: " + std::to_string(end - pos) + " bytes left of the descriptors");
    const auto d = loadAs<RawDescriptor>(reinterpret_cast<const uint8_t*>(aux.data()) + pos);
    if (d.following > end - pos - sizeof d)
      fail(name, "vbmeta descriptor at offset " + std::to_string(pos) + " claims " +
                     std::to_string(d.following) + " bytes, past the end of the descriptors");
    if (d.following % 8)
      fail(name, "vbmeta descriptor at offset " + std::to_string(pos) + " has a length of " +
                     std::to_string(d.following) + ", not a multiple of 8");
    v.descriptors.push_back(aux.substr(pos, sizeof d + d.following));
    decodeDescriptor(name, v.descriptors.back());
    pos += sizeof d + d.following;
  }
  return v;
}

SignatureCheck checkSignature(const Vbmeta& v) {
  const Algorithm& alg = v.algorithm;
  if (alg.keyBits == 0) return {SignatureCheck::Unsigned, ""};
  const RawHeader& h = v.header;
  if (h.hashSize != alg.hashSize)
    return {SignatureCheck::Invalid, "hash size does not fit " + std::string(alg.name)};
  if (h.signatureSize != alg.keyBits / 8)
    return {SignatureCheck::Invalid, "signature size does not fit " + std::string(alg.name)};
  if (v.auth.substr(h.hashOffset, h.hashSize) != digestOf(alg.hash, v.signedBytes))
    return {SignatureCheck::Invalid, "the hash of the header and auxiliary block does not match"};
  std::string why;
  if (!verifySignature(v.publicKey, alg, v.signedBytes, v.auth.substr(h.signatureOffset, h.signatureSize),
                       why))
    return {SignatureCheck::Invalid, why};
  return {SignatureCheck::Valid, ""};
}

std::string encodeSigned(const Vbmeta& v, const SigningKey& key) {
  const bool sha512 = v.algorithm.hash == Digest::Kind::Sha512 && v.algorithm.keyBits;
  const Algorithm alg = *algorithmFor(key.bits(), sha512);
  const std::string publicKey = key.publicKeyBlob();
  const uint64_t sigSize = key.bits() / 8;
  const uint64_t authSize = (alg.hashSize + sigSize + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  auto [h, aux] = layOut(v, alg, publicKey, authSize, 0, alg.hashSize, alg.hashSize, sigSize);
  const std::string signedBytes = headerBytes(h) + aux;
  std::string auth = digestOf(alg.hash, signedBytes) + key.sign(alg, signedBytes);
  auth.resize(authSize, '\0');
  return headerBytes(h) + auth + aux;
}

std::string encodeUnsigned(const Vbmeta& v) {
  auto [h, aux] = layOut(v, *algorithmById(0), "", 0, 0, 0, 0, 0);
  return headerBytes(h) + aux;
}

std::string encodeKeepingAuth(const Vbmeta& v) {
  const RawHeader& o = v.header;
  auto [h, aux] = layOut(v, v.algorithm, v.publicKey, o.authSize, o.hashOffset, o.hashSize, o.signatureOffset,
                         o.signatureSize);
  return headerBytes(h) + v.auth + aux;
}

std::string describeVbmeta(const Vbmeta& v) {
  const RawHeader& h = v.header;
  std::string s = "Minimum libavb version:   " + std::to_string(h.requiredMajor) + "." +
                  std::to_string(h.requiredMinor) + "\nHeader Block:             256 bytes" +
                  "\nAuthentication Block:     " + std::to_string(h.authSize) + " bytes" +
                  "\nAuxiliary Block:          " + std::to_string(h.auxSize) + " bytes" +
                  "\nAlgorithm:                " + v.algorithm.name;
  if (v.algorithm.keyBits) {
    Digest sha1(Digest::Kind::Sha1);
    sha1.update(v.publicKey.data(), v.publicKey.size());
    s += "\nPublic key (sha1):        " + sha1.finishHex();
  }
  const SignatureCheck check = checkSignature(v);
  s += "\nSignature:                ";
  s += check.state == SignatureCheck::Unsigned ? "none (unsigned)"
       : check.state == SignatureCheck::Valid  ? "valid"
                                               : "does not verify (" + check.why + ")";
  std::string flagNames;
  if (h.flags & kFlagHashtreeDisabled) flagNames += ", verity disabled";
  if (h.flags & kFlagVerificationDisabled) flagNames += ", verification disabled";
  s += "\nRollback Index:           " + std::to_string(h.rollbackIndex) +
       "\nFlags:                    " + std::to_string(h.flags) + flagNames +
       "\nRollback Index Location:  " + std::to_string(h.rollbackIndexLocation) +
       "\nRelease String:           '" +
       printable(std::string(h.releaseString, strnlen(h.releaseString, sizeof h.releaseString))) +
       "'\nDescriptors:";
  if (v.descriptors.empty()) s += " none";
  for (const std::string& d : v.descriptors) s += "\n" + describeDescriptor(decodeDescriptor("vbmeta", d));
  return s;
}

}  // namespace brelvane::avb
