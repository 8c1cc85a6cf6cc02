#include "formats/avb/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>

#include "formats/avb/layout.h"
#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::avb {

struct SigningKey::Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

namespace {

constexpr uint64_t kMaxKeyFile = 1 << 20;

struct Bn {
  BIGNUM* b = BN_new();
  ~Bn() { BN_free(b); }
};
struct BnCtx {
  BN_CTX* c = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(c); }
};

std::string openSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* mdOf(const Algorithm& alg) {
  return alg.hash == Digest::Kind::Sha512 ? EVP_sha512() : EVP_sha256();
}

std::string bnBytes(const BIGNUM* b, size_t len) {
  std::string s(len, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(len));
  return s;
}

}  // namespace

SigningKey::SigningKey(std::unique_ptr<Pkey> key, uint32_t bits, std::string path)
    : key_(std::move(key)), bits_(bits), path_(std::move(path)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;

SigningKey SigningKey::load(const std::string& path) {
  const std::string pem = readSmallFile(path, "key file", kMaxKeyFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto key = std::make_unique<Pkey>();
  // Never asks for a passphrase on the terminal: an encrypted key is refused.
  bool encrypted = false;
  auto noPassphrase = [](char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
  };
  key->p = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, &encrypted) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  if (!key->p && encrypted) fail(path, "an encrypted private key; give it without a passphrase");
  if (!key->p) fail(path, "not a PEM private key (AVB signs with an RSA private key)");
  if (EVP_PKEY_get_base_id(key->p) != EVP_PKEY_RSA)
    fail(path,
         std::string("a key of type ") + EVP_PKEY_get0_type_name(key->p) + "; AVB signs with RSA keys only");
  const int bits = EVP_PKEY_get_bits(key->p);
  if (bits != 2048 && bits != 4096 && bits != 8192)
    fail(path, "RSA key of " + std::to_string(bits) + " bits; AVB signs with 2048, 4096 or 8192 bits");
  Bn e;
  BIGNUM* eb = nullptr;
  if (EVP_PKEY_get_bn_param(key->p, OSSL_PKEY_PARAM_RSA_E, &eb) != 1) fail(path, "cannot read the RSA key");
  BN_free(e.b);
  e.b = eb;
  if (!BN_is_word(e.b, 65537)) fail(path, "RSA key's public exponent is not 65537, the only one AVB accepts");
  return SigningKey(std::move(key), static_cast<uint32_t>(bits), path);
}

std::string SigningKey::publicKeyBlob() const {
  BIGNUM* nb = nullptr;
  if (EVP_PKEY_get_bn_param(key_->p, OSSL_PKEY_PARAM_RSA_N, &nb) != 1) fail(path_, "cannot read the RSA key");
  Bn n;
  BN_free(n.b);
  n.b = nb;
  BnCtx ctx;
  Bn r, rr, b32, n0, inv;
  // R = 2^bits; rr = R^2 mod n; n0inv = -(1 / n) mod 2^32.
  BN_set_bit(r.b, static_cast<int>(bits_ * 2));
  BN_mod(rr.b, r.b, n.b, ctx.c);
  BN_set_bit(b32.b, 32);
  BN_mod(n0.b, n.b, b32.b, ctx.c);
  if (!BN_mod_inverse(inv.b, n0.b, b32.b, ctx.c)) fail(path_, "RSA modulus is even");
  BN_sub(inv.b, b32.b, inv.b);
  RawPublicKeyHeader head{};
  head.keyBits = bits_;
  head.n0inv = static_cast<uint32_t>(BN_get_word(inv.b));
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  blob += bnBytes(n.b, bits_ / 8) + bnBytes(rr.b, bits_ / 8);
  return blob;
}

std::string SigningKey::sign(const Algorithm& alg, const std::string& data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  std::string sig;
  bool ok = md && EVP_DigestSignInit(md, &pctx, mdOf(alg), nullptr, key_->p) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) fail(path_, "cannot sign: " + openSslError());
  return sig;
}

bool verifySignature(const std::string& blob, const Algorithm& alg, const std::string& data,
                     const std::string& signature, std::string& why) {
  if (blob.size() < sizeof(RawPublicKeyHeader)) {
    why = "public key of " + std::to_string(blob.size()) + " bytes is too short";
    return false;
  }
  const auto head = loadAs<RawPublicKeyHeader>(reinterpret_cast<const uint8_t*>(blob.data()));
  const uint64_t bytes = head.keyBits / 8;
  if (head.keyBits != alg.keyBits || blob.size() < sizeof head + 2 * bytes) {
    why = "public key of " + std::to_string(head.keyBits) + " bits does not fit " + alg.name;
    return false;
  }
  Bn n, e;
  BN_bin2bn(reinterpret_cast<const unsigned char*>(blob.data()) + sizeof head, static_cast<int>(bytes), n.b);
  BN_set_word(e.b, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* fromCtx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool built = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.b) == 1 &&
               OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.b) == 1 &&
               (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && fromCtx &&
               EVP_PKEY_fromdata_init(fromCtx) == 1 &&
               EVP_PKEY_fromdata(fromCtx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(fromCtx);
  bool ok = false;
  if (built) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ok = md && EVP_DigestVerifyInit(md, &pctx, mdOf(alg), nullptr, pkey) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    why = ok ? "" : "the signature does not match the public key";
  } else {
    why = "the public key cannot be read: " + openSslError();
  }
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

}  // namespace brelvane::avb
