#pragma once
// The Android boot image header, versions 0 to 4, behind one view.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/io/file.h"

namespace brelvane::bootimg {

constexpr uint32_t kMaxHeaderVersion = 4;
constexpr uint32_t kV3PageSize = 4096;  // fixed for versions 3 and 4
constexpr uint32_t kMinPageSize = 2048;
constexpr uint32_t kMaxPageSize = 256 * 1024;

// On-disk layouts (little-endian, packed).
#pragma pack(push, 1)
struct RawHeaderV0 {
  char magic[8];           // "ANDROID!"
  uint32_t kernelSize;
  uint32_t kernelAddr;
  uint32_t ramdiskSize;
  uint32_t ramdiskAddr;
  uint32_t secondSize;
  uint32_t secondAddr;
  uint32_t tagsAddr;
  uint32_t pageSize;
  uint32_t headerVersion;  // offset 40 in every version
  uint32_t osVersion;      // os version << 11 | patch level
  char name[16];           // board name, NUL-padded
  char cmdline[512];
  uint8_t id[32];          // SHA-1 (or SHA-256) over the parts and their sizes
  char extraCmdline[1024];
};
struct RawHeaderV2 {
  RawHeaderV0 v0;
  uint32_t recoveryDtboSize;    // v1
  uint64_t recoveryDtboOffset;  // v1: absolute offset in the image
  uint32_t headerSize;          // v1
  uint32_t dtbSize;             // v2
  uint64_t dtbAddr;             // v2
};
struct RawHeaderV4 {
  char magic[8];
  uint32_t kernelSize;
  uint32_t ramdiskSize;
  uint32_t osVersion;
  uint32_t headerSize;
  uint32_t reserved[4];
  uint32_t headerVersion;
  char cmdline[1536];
  uint32_t signatureSize;  // v4
};
#pragma pack(pop)
static_assert(sizeof(RawHeaderV0) == 1632);
static_assert(sizeof(RawHeaderV2) == 1660);
static_assert(sizeof(RawHeaderV4) == 1584);
static_assert(offsetof(RawHeaderV4, headerVersion) == 40);

// Every field of every version; fields a version lacks stay zero or empty.
struct Header {
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t kernelSize = 0, ramdiskSize = 0, secondSize = 0, recoveryDtboSize = 0, dtbSize = 0, signatureSize = 0;
  uint32_t kernelAddr = 0, ramdiskAddr = 0, secondAddr = 0, tagsAddr = 0;
  uint64_t recoveryDtboOffset = 0, dtbAddr = 0;
  uint32_t headerSize = 0;
  uint32_t osVersion = 0;
  std::string board, cmdline, extraCmdline;
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 16> reserved{};  // versions 3 and 4: unused by the format, kept as read
};

// Where each part lies; a part of size 0 is absent.
struct Layout {
  uint64_t kernel = 0, ramdisk = 0, second = 0, recoveryDtbo = 0, dtb = 0, signature = 0;
  uint64_t end = 0;  // end of the last part, page-aligned
};

// Reads and checks the header: magic, version, page size, every part inside the file.
Header readHeader(const ByteSource& src, Layout& layout);

// The layout of the parts that the header's sizes give; throws on overflow.
Layout layoutOf(const std::string& source, const Header& h);

// The header's bytes (one page, zero-padded).
std::string encodeHeader(const Header& h);

uint64_t alignUp(uint64_t v, uint64_t page);

}  // namespace brelvane::bootimg
