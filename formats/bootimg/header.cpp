#include "formats/bootimg/header.h"

#include <cstring>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

std::string fieldText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

void putText(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// The header bytes a version defines: versions 1 and 3 end before the fields that versions 2
// and 4 add to the same struct.
constexpr size_t kHeaderV1Size = offsetof(RawHeaderV2, dtbSize);
constexpr size_t kHeaderV3Size = offsetof(RawHeaderV4, signatureSize);
static_assert(kHeaderV1Size == 1648 && kHeaderV3Size == 1580);

size_t headerBytes(uint32_t version) {
  switch (version) {
    case 0: return sizeof(RawHeaderV0);
    case 1: return kHeaderV1Size;
    case 2: return sizeof(RawHeaderV2);
    case 3: return kHeaderV3Size;
    default: return sizeof(RawHeaderV4);
  }
}

}  // namespace

uint64_t alignUp(uint64_t v, uint64_t page) { return (v + page - 1) / page * page; }

void PartPlacer::place(uint64_t& at, uint64_t size, const char* what) {
  at = pos_;
  if (addOverflows(pos_, alignUp(size, page_), pos_)) fail(source_, std::string(what) + " size overflows the image layout");
}

void checkPartInside(const ByteSource& src, const char* what, uint64_t at, uint64_t size) {
  if (size != 0 && (at > src.size() || size > src.size() - at))
    fail(src.name(), std::string(what) + " (" + std::to_string(size) + " bytes at offset " + std::to_string(at) +
                         ") runs past the end of the file (" + std::to_string(src.size()) + " bytes)");
}

void checkPageSize(const std::string& file, uint32_t pageSize, size_t offset) {
  if (pageSize < kMinPageSize || pageSize > kMaxPageSize || (pageSize & (pageSize - 1)) != 0)
    fail(file, "page size " + std::to_string(pageSize) + " (offset " + std::to_string(offset) +
                   ") is not a power of two from " + std::to_string(kMinPageSize) + " to " +
                   std::to_string(kMaxPageSize));
}

Layout layoutOf(const std::string& source, const Header& h) {
  Layout l;
  PartPlacer parts(source, h.pageSize, h.pageSize);
  parts.place(l.kernel, h.kernelSize, "kernel");
  parts.place(l.ramdisk, h.ramdiskSize, "ramdisk");
  if (h.version <= 2) {
    parts.place(l.second, h.secondSize, "second");
    if (h.version >= 1) parts.place(l.recoveryDtbo, h.recoveryDtboSize, "recovery DTBO");
    if (h.version >= 2) parts.place(l.dtb, h.dtbSize, "DTB");
  } else if (h.version == 4) {
    parts.place(l.signature, h.signatureSize, "boot signature");
  }
  l.end = parts.end();
  return l;
}

Header readHeader(const ByteSource& src, Layout& layout) {
  const std::string& name = src.name();
  if (src.size() < 48) fail(name, "too small to be a boot image (" + std::to_string(src.size()) + " bytes)");
  uint8_t buf[sizeof(RawHeaderV2)] = {};
  src.read(0, buf, 48);
  if (std::memcmp(buf, "ANDROID!", 8) != 0) fail(name, "not an Android boot image (no \"ANDROID!\" magic at offset 0)");
  Header h;
  h.version = loadLe32(buf + offsetof(RawHeaderV0, headerVersion));
  if (h.version > kMaxHeaderVersion)
    fail(name, "unknown boot image header version " + std::to_string(h.version) + " (offset 40; known: 0 to 4)");
  const size_t need = headerBytes(h.version);
  if (src.size() < need)
    fail(name, "header of version " + std::to_string(h.version) + " needs " + std::to_string(need) +
                   " bytes, the file has " + std::to_string(src.size()));
  src.read(0, buf, need);
  if (h.version >= 3) {
    RawHeaderV4 r{};
    std::memcpy(&r, buf, need);
    h.pageSize = kV3PageSize;
    h.kernelSize = r.kernelSize;
    h.ramdiskSize = r.ramdiskSize;
    h.osVersion = r.osVersion;
    h.headerSize = r.headerSize;
    h.cmdline = fieldText(r.cmdline, sizeof r.cmdline);
    std::memcpy(h.reserved.data(), r.reserved, sizeof r.reserved);
    if (h.version == 4) h.signatureSize = r.signatureSize;
  } else {
    RawHeaderV2 r{};
    std::memcpy(&r, buf, need);
    const RawHeaderV0& v = r.v0;
    h.kernelSize = v.kernelSize;
    h.kernelAddr = v.kernelAddr;
    h.ramdiskSize = v.ramdiskSize;
    h.ramdiskAddr = v.ramdiskAddr;
    h.secondSize = v.secondSize;
    h.secondAddr = v.secondAddr;
    h.tagsAddr = v.tagsAddr;
    h.pageSize = v.pageSize;
    h.osVersion = v.osVersion;
    h.board = fieldText(v.name, sizeof v.name);
    h.cmdline = fieldText(v.cmdline, sizeof v.cmdline);
    h.extraCmdline = fieldText(v.extraCmdline, sizeof v.extraCmdline);
    std::memcpy(h.id.data(), v.id, 32);
    if (h.version >= 1) {
      h.recoveryDtboSize = r.recoveryDtboSize;
      h.recoveryDtboOffset = r.recoveryDtboOffset;
      h.headerSize = r.headerSize;
    }
    if (h.version >= 2) {
      h.dtbSize = r.dtbSize;
      h.dtbAddr = r.dtbAddr;
    }
    checkPageSize(name, h.pageSize, offsetof(RawHeaderV0, pageSize));
  }
  layout = layoutOf(name, h);
  checkPartInside(src, "kernel", layout.kernel, h.kernelSize);
  checkPartInside(src, "ramdisk", layout.ramdisk, h.ramdiskSize);
  checkPartInside(src, "second", layout.second, h.secondSize);
  checkPartInside(src, "recovery DTBO", layout.recoveryDtbo, h.recoveryDtboSize);
  checkPartInside(src, "DTB", layout.dtb, h.dtbSize);
  checkPartInside(src, "boot signature", layout.signature, h.signatureSize);
  return h;
}

std::string encodeHeader(const Header& h) {
  std::string page(h.pageSize, '\0');
  if (h.version >= 3) {
    RawHeaderV4 r{};
    std::memcpy(r.magic, "ANDROID!", 8);
    r.kernelSize = h.kernelSize;
    r.ramdiskSize = h.ramdiskSize;
    r.osVersion = h.osVersion;
    r.headerSize = h.headerSize;
    std::memcpy(r.reserved, h.reserved.data(), sizeof r.reserved);
    r.headerVersion = h.version;
    putText(r.cmdline, sizeof r.cmdline, h.cmdline);
    r.signatureSize = h.signatureSize;
    std::memcpy(page.data(), &r, headerBytes(h.version));
    return page;
  }
  RawHeaderV2 r{};
  RawHeaderV0& v = r.v0;
  std::memcpy(v.magic, "ANDROID!", 8);
  v.kernelSize = h.kernelSize;
  v.kernelAddr = h.kernelAddr;
  v.ramdiskSize = h.ramdiskSize;
  v.ramdiskAddr = h.ramdiskAddr;
  v.secondSize = h.secondSize;
  v.secondAddr = h.secondAddr;
  v.tagsAddr = h.tagsAddr;
  v.pageSize = h.pageSize;
  v.headerVersion = h.version;
  v.osVersion = h.osVersion;
  putText(v.name, sizeof v.name, h.board);
  putText(v.cmdline, sizeof v.cmdline, h.cmdline);
  std::memcpy(v.id, h.id.data(), 32);
  putText(v.extraCmdline, sizeof v.extraCmdline, h.extraCmdline);
  r.recoveryDtboSize = h.recoveryDtboSize;
  r.recoveryDtboOffset = h.recoveryDtboOffset;
  r.headerSize = h.headerSize;
  r.dtbSize = h.dtbSize;
  r.dtbAddr = h.dtbAddr;
  std::memcpy(page.data(), &r, headerBytes(h.version));
  return page;
}

}  // namespace brelvane::bootimg
