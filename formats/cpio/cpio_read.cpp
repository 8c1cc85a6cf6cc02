/*
 * Turns the bytes of one or more concatenated newc or crc cpio archives into a list of entries.
 * parse() walks the input with a single offset, compares sizes with what is left before it reads,
 * and reports malformed input through fail(). Alignment counts from the start of the whole input,
 * not of each record, just as ArchiveWriter counts it. byteSum() supplies the checksum that crc
 * entries are tested against.
 */
#include <cstring>

#include "formats/cpio/cpio.h"
#include "formats/io/error.h"

namespace brelvane::cpio {

namespace {

// Each digit shifts four bits in, so eight digits fill the 32 bits exactly: "000001A4" gives
// 0x1A4, or 420. Upper and lower case digits are both read.
uint32_t hexField(const std::string& source, const uint8_t* p, uint64_t offset, const char* field) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail(source, std::string("corrupt cpio: ") + field + " is not hexadecimal (offset " +
                       std::to_string(offset) + ")");
    v = (v << 4) | d;
  }
  return v;
}

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

}  // namespace

// The sum wraps modulo 2^32. Bytes must be taken as unsigned: FF 01 adds up to 256, while a signed
// char would count FF as -1.
uint32_t byteSum(const std::string& data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

std::vector<Entry> parse(const std::string& source, const uint8_t* data, size_t size) {
  std::vector<Entry> out;
  uint64_t pos = 0;
  while (pos < size) {
    // Four bytes are enough to recognise a cpio magic, so a variant such as 070707 is reported
    // further down as unsupported rather than as a missing header.
    if (size - pos >= 6 && std::memcmp(data + pos, "0707", 4) == 0) {
      if (size - pos < kHeaderSize)
        fail(source, "corrupt cpio: truncated header at offset " + std::to_string(pos));
      const uint8_t* h = data + pos;
      Entry e;
      if (std::memcmp(h, "070701", 6) == 0)
        e.crcFormat = false;
      else if (std::memcmp(h, "070702", 6) == 0)
        e.crcFormat = true;
      else
        fail(source, "unsupported cpio format (magic " + std::string(reinterpret_cast<const char*>(h), 6) +
                         " at offset " + std::to_string(pos) + "); only newc and crc are read");
      static const char* names[13] = {"ino",       "mode",     "uid",      "gid",      "nlink",
                                      "mtime",     "filesize", "devmajor", "devminor", "rdevmajor",
                                      "rdevminor", "namesize", "check"};
      uint32_t f[13];
      for (int i = 0; i < 13; ++i) f[i] = hexField(source, h + 6 + 8 * i, pos + 6 + 8 * i, names[i]);
      e.ino = f[0];
      e.mode = f[1];
      e.uid = f[2];
      e.gid = f[3];
      e.nlink = f[4];
      e.mtime = f[5];
      e.devMajor = f[7];
      e.devMinor = f[8];
      e.rdevMajor = f[9];
      e.rdevMinor = f[10];
      e.check = f[12];
      uint64_t fileSize = f[6], nameSize = f[11];
      if (nameSize == 0 || nameSize > kMaxNameSize)
        fail(source, "corrupt cpio: name size " + std::to_string(nameSize) + " at offset " +
                         std::to_string(pos) + " (must be 1.." + std::to_string(kMaxNameSize) + ")");
      uint64_t nameStart = pos + kHeaderSize;
      // The header check above guarantees nameStart <= size, so the subtraction cannot wrap.
      if (nameSize > size - nameStart)
        fail(source,
             "corrupt cpio: name runs past the end of the archive (offset " + std::to_string(pos) + ")");
      const char* nm = reinterpret_cast<const char*>(data + nameStart);
      if (nm[nameSize - 1] != '\0')
        fail(source, "corrupt cpio: name not terminated by NUL (offset " + std::to_string(pos) + ")");
      e.name.assign(nm, nameSize - 1);
      if (e.name.find('\0') != std::string::npos)
        fail(source, "corrupt cpio: name holds a NUL byte (offset " + std::to_string(pos) + ")");
      uint64_t dataStart = align4(nameStart + nameSize);
      // Rounding up can put dataStart past size, and size - dataStart would then wrap to a huge
      // number; the first test prevents that.
      if (dataStart > size || fileSize > size - dataStart)
        fail(source, "corrupt cpio: data of \"" + e.name + "\" (" + std::to_string(fileSize) +
                         " bytes) runs past the end of the archive (offset " + std::to_string(pos) + ")");
      e.data.assign(reinterpret_cast<const char*>(data + dataStart), fileSize);
      if (e.crcFormat && byteSum(e.data) != e.check)
        fail(source,
             "corrupt cpio: checksum mismatch for \"" + e.name + "\" (offset " + std::to_string(pos) + ")");
      pos = dataStart + fileSize;
      // Five data bytes starting at 116 end at 121, so three padding bytes lead to 124. The input
      // may stop before its last padding is complete; pos then ends at size.
      uint64_t next = align4(pos);
      for (; pos < next && pos < size; ++pos)
        if (data[pos] != 0)
          fail(source, "corrupt cpio: non-zero alignment padding at offset " + std::to_string(pos));
      pos = next > size ? size : next;
      out.push_back(std::move(e));
    } else if (data[pos] == 0 && !out.empty() && out.back().isTrailer()) {
      uint64_t start = pos;
      while (pos < size && data[pos] == 0) ++pos;
      out.back().padAfter = pos - start;
    } else {
      fail(source, "corrupt cpio: no header at offset " + std::to_string(pos));
    }
  }
  if (out.empty()) fail(source, "corrupt cpio: empty archive");
  return out;
}

}  // namespace brelvane::cpio
