#include "formats/bootimg/image_id.h"

#include <openssl/evp.h>

#include <memory>

namespace brelvane::bootimg {

std::array<uint8_t, 32> imageId(uint32_t version, const IdParts& parts, bool sha256) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  auto add = [&](const std::string* p) {
    uint32_t size = p ? static_cast<uint32_t>(p->size()) : 0;
    if (p) EVP_DigestUpdate(ctx.get(), p->data(), p->size());
    uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    EVP_DigestUpdate(ctx.get(), le, 4);
  };
  add(parts.kernel);
  add(parts.ramdisk);
  add(parts.second);
  if (version >= 1) add(parts.recoveryDtbo);
  if (version >= 2) add(parts.dtb);
  std::array<uint8_t, 32> id{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), id.data(), &len);
  return id;
}

}  // namespace brelvane::bootimg
