#pragma once
// The vendor_boot image header ("VNDRBOOT"), versions 3 and 4, and the version 4 table of
// vendor ramdisks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/bootimg/header_fields.h"
#include "formats/io/file.h"
#include "formats/io/le.h"

namespace brelvane::bootimg {

// On-disk layouts, of the little-endian fields in formats/io/le.h. Version 3 ends at tableSize.
struct RawVendorHeader {
  char magic[8];  // "VNDRBOOT"
  le32 headerVersion;
  le32 pageSize;
  le32 kernelAddr;
  le32 ramdiskAddr;
  le32 vendorRamdiskSize;
  char cmdline[2048];
  le32 tagsAddr;
  char name[16];
  le32 headerSize;
  le32 dtbSize;
  le64 dtbAddr;
  le32 tableSize;  // version 4
  le32 tableEntries;
  le32 tableEntrySize;
  le32 bootconfigSize;
};
struct RawVendorTableEntry {
  le32 size;
  le32 offset;
  le32 type;
  char name[32];
  le32 boardId[16];
};
static_assert(offsetof(RawVendorHeader, tagsAddr) == 2076 && offsetof(RawVendorHeader, dtbAddr) == 2104);
static_assert(sizeof(RawVendorTableEntry) == 108);

constexpr uint32_t kVendorHeaderV3Bytes = offsetof(RawVendorHeader, tableSize);
constexpr uint32_t kVendorHeaderV4Bytes = sizeof(RawVendorHeader);
constexpr uint32_t kVendorTableEntryBytes = sizeof(RawVendorTableEntry);
constexpr uint32_t kMaxVendorRamdisks = 256;
static_assert(kVendorHeaderV3Bytes == 2112 && kVendorHeaderV4Bytes == 2128);

struct VendorHeader {
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t kernelAddr = 0, ramdiskAddr = 0, tagsAddr = 0;
  uint64_t dtbAddr = 0;
  uint32_t vendorRamdiskSize = 0, dtbSize = 0, headerSize = 0;
  uint32_t tableSize = 0, tableEntries = 0, tableEntrySize = 0, bootconfigSize = 0;  // version 4
  std::string cmdline, board;  // trailing NULs removed, inner bytes kept
};

// One vendor ramdisk: its place in the vendor ramdisk section and its table entry.
struct VendorRamdisk {
  uint32_t size = 0, offset = 0, type = 0;
  std::string name;  // trailing NULs removed
  std::array<uint32_t, 16> boardId{};
};

struct VendorLayout {
  uint64_t ramdisks = 0, dtb = 0, table = 0, bootconfig = 0;
  uint64_t end = 0;  // end of the last part, page-aligned
};

struct VendorImage {
  VendorHeader header;
  VendorLayout layout;
  std::vector<VendorRamdisk> ramdisks;  // version 3: the one vendor ramdisk
};

// The header's numbers.
FieldTable<VendorHeader, RawVendorHeader> vendorHeaderFields();

// Reads and checks the header and the table: every part inside the file, the table's
// entries one after another covering the vendor ramdisk section.
VendorImage readVendorImage(const ByteSource& src);

// The layout the header's sizes give; throws naming `source` on overflow.
VendorLayout vendorLayoutOf(const std::string& source, const VendorHeader& h);

std::string encodeVendorHeader(const VendorHeader& h);  // whole pages
std::string encodeVendorTable(const std::vector<VendorRamdisk>& ramdisks);

// "none", "platform", "recovery", "dlkm", or the number of another type.
std::string vendorRamdiskTypeText(uint32_t type);
bool vendorRamdiskTypeFromText(const std::string& text, uint32_t& type);

}  // namespace brelvane::bootimg
