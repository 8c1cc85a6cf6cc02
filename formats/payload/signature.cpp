/*
 * Describes a payload's signatures and checks them against a PEM public key. The manifest says
 * where the payload signatures lie among the data blobs, while the metadata signatures directly
 * follow the manifest; parseSignatures turns either block into a list of strings. verifySignatures
 * loads the key, hashes prefixes of the payload with sha256Prefix and looks for a signature in
 * each list that matches.
 */
#include "formats/payload/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::payload {

namespace {

constexpr uint64_t kMaxSignatureBlock = 1 << 20;
constexpr size_t kChunk = 4 << 20;

std::vector<std::string> payloadSignatures(const Payload& payload) {
  const Manifest& m = payload.manifest();
  // An empty list stands for an unsigned payload: describeSignatures prints "none" for it and
  // verifySignatures refuses it.
  if (!m.hasSignatures || m.signaturesSize == 0) return {};
  // The size comes from the manifest, so it is limited to 1 MiB before it sizes the buffer.
  if (m.signaturesSize > kMaxSignatureBlock) fail(payload.label(), "signature block is implausibly large");
  std::vector<uint8_t> bytes(size_t(m.signaturesSize));
  payload.readData(m.signaturesOffset, bytes.data(), bytes.size());
  return parseSignatures(payload.label(), bytes.data(), bytes.size());
}

std::vector<std::string> metadataSignatures(const Payload& payload) {
  if (payload.metadataSignatureBytes() == 0) return {};
  std::vector<uint8_t> bytes(size_t(payload.metadataSignatureBytes()));
  payload.read(payload.metadataBytes(), bytes.data(), bytes.size());
  return parseSignatures(payload.label(), bytes.data(), bytes.size());
}

// Judges by length and first byte, without a key. 256 bytes give "RSA 2048-bit", 71 bytes starting
// with 0x30 give "ECDSA", and 70 bytes starting otherwise give "70-byte".
std::string kindOf(const std::string& sig) {
  // RSA signatures are as long as the key; DER-encoded ECDSA ones start with a SEQUENCE.
  if (sig.size() >= 128 && sig.size() % 64 == 0) return "RSA " + std::to_string(sig.size() * 8) + "-bit";
  if (!sig.empty() && static_cast<unsigned char>(sig[0]) == 0x30 && sig.size() <= 160) return "ECDSA";
  return std::to_string(sig.size()) + "-byte";
}

// Hashes the first len bytes in pieces of at most 4 MiB, so memory use doesn't grow with the
// payload. The result is the raw digest, not hex, as verifies() needs it.
std::string sha256Prefix(const Payload& payload, uint64_t len) {
  Digest d(Digest::Kind::Sha256);
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t done = 0; done < len;) {
    size_t k = size_t(std::min<uint64_t>(len - done, buf.size()));
    payload.read(done, buf.data(), k);
    d.update(buf.data(), k);
    done += k;
  }
  auto h = d.finish();
  return std::string(h.begin(), h.end());
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key loadKey(const std::string& path) {
  std::string pem = readSmallFile(path, "public key", 64 << 10);
  // The BIO reads pem's bytes in place, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) fail(path, "is not a PEM public key");
  return key;
}

// EVP_PKEY_verify takes a finished digest and doesn't hash the data itself. It returns 1 for a
// match and 0 or a negative value otherwise, so comparing with 1 treats errors as no match.
bool verifies(EVP_PKEY* key, const std::string& sig, const std::string& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // Padding is an RSA setting; requesting it for an EC key would fail and turn down every
  // signature.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// One match is enough, as a payload may carry signatures from several keys. An empty list gives
// false.
bool anyVerifies(EVP_PKEY* key, const std::vector<std::string>& sigs, const std::string& digest) {
  for (const auto& s : sigs)
    if (verifies(key, s, digest)) return true;
  return false;
}

}  // namespace

std::string describeSignatures(const Payload& payload) {
  auto sigs = payloadSignatures(payload);
  if (sigs.empty()) return "signature: none";
  std::string kinds;
  for (const auto& s : sigs) kinds += (kinds.empty() ? "" : ", ") + kindOf(s);
  return "signature: " + kinds + " (" + std::to_string(sigs.size()) +
         (sigs.size() == 1 ? " signature)" : " signatures)");
}

void verifySignatures(const Payload& payload, const std::string& keyPath) {
  Key key = loadKey(keyPath);
  auto sigs = payloadSignatures(payload);
  if (sigs.empty()) fail(payload.label(), "is not signed, so it cannot be checked against " + keyPath);
  auto meta = metadataSignatures(payload);
  // Absent metadata signatures skip this check; when there are some, one must match before the
  // longer hash below is computed.
  if (!meta.empty() && !anyVerifies(key.get(), meta, sha256Prefix(payload, payload.metadataBytes())))
    fail(payload.label(), "its metadata signature was not made by the key in " + keyPath);
  const uint64_t signedBytes = payload.dataStart() + payload.manifest().signaturesOffset;
  if (!anyVerifies(key.get(), sigs, sha256Prefix(payload, signedBytes)))
    fail(payload.label(), "its signature was not made by the key in " + keyPath);
}

}  // namespace brelvane::payload
