/*
 * Converts the vendor_boot header and the version 4 ramdisk table between their stored bytes and
 * plain structs. The numbers pass through one field table in both directions, while the texts are
 * copied separately. Reading goes from magic and version to the remaining header, page size,
 * layout and table, and later steps rely on what the earlier ones checked. Unpacking and repacking
 * share vendorLayoutOf, so both compute the same part positions.
 */
#include "formats/bootimg/vendor_header.h"

#include <cstring>

#include "formats/bootimg/header.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

// A text field without its trailing NULs; any other byte is kept, so it writes back exactly.
template <size_t N>
std::string fieldBytes(const char (&field)[N]) {
  // Counted from the end because a full field has no NUL to stop at, and inner NULs must survive:
  // a, NUL, b, NUL, NUL gives three bytes.
  size_t n = N;
  while (n > 0 && field[n - 1] == 0) --n;
  return std::string(field, n);
}

// Cuts text longer than the field and adds no NUL. Shorter text leaves the remaining bytes as they
// were, so the callers pass zeroed structs.
template <size_t N>
void putBytes(char (&field)[N], const std::string& s) {
  std::memcpy(field, s.data(), std::min(N, s.size()));
}

std::string offsetText(size_t offset) { return "(offset " + std::to_string(offset) + ")"; }

// Any version but 3 counts as 4, so the version must have been checked before.
uint32_t headerBytes(uint32_t version) { return version == 3 ? kVendorHeaderV3Bytes : kVendorHeaderV4Bytes; }

// The position is the stored type number, from none as 0 to dlkm as 3, so the order must not
// change.
constexpr const char* kTypeNames[] = {"none", "platform", "recovery", "dlkm"};

// In bootimg.txt order; part sizes, the page size and the version last.
using Raw = RawVendorHeader;
constexpr NumberField<VendorHeader, Raw> kFields[] = {
    field(&VendorHeader::kernelAddr, &Raw::kernelAddr, 0, "kernel_addr", Shown::Hex),
    field(&VendorHeader::ramdiskAddr, &Raw::ramdiskAddr, 0, "ramdisk_addr", Shown::Hex),
    field(&VendorHeader::tagsAddr, &Raw::tagsAddr, 0, "tags_addr", Shown::Hex),
    field(&VendorHeader::dtbAddr, &Raw::dtbAddr, 0, "dtb_addr", Shown::Hex),
    field(&VendorHeader::headerSize, &Raw::headerSize, 0, "header_size", Shown::Decimal),
    field(&VendorHeader::vendorRamdiskSize, &Raw::vendorRamdiskSize),
    field(&VendorHeader::dtbSize, &Raw::dtbSize),
    field(&VendorHeader::tableSize, &Raw::tableSize, 4),
    field(&VendorHeader::tableEntries, &Raw::tableEntries, 4),
    field(&VendorHeader::tableEntrySize, &Raw::tableEntrySize, 4),
    field(&VendorHeader::bootconfigSize, &Raw::bootconfigSize, 4),
    field(&VendorHeader::pageSize, &Raw::pageSize),
    field(&VendorHeader::version, &Raw::headerVersion),
};

}  // namespace

FieldTable<VendorHeader, RawVendorHeader> vendorHeaderFields() { return kFields; }

std::string vendorRamdiskTypeText(uint32_t type) {
  // Type 2 gives recovery, and 7 gives the text 7, which vendorRamdiskTypeFromText reads back.
  return type < std::size(kTypeNames) ? kTypeNames[type] : std::to_string(type);
}

bool vendorRamdiskTypeFromText(const std::string& text, uint32_t& type) {
  for (uint32_t i = 0; i < std::size(kTypeNames); ++i)
    if (text == kTypeNames[i]) {
      type = i;
      return true;
    }
  // Digits only, because stoull would also take signs and leading spaces. Ten digits are enough
  // for 4294967295 and always fit 64 bits, so stoull cannot throw and the range test below
  // decides.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
    return false;
  uint64_t v = std::stoull(text);
  if (v > UINT32_MAX) return false;
  type = static_cast<uint32_t>(v);
  return true;
}

VendorLayout vendorLayoutOf(const std::string& source, const VendorHeader& h) {
  VendorLayout l;
  // The first part starts on the page after the header: with 2048-byte pages the 2112 bytes of
  // version 3 fill two pages, so it starts at 4096.
  PartPlacer parts(source, alignUp(headerBytes(h.version), h.pageSize), h.pageSize);
  parts.place(l.ramdisks, h.vendorRamdiskSize, "vendor ramdisk");
  parts.place(l.dtb, h.dtbSize, "DTB");
  // In version 3 both offsets stay 0.
  if (h.version == 4) {
    parts.place(l.table, h.tableSize, "vendor ramdisk table");
    parts.place(l.bootconfig, h.bootconfigSize, "bootconfig");
  }
  l.end = parts.end();
  return l;
}

VendorImage readVendorImage(const ByteSource& src) {
  const std::string& name = src.name();
  RawVendorHeader b{};
  // The first 16 bytes hold the magic, version and page size, enough to learn how long the header
  // is.
  if (src.size() < 16)
    fail(name, "too small to be a vendor_boot image (" + std::to_string(src.size()) + " bytes)");
  src.read(0, &b, 16);
  if (std::memcmp(b.magic, "VNDRBOOT", 8) != 0)
    fail(name, "not a vendor_boot image (no \"VNDRBOOT\" magic at offset 0)");
  VendorImage img;
  VendorHeader& h = img.header;
  h.version = b.headerVersion;
  if (h.version != 3 && h.version != 4)
    fail(name, "unknown vendor_boot header version " + std::to_string(h.version) + " (offset " +
                   std::to_string(offsetof(RawVendorHeader, headerVersion)) + "; known: 3 and 4)");
  const uint32_t need = headerBytes(h.version);
  if (src.size() < need)
    fail(name, "vendor_boot header of version " + std::to_string(h.version) + " needs " +
                   std::to_string(need) + " bytes, the file has " + std::to_string(src.size()));
  // For version 3 this stops before tableSize, so the version 4 fields of the zeroed struct stay
  // 0.
  src.read(0, &b, need);
  decodeNumbers(vendorHeaderFields(), b, h);
  h.cmdline = fieldBytes(b.cmdline);
  h.board = fieldBytes(b.name);
  // Must come before the layout, which rounds to multiples of this page size.
  checkPageSize(name, h.pageSize, offsetof(RawVendorHeader, pageSize));
  VendorLayout& L = img.layout = vendorLayoutOf(name, h);
  checkPartInside(src, "vendor ramdisk section", L.ramdisks, h.vendorRamdiskSize);
  checkPartInside(src, "DTB", L.dtb, h.dtbSize);
  // Checked against the file before a buffer of tableSize bytes is allocated below.
  checkPartInside(src, "vendor ramdisk table", L.table, h.tableSize);
  checkPartInside(src, "bootconfig", L.bootconfig, h.bootconfigSize);

  if (h.version == 3) {
    // Version 3 has no table, so a single entry at offset 0 stands for the whole section.
    img.ramdisks.push_back(VendorRamdisk{h.vendorRamdiskSize, 0, 0, {}, {}});
    return img;
  }
  if (h.tableEntrySize != kVendorTableEntryBytes)
    fail(name, "vendor ramdisk table entry size " + std::to_string(h.tableEntrySize) + " " +
                   offsetText(offsetof(RawVendorHeader, tableEntrySize)) + " is not " +
                   std::to_string(kVendorTableEntryBytes));
  // Limiting the count first keeps the 32-bit product below from wrapping: 256 entries of 108
  // bytes are 27648.
  if (h.tableEntries > kMaxVendorRamdisks)
    fail(name, std::to_string(h.tableEntries) + " vendor ramdisks " +
                   offsetText(offsetof(RawVendorHeader, tableEntries)) + ": more than " +
                   std::to_string(kMaxVendorRamdisks));
  if (h.tableSize != h.tableEntries * kVendorTableEntryBytes)
    fail(name, "vendor ramdisk table size " + std::to_string(h.tableSize) + " " +
                   offsetText(offsetof(RawVendorHeader, tableSize)) + " is not " +
                   std::to_string(h.tableEntries) + " entries of " + std::to_string(kVendorTableEntryBytes) +
                   " bytes");
  std::vector<uint8_t> table(h.tableSize);
  if (!table.empty()) src.read(L.table, table.data(), table.size());
  // The end of the ramdisks seen so far, in 64 bits so that adding a 32-bit size cannot wrap.
  // Sizes 100 and 50 need offsets 0 and 100 and a section of 150 bytes. An empty ramdisk is
  // allowed and shares its offset with the next one.
  uint64_t next = 0;
  for (uint32_t i = 0; i < h.tableEntries; ++i) {
    const auto e = loadAs<RawVendorTableEntry>(table.data() + i * kVendorTableEntryBytes);
    VendorRamdisk r;
    r.size = e.size;
    r.offset = e.offset;
    r.type = e.type;
    r.name = fieldBytes(e.name);
    for (size_t k = 0; k < r.boardId.size(); ++k) r.boardId[k] = e.boardId[k];
    // The section is rebuilt by putting the ramdisks one after another, so they must lie so.
    if (r.offset != next)
      fail(name, "vendor ramdisk " + std::to_string(i) + " starts at offset " + std::to_string(r.offset) +
                     " of the vendor ramdisk section, not where the one before it ends (" +
                     std::to_string(next) + ")");
    next += r.size;
    if (next > h.vendorRamdiskSize)
      fail(name, "vendor ramdisk " + std::to_string(i) + " (" + std::to_string(r.size) + " bytes at offset " +
                     std::to_string(r.offset) + ") runs past the vendor ramdisk section (" +
                     std::to_string(h.vendorRamdiskSize) + " bytes)");
    img.ramdisks.push_back(std::move(r));
  }
  // Bytes that no entry covers would be lost, since repacking writes only the ramdisks. A table
  // without entries therefore needs an empty section.
  if (next != h.vendorRamdiskSize)
    fail(name, "the vendor ramdisk table covers " + std::to_string(next) + " bytes of the " +
                   std::to_string(h.vendorRamdiskSize) + "-byte vendor ramdisk section");
  return img;
}

std::string encodeVendorHeader(const VendorHeader& h) {
  RawVendorHeader b{};
  std::memcpy(b.magic, "VNDRBOOT", 8);
  encodeNumbers(vendorHeaderFields(), h, b);
  putBytes(b.cmdline, h.cmdline);
  putBytes(b.name, h.board);
  std::string page(alignUp(headerBytes(h.version), h.pageSize), '\0');
  // Copies only the bytes that the version has; in version 3 the fields from tableSize on are left
  // out and the page stays zero there.
  std::memcpy(page.data(), &b, headerBytes(h.version));
  return page;
}

// Offsets and sizes are written as given, so the caller must have set them. Unlike the header, the
// result is not padded to whole pages.
std::string encodeVendorTable(const std::vector<VendorRamdisk>& ramdisks) {
  std::string table(ramdisks.size() * kVendorTableEntryBytes, '\0');
  for (size_t i = 0; i < ramdisks.size(); ++i) {
    const VendorRamdisk& r = ramdisks[i];
    RawVendorTableEntry e{};
    e.size = r.size;
    e.offset = r.offset;
    e.type = r.type;
    putBytes(e.name, r.name);
    for (size_t k = 0; k < r.boardId.size(); ++k) e.boardId[k] = r.boardId[k];
    std::memcpy(table.data() + i * kVendorTableEntryBytes, &e, sizeof e);
  }
  return table;
}

}  // namespace brelvane::bootimg
