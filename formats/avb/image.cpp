#include "formats/avb/image.h"

#include <cstring>
#include <vector>

#include "formats/avb/descriptors.h"
#include "formats/io/error.h"

namespace brelvane::avb {

std::optional<Footer> readFooter(const ByteSource& src) {
  if (src.size() < kFooterSize) return std::nullopt;
  uint8_t last[kFooterSize];
  src.read(src.size() - kFooterSize, last, sizeof last);
  auto f = parseFooter(last);
  if (f) checkFooter(src.name(), *f, src.size());
  return f;
}

Located readVbmeta(const ByteSource& src) {
  Located at;
  at.footer = readFooter(src);
  if (at.footer) {
    at.offset = at.footer->vbmetaOffset;
    at.size = at.footer->vbmetaSize;
    if (at.size > kMaxVbmetaSize)
      fail(src.name(), "AVB footer's vbmeta of " + std::to_string(at.size) + " bytes is more than the " +
                           std::to_string(kMaxVbmetaSize) + " bytes a bootloader reads");
  } else {
    uint8_t head[kHeaderSize] = {};
    src.read(0, head, static_cast<size_t>(std::min<uint64_t>(src.size(), sizeof head)));
    if (src.size() < kHeaderSize || std::memcmp(head, "AVB0", 4) != 0)
      fail(src.name(),
           "neither a vbmeta image (magic \"AVB0\") nor an image with an AVB footer (\"AVBf\" at its end)");
    at.size = vbmetaSize(src.name(), head);
    if (at.size > src.size())
      fail(src.name(), "vbmeta blocks need " + std::to_string(at.size) + " bytes, the file has " +
                           std::to_string(src.size()));
  }
  std::string bytes(static_cast<size_t>(at.size), '\0');
  src.read(at.offset, bytes.data(), bytes.size());
  at.vbmeta = parseVbmeta(src.name(), bytes);
  return at;
}

Digest::Kind hashKind(const std::string& name, const std::string& hashAlgorithm) {
  if (hashAlgorithm == "sha256") return Digest::Kind::Sha256;
  if (hashAlgorithm == "sha512") return Digest::Kind::Sha512;
  fail(name, "hash algorithm \"" + printable(hashAlgorithm) + "\" is unknown (sha256 and sha512 are)");
}

std::string hashImage(const ByteSource& src, uint64_t size, const std::string& hashAlgorithm,
                      const std::string& salt) {
  Digest d(hashKind(src.name(), hashAlgorithm));
  d.update(salt.data(), salt.size());
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t pos = 0; pos < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos));
    src.read(pos, buf.data(), n);
    d.update(buf.data(), n);
    pos += n;
  }
  auto v = d.finish();
  return std::string(v.begin(), v.end());
}

}  // namespace brelvane::avb
