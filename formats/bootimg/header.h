#pragma once
// The Android boot image header, versions 0 to 4, behind one view.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/bootimg/header_fields.h"
#include "formats/io/file.h"
#include "formats/io/le.h"

namespace brelvane::bootimg {

constexpr uint32_t kMaxHeaderVersion = 4;
constexpr uint32_t kV3PageSize = 4096;  // fixed for versions 3 and 4
constexpr uint32_t kMinPageSize = 2048;
constexpr uint32_t kMaxPageSize = 256 * 1024;

// On-disk layouts, of the little-endian fields in formats/io/le.h. Versions 0 to 2 share
// one, ending before recoveryDtboSize (0), dtbSize (1) or at its end (2); versions 3 and 4
// share the other, ending before signatureSize (3) or at its end (4).
struct RawHeaderV2 {
  char magic[8];  // "ANDROID!"
  le32 kernelSize;
  le32 kernelAddr;
  le32 ramdiskSize;
  le32 ramdiskAddr;
  le32 secondSize;
  le32 secondAddr;
  le32 tagsAddr;
  le32 pageSize;
  le32 headerVersion;  // offset 40 in every version
  le32 osVersion;      // os version << 11 | patch level
  char name[16];       // board name, NUL-padded
  char cmdline[512];
  uint8_t id[32];  // SHA-1 (or SHA-256) over the parts and their sizes
  char extraCmdline[1024];
  le32 recoveryDtboSize;    // v1
  le64 recoveryDtboOffset;  // v1: absolute offset in the image
  le32 headerSize;          // v1
  le32 dtbSize;             // v2
  le64 dtbAddr;             // v2
};
struct RawHeaderV4 {
  char magic[8];
  le32 kernelSize;
  le32 ramdiskSize;
  le32 osVersion;
  le32 headerSize;
  uint8_t reserved[16];
  le32 headerVersion;
  char cmdline[1536];
  le32 signatureSize;  // v4
};
static_assert(offsetof(RawHeaderV2, recoveryDtboSize) == 1632);
static_assert(sizeof(RawHeaderV2) == 1660);
static_assert(sizeof(RawHeaderV4) == 1584);
static_assert(offsetof(RawHeaderV4, headerVersion) == 40);

// Every field of every version; fields a version lacks stay zero or empty.
struct Header {
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t kernelSize = 0, ramdiskSize = 0, secondSize = 0, recoveryDtboSize = 0, dtbSize = 0,
           signatureSize = 0;
  uint32_t kernelAddr = 0, ramdiskAddr = 0, secondAddr = 0, tagsAddr = 0;
  uint64_t recoveryDtboOffset = 0, dtbAddr = 0;
  uint32_t headerSize = 0;
  uint32_t osVersion = 0;
  // Version 0 only: the size of an appended device tree (an old Qualcomm "dt.img", QCDT),
  // which such images keep where later versions keep the version (offset 40).
  uint32_t qcdtSize = 0;
  std::string board, cmdline, extraCmdline;
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 16> reserved{};  // versions 3 and 4: unused by the format, kept as read
};

// The numbers of the layout of versions 0 to 2 and of versions 3 and 4.
FieldTable<Header, RawHeaderV2> headerFieldsV2();
FieldTable<Header, RawHeaderV4> headerFieldsV4();

// Where each part lies; a part of size 0 is absent.
struct Layout {
  uint64_t kernel = 0, ramdisk = 0, second = 0, recoveryDtbo = 0, dtb = 0, signature = 0, qcdt = 0;
  uint64_t end = 0;  // end of the last part, page-aligned
};

// Reads and checks the header: magic, version, page size, every part inside the file. A
// version past the known ones is the device tree size of a version 0 image when the parts
// and that device tree fit in the file, else refused with its value.
Header readHeader(const ByteSource& src, Layout& layout);

// The layout of the parts that the header's sizes give; throws on overflow.
Layout layoutOf(const std::string& source, const Header& h);

// The header's bytes (one page, zero-padded).
std::string encodeHeader(const Header& h);

uint64_t alignUp(uint64_t v, uint64_t page);

// Lays an image's parts one after another, each taking whole pages; throws naming `source`
// when a part's size overflows the layout.
class PartPlacer {
 public:
  PartPlacer(const std::string& source, uint64_t start, uint64_t page)
      : source_(source), pos_(start), page_(page) {}
  void place(uint64_t& at, uint64_t size, const char* what);  // `at`: where the part starts
  uint64_t end() const { return pos_; }

 private:
  std::string source_;
  uint64_t pos_, page_;
};

// Throws naming the file when a part of `size` bytes (0: absent) at `at` runs past its end.
void checkPartInside(const ByteSource& src, const char* what, uint64_t at, uint64_t size);
// Throws naming `file` when the page size read at `offset` is not one the format allows.
void checkPageSize(const std::string& file, uint32_t pageSize, size_t offset);

}  // namespace brelvane::bootimg
