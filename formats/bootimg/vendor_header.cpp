#include "formats/bootimg/vendor_header.h"

#include <cstring>

#include "formats/bootimg/header.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A text field without its trailing NULs; any other byte is kept, so it writes back exactly.
std::string fieldBytes(const uint8_t* p, size_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint32_t headerBytes(uint32_t version) { return version == 3 ? kVendorHeaderV3Bytes : kVendorHeaderV4Bytes; }

constexpr const char* kTypeNames[] = {"none", "platform", "recovery", "dlkm"};

}  // namespace

std::string vendorRamdiskTypeText(uint32_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : std::to_string(type);
}

bool vendorRamdiskTypeFromText(const std::string& text, uint32_t& type) {
  for (uint32_t i = 0; i < std::size(kTypeNames); ++i)
    if (text == kTypeNames[i]) {
      type = i;
      return true;
    }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  uint64_t v = std::stoull(text);
  if (v > UINT32_MAX) return false;
  type = static_cast<uint32_t>(v);
  return true;
}

VendorLayout vendorLayoutOf(const std::string& source, const VendorHeader& h) {
  VendorLayout l;
  uint64_t pos = alignUp(headerBytes(h.version), h.pageSize);
  auto place = [&](uint64_t& at, uint64_t size, const char* what) {
    at = pos;
    if (addOverflows(pos, alignUp(size, h.pageSize), pos))
      fail(source, std::string(what) + " size overflows the image layout");
  };
  place(l.ramdisks, h.vendorRamdiskSize, "vendor ramdisk");
  place(l.dtb, h.dtbSize, "DTB");
  if (h.version == 4) {
    place(l.table, h.tableSize, "vendor ramdisk table");
    place(l.bootconfig, h.bootconfigSize, "bootconfig");
  }
  l.end = pos;
  return l;
}

VendorImage readVendorImage(const ByteSource& src) {
  const std::string& name = src.name();
  uint8_t b[kVendorHeaderV4Bytes] = {};
  if (src.size() < 16) fail(name, "too small to be a vendor_boot image (" + std::to_string(src.size()) + " bytes)");
  src.read(0, b, 16);
  if (std::memcmp(b, "VNDRBOOT", 8) != 0) fail(name, "not a vendor_boot image (no \"VNDRBOOT\" magic at offset 0)");
  VendorImage img;
  VendorHeader& h = img.header;
  h.version = le32(b + 8);
  if (h.version != 3 && h.version != 4)
    fail(name, "unknown vendor_boot header version " + std::to_string(h.version) + " (offset 8; known: 3 and 4)");
  const uint32_t need = headerBytes(h.version);
  if (src.size() < need)
    fail(name, "vendor_boot header of version " + std::to_string(h.version) + " needs " + std::to_string(need) +
                   " bytes, the file has " + std::to_string(src.size()));
  src.read(0, b, need);
  h.pageSize = le32(b + 12);
  h.kernelAddr = le32(b + 16);
  h.ramdiskAddr = le32(b + 20);
  h.vendorRamdiskSize = le32(b + 24);
  h.cmdline = fieldBytes(b + 28, 2048);
  h.tagsAddr = le32(b + 2076);
  h.board = fieldBytes(b + 2080, 16);
  h.headerSize = le32(b + 2096);
  h.dtbSize = le32(b + 2100);
  h.dtbAddr = le64(b + 2104);
  if (h.version == 4) {
    h.tableSize = le32(b + 2112);
    h.tableEntries = le32(b + 2116);
    h.tableEntrySize = le32(b + 2120);
    h.bootconfigSize = le32(b + 2124);
  }
  if (h.pageSize < kMinPageSize || h.pageSize > kMaxPageSize || (h.pageSize & (h.pageSize - 1)) != 0)
    fail(name, "page size " + std::to_string(h.pageSize) + " (offset 12) is not a power of two from " +
                   std::to_string(kMinPageSize) + " to " + std::to_string(kMaxPageSize));
  VendorLayout& L = img.layout = vendorLayoutOf(name, h);
  auto check = [&](const char* what, uint64_t at, uint64_t size) {
    if (size != 0 && (at > src.size() || size > src.size() - at))
      fail(name, std::string(what) + " (" + std::to_string(size) + " bytes at offset " + std::to_string(at) +
                     ") runs past the end of the file (" + std::to_string(src.size()) + " bytes)");
  };
  check("vendor ramdisk section", L.ramdisks, h.vendorRamdiskSize);
  check("DTB", L.dtb, h.dtbSize);
  check("vendor ramdisk table", L.table, h.tableSize);
  check("bootconfig", L.bootconfig, h.bootconfigSize);

  if (h.version == 3) {
    img.ramdisks.push_back(VendorRamdisk{h.vendorRamdiskSize, 0, 0, {}, {}});
    return img;
  }
  if (h.tableEntrySize != kVendorTableEntryBytes)
    fail(name, "vendor ramdisk table entry size " + std::to_string(h.tableEntrySize) + " (offset 2120) is not " +
                   std::to_string(kVendorTableEntryBytes));
  if (h.tableEntries > kMaxVendorRamdisks)
    fail(name, std::to_string(h.tableEntries) + " vendor ramdisks (offset 2116): more than " +
                   std::to_string(kMaxVendorRamdisks));
  if (h.tableSize != h.tableEntries * kVendorTableEntryBytes)
    fail(name, "vendor ramdisk table size " + std::to_string(h.tableSize) + " (offset 2112) is not " +
                   std::to_string(h.tableEntries) + " entries of " + std::to_string(kVendorTableEntryBytes) + " bytes");
  std::vector<uint8_t> table(h.tableSize);
  if (!table.empty()) src.read(L.table, table.data(), table.size());
  uint64_t next = 0;
  for (uint32_t i = 0; i < h.tableEntries; ++i) {
    const uint8_t* e = table.data() + i * kVendorTableEntryBytes;
    VendorRamdisk r;
    r.size = le32(e);
    r.offset = le32(e + 4);
    r.type = le32(e + 8);
    r.name = fieldBytes(e + 12, 32);
    for (size_t k = 0; k < r.boardId.size(); ++k) r.boardId[k] = le32(e + 44 + 4 * k);
    // The section is rebuilt by putting the ramdisks one after another, so they must lie so.
    if (r.offset != next)
      fail(name, "vendor ramdisk " + std::to_string(i) + " starts at offset " + std::to_string(r.offset) +
                     " of the vendor ramdisk section, not where the one before it ends (" + std::to_string(next) + ")");
    next += r.size;
    if (next > h.vendorRamdiskSize)
      fail(name, "vendor ramdisk " + std::to_string(i) + " (" + std::to_string(r.size) + " bytes at offset " +
                     std::to_string(r.offset) + ") runs past the vendor ramdisk section (" +
                     std::to_string(h.vendorRamdiskSize) + " bytes)");
    img.ramdisks.push_back(std::move(r));
  }
  if (next != h.vendorRamdiskSize)
    fail(name, "the vendor ramdisk table covers " + std::to_string(next) + " bytes of the " +
                   std::to_string(h.vendorRamdiskSize) + "-byte vendor ramdisk section");
  return img;
}

std::string encodeVendorHeader(const VendorHeader& h) {
  std::string page(alignUp(headerBytes(h.version), h.pageSize), '\0');
  auto* b = reinterpret_cast<uint8_t*>(page.data());
  std::memcpy(b, "VNDRBOOT", 8);
  put32(b + 8, h.version);
  put32(b + 12, h.pageSize);
  put32(b + 16, h.kernelAddr);
  put32(b + 20, h.ramdiskAddr);
  put32(b + 24, h.vendorRamdiskSize);
  std::memcpy(b + 28, h.cmdline.data(), std::min<size_t>(h.cmdline.size(), 2048));
  put32(b + 2076, h.tagsAddr);
  std::memcpy(b + 2080, h.board.data(), std::min<size_t>(h.board.size(), 16));
  put32(b + 2096, h.headerSize);
  put32(b + 2100, h.dtbSize);
  put64(b + 2104, h.dtbAddr);
  if (h.version == 4) {
    put32(b + 2112, h.tableSize);
    put32(b + 2116, h.tableEntries);
    put32(b + 2120, h.tableEntrySize);
    put32(b + 2124, h.bootconfigSize);
  }
  return page;
}

std::string encodeVendorTable(const std::vector<VendorRamdisk>& ramdisks) {
  std::string table(ramdisks.size() * kVendorTableEntryBytes, '\0');
  for (size_t i = 0; i < ramdisks.size(); ++i) {
    const VendorRamdisk& r = ramdisks[i];
    auto* e = reinterpret_cast<uint8_t*>(table.data()) + i * kVendorTableEntryBytes;
    put32(e, r.size);
    put32(e + 4, r.offset);
    put32(e + 8, r.type);
    std::memcpy(e + 12, r.name.data(), std::min<size_t>(r.name.size(), 32));
    for (size_t k = 0; k < r.boardId.size(); ++k) put32(e + 44 + 4 * k, r.boardId[k]);
  }
  return table;
}

}  // namespace brelvane::bootimg
