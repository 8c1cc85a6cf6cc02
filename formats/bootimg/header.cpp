/*
 * Turns the first page of a boot image into a Header and a Header back into such a page.
 * readHeader finds the version at offset 40, reads as many bytes as that version defines, decodes
 * the numbers through one of two field tables, then has layoutOf place the parts and checks that
 * each lies inside the file. encodeHeader uses the same tables the other way, so a field added to
 * a table is both read and written. The page size must be valid before layoutOf runs, because the
 * rounding divides by it.
 */
#include "formats/bootimg/header.h"

#include <cstring>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

// Stops at the first NUL or after n bytes, so a field filled to its last byte needs no terminator;
// whatever follows a NUL is dropped.
std::string fieldText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The rest of the field is zeroed. A text of n bytes or more is cut to n and leaves no NUL, which
// fieldText accepts.
void putText(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// The header bytes a version defines: versions 1 and 3 end before the fields that versions 2
// and 4 add to the same struct.
constexpr size_t kHeaderV0Size = offsetof(RawHeaderV2, recoveryDtboSize);
constexpr size_t kHeaderV1Size = offsetof(RawHeaderV2, dtbSize);
constexpr size_t kHeaderV3Size = offsetof(RawHeaderV4, signatureSize);
// Holds only if the structs have no padding: 1632 + 4 + 8 + 4 = 1648, and 44 + 1536 = 1580.
static_assert(kHeaderV1Size == 1648 && kHeaderV3Size == 1580);

// The default stands for version 4 alone: readHeader has turned larger values into version 0 or
// refused them before it asks.
size_t headerBytes(uint32_t version) {
  switch (version) {
    case 0:
      return kHeaderV0Size;
    case 1:
      return kHeaderV1Size;
    case 2:
      return sizeof(RawHeaderV2);
    case 3:
      return kHeaderV3Size;
    default:
      return sizeof(RawHeaderV4);
  }
}

// In bootimg.txt order; part sizes, the page size and the version last.
using V2 = RawHeaderV2;
// The number after the raw member is the first version that has the field. The version itself is
// in the table too: decoding overwrites h.version, but visitNumbers got its own copy, so the
// choice of fields does not shift midway.
constexpr NumberField<Header, V2> kFieldsV2[] = {
    field(&Header::kernelAddr, &V2::kernelAddr, 0, "kernel_addr", Shown::Hex),
    field(&Header::ramdiskAddr, &V2::ramdiskAddr, 0, "ramdisk_addr", Shown::Hex),
    field(&Header::secondAddr, &V2::secondAddr, 0, "second_addr", Shown::Hex),
    field(&Header::tagsAddr, &V2::tagsAddr, 0, "tags_addr", Shown::Hex),
    field(&Header::dtbAddr, &V2::dtbAddr, 2, "dtb_addr", Shown::Hex),
    field(&Header::recoveryDtboOffset, &V2::recoveryDtboOffset, 1, "recovery_dtbo_offset", Shown::Hex),
    field(&Header::headerSize, &V2::headerSize, 1, "header_size", Shown::Decimal),
    field(&Header::kernelSize, &V2::kernelSize),
    field(&Header::ramdiskSize, &V2::ramdiskSize),
    field(&Header::secondSize, &V2::secondSize),
    field(&Header::recoveryDtboSize, &V2::recoveryDtboSize, 1),
    field(&Header::dtbSize, &V2::dtbSize, 2),
    field(&Header::osVersion, &V2::osVersion),
    field(&Header::pageSize, &V2::pageSize),
    field(&Header::version, &V2::headerVersion),
};

using V4 = RawHeaderV4;
// There is no page size in this layout, so readHeader has to set it to kV3PageSize itself.
constexpr NumberField<Header, V4> kFieldsV4[] = {
    field(&Header::headerSize, &V4::headerSize, 0, "header_size", Shown::Decimal),
    field(&Header::kernelSize, &V4::kernelSize),
    field(&Header::ramdiskSize, &V4::ramdiskSize),
    field(&Header::signatureSize, &V4::signatureSize, 4),
    field(&Header::osVersion, &V4::osVersion),
    field(&Header::version, &V4::headerVersion),
};

// Whether a version 0 header with a device tree of QCDT_SIZE bytes after its parts fits SRC.
bool qcdtFits(const ByteSource& src, uint32_t qcdtSize) {
  if (src.size() < kHeaderV0Size) return false;
  RawHeaderV2 r{};
  src.read(0, &r, kHeaderV0Size);
  const uint64_t page = r.pageSize.get();
  // Also keeps a zero page out of the division below.
  if (page < kMinPageSize || page > kMaxPageSize || (page & (page - 1)) != 0) return false;
  // The header takes the first page. With 2048-byte pages a kernel of 5000 bytes adds 6144, moving
  // the end from 2048 to 8192. Four 32-bit sizes cannot overflow the 64-bit sum.
  uint64_t end = page;
  for (uint64_t size : {uint64_t(r.kernelSize.get()), uint64_t(r.ramdiskSize.get()),
                        uint64_t(r.secondSize.get()), uint64_t(qcdtSize)})
    end += (size + page - 1) / page * page;
  return end <= src.size();
}

}  // namespace

FieldTable<Header, RawHeaderV2> headerFieldsV2() { return kFieldsV2; }
FieldTable<Header, RawHeaderV4> headerFieldsV4() { return kFieldsV4; }

uint64_t alignUp(uint64_t v, uint64_t page) { return (v + page - 1) / page * page; }

// A part of size 0 still gets the current position but takes no pages, so the next part starts at
// the same place.
void PartPlacer::place(uint64_t& at, uint64_t size, const char* what) {
  at = pos_;
  if (addOverflows(pos_, alignUp(size, page_), pos_))
    fail(source_, std::string(what) + " size overflows the image layout");
}

// Compares by subtraction, since at + size could wrap; testing `at` first keeps src.size() - at
// from wrapping. In a file of 10000 bytes a part at 8192 may have up to 1808. The padding after
// the last part may be missing, as only the part's own size counts.
void checkPartInside(const ByteSource& src, const char* what, uint64_t at, uint64_t size) {
  if (size != 0 && (at > src.size() || size > src.size() - at))
    fail(src.name(), std::string(what) + " (" + std::to_string(size) + " bytes at offset " +
                         std::to_string(at) + ") runs past the end of the file (" +
                         std::to_string(src.size()) + " bytes)");
}

// A power of two has a single bit set, so clearing the lowest one with pageSize & (pageSize - 1)
// leaves zero: 4096 passes, while 6144 leaves 4096. The offset only serves the message.
void checkPageSize(const std::string& file, uint32_t pageSize, size_t offset) {
  if (pageSize < kMinPageSize || pageSize > kMaxPageSize || (pageSize & (pageSize - 1)) != 0)
    fail(file, "page size " + std::to_string(pageSize) + " (offset " + std::to_string(offset) +
                   ") is not a power of two from " + std::to_string(kMinPageSize) + " to " +
                   std::to_string(kMaxPageSize));
}

// The order of the calls is the order of the parts on disk, so swapping two moves the offsets of
// both. Positions of parts that the version lacks stay 0.
Layout layoutOf(const std::string& source, const Header& h) {
  Layout l;
  PartPlacer parts(source, h.pageSize, h.pageSize);
  parts.place(l.kernel, h.kernelSize, "kernel");
  parts.place(l.ramdisk, h.ramdiskSize, "ramdisk");
  if (h.version <= 2) {
    parts.place(l.second, h.secondSize, "second");
    if (h.version == 0) parts.place(l.qcdt, h.qcdtSize, "device tree");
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
  // 48 bytes cover the magic and the version field at offsets 40 to 43 in both layouts, enough to
  // choose between them.
  if (src.size() < 48) fail(name, "too small to be a boot image (" + std::to_string(src.size()) + " bytes)");
  static_assert(sizeof(RawHeaderV2) >= sizeof(RawHeaderV4));
  uint8_t buf[sizeof(RawHeaderV2)] = {};
  src.read(0, buf, 48);
  if (std::memcmp(buf, "ANDROID!", 8) != 0)
    fail(name, "not an Android boot image (no \"ANDROID!\" magic at offset 0)");
  Header h;
  h.version = loadLe32(buf + offsetof(RawHeaderV2, headerVersion));
  // With the known versions ending at 4, a value such as 1048576 can only be a device tree size,
  // and is taken as one only if a version 0 image with that many extra bytes fits the file.
  if (h.version > kMaxHeaderVersion) {
    if (!qcdtFits(src, h.version))
      fail(name,
           "unknown boot image header version " + std::to_string(h.version) + " (offset 40; known: 0 to 4)");
    h.qcdtSize = h.version;
    // From here on the image is handled as plain version 0: header length, field table and layout
    // all follow from this.
    h.version = 0;
  }
  const size_t need = headerBytes(h.version);
  if (src.size() < need)
    fail(name, "header of version " + std::to_string(h.version) + " needs " + std::to_string(need) +
                   " bytes, the file has " + std::to_string(src.size()));
  src.read(0, buf, need);
  if (h.version >= 3) {
    RawHeaderV4 r{};
    // Only the bytes that the version defines are copied; for version 3, signatureSize stays zero
    // in r.
    std::memcpy(&r, buf, need);
    h.pageSize = kV3PageSize;
    decodeNumbers(headerFieldsV4(), r, h);
    h.cmdline = fieldText(r.cmdline, sizeof r.cmdline);
    std::memcpy(h.reserved.data(), r.reserved, sizeof r.reserved);
  } else {
    RawHeaderV2 r{};
    std::memcpy(&r, buf, need);
    decodeNumbers(headerFieldsV2(), r, h);
    if (h.qcdtSize) h.version = 0;  // the field held the device tree's size
    h.board = fieldText(r.name, sizeof r.name);
    h.cmdline = fieldText(r.cmdline, sizeof r.cmdline);
    h.extraCmdline = fieldText(r.extraCmdline, sizeof r.extraCmdline);
    std::memcpy(h.id.data(), r.id, sizeof r.id);
    // Must come before layoutOf, which divides by this value.
    checkPageSize(name, h.pageSize, offsetof(RawHeaderV2, pageSize));
  }
  layout = layoutOf(name, h);
  // Parts that the version lacks have size 0 and pass, so one list of checks serves every version.
  checkPartInside(src, "kernel", layout.kernel, h.kernelSize);
  checkPartInside(src, "ramdisk", layout.ramdisk, h.ramdiskSize);
  checkPartInside(src, "second", layout.second, h.secondSize);
  checkPartInside(src, "device tree", layout.qcdt, h.qcdtSize);
  checkPartInside(src, "recovery DTBO", layout.recoveryDtbo, h.recoveryDtboSize);
  checkPartInside(src, "DTB", layout.dtb, h.dtbSize);
  checkPartInside(src, "boot signature", layout.signature, h.signatureSize);
  return h;
}

// The page must be at least as large as the version's header bytes, since they are copied into it
// without a check here.
std::string encodeHeader(const Header& h) {
  std::string page(h.pageSize, '\0');
  if (h.version >= 3) {
    RawHeaderV4 r{};
    std::memcpy(r.magic, "ANDROID!", 8);
    encodeNumbers(headerFieldsV4(), h, r);
    std::memcpy(r.reserved, h.reserved.data(), sizeof r.reserved);
    putText(r.cmdline, sizeof r.cmdline, h.cmdline);
    std::memcpy(page.data(), &r, headerBytes(h.version));
    return page;
  }
  RawHeaderV2 r{};
  std::memcpy(r.magic, "ANDROID!", 8);
  encodeNumbers(headerFieldsV2(), h, r);
  // Puts the device tree size back at offset 40. It has to follow encodeNumbers, which has just
  // stored the version there.
  if (h.version == 0 && h.qcdtSize) r.headerVersion = h.qcdtSize;
  putText(r.name, sizeof r.name, h.board);
  putText(r.cmdline, sizeof r.cmdline, h.cmdline);
  std::memcpy(r.id, h.id.data(), sizeof r.id);
  putText(r.extraCmdline, sizeof r.extraCmdline, h.extraCmdline);
  // Copying only the version's own bytes leaves zeros where later versions keep further fields.
  std::memcpy(page.data(), &r, headerBytes(h.version));
  return page;
}

}  // namespace brelvane::bootimg
