/*
 * Computes the header id by running the parts, each followed by its size, through one digest in a
 * fixed order that the version extends.
 */
#include "formats/bootimg/image_id.h"

#include <algorithm>

#include "formats/io/digest.h"

namespace brelvane::bootimg {

std::array<uint8_t, 32> imageId(uint32_t version, const IdParts& parts, bool sha256) {
  Digest digest(sha256 ? Digest::Kind::Sha256 : Digest::Kind::Sha1);
  auto add = [&](const PartBytes* p) {
    // An absent part still adds four zero bytes for its size.
    uint32_t size = p ? static_cast<uint32_t>(p->size()) : 0;
    if (p) p->each([&](const void* bytes, size_t n) { digest.update(bytes, n); });
    uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    digest.update(le, 4);
  };
  add(parts.kernel);
  add(parts.ramdisk);
  add(parts.second);
  // Unlike the other parts, a missing device tree adds nothing, not even a size.
  if (version == 0 && parts.qcdt && !parts.qcdt->empty()) add(parts.qcdt);
  if (version >= 1) add(parts.recoveryDtbo);
  if (version >= 2) add(parts.dtb);
  std::array<uint8_t, 32> id{};
  const std::vector<uint8_t> md = digest.finish();
  // SHA-1 fills 20 bytes; the rest keep their zeros.
  std::copy(md.begin(), md.end(), id.begin());
  return id;
}

}  // namespace brelvane::bootimg
