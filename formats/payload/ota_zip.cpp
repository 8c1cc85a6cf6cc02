/*
 * Finds where an uncompressed entry's bytes lie inside a zip, so that a caller can read them in
 * place. findStoredEntry has findDirectory locate the central directory from the end record near
 * the end of the file, loads that directory whole and walks it to the named entry. It then reads
 * the entry's local header to learn where the data begins. The entry's size comes from the
 * directory; the local header supplies the lengths that lie between it and the data. A damaged or
 * unsuitable zip ends in fail().
 */
#include "formats/payload/ota_zip.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/io/error.h"

namespace brelvane::payload {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr size_t kEndBytes = 22, kMaxComment = 0xffff;
constexpr uint64_t kMaxDirectoryBytes = 64 << 20;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

struct Directory {
  uint64_t offset = 0, size = 0, entries = 0;
};

Directory findDirectory(const ByteSource& zip) {
  const uint64_t size = zip.size();
  if (size < kEndBytes) fail(zip.name(), "is too short to be a zip");
  // The end record is 22 bytes plus a comment of up to 65535, so it must start within the last
  // 65557 bytes.
  const size_t tail = size_t(std::min<uint64_t>(size, kEndBytes + kMaxComment));
  std::vector<uint8_t> buf(tail);
  zip.read(size - tail, buf.data(), tail);
  // Scans backwards from the last place a record fits, so the match nearest the end wins. A
  // 22-byte tail tries i = 0 alone.
  for (size_t i = tail - kEndBytes + 1; i-- > 0;) {
    const uint8_t* e = buf.data() + i;
    // The comment length must reach exactly to the end of the file, which filters out signature
    // bytes that merely occur in a comment or in data.
    if (le32(e) != kEndSig || i + kEndBytes + le16(e + 20) != tail) continue;
    Directory d{le32(e + 16), le32(e + 12), le16(e + 10)};
    const uint64_t endAt = size - tail + i;
    // A saturated field means the real value is in the zip64 record. Its locator is the 20 bytes
    // just before this record; without one the short values stand.
    if ((d.offset == 0xffffffff || d.size == 0xffffffff || d.entries == 0xffff) && endAt >= 20) {
      uint8_t loc[20];
      zip.read(endAt - 20, loc, sizeof loc);
      if (le32(loc) == kLocator64Sig) {
        uint8_t rec[56];
        zip.read(le64(loc + 8), rec, sizeof rec);
        if (le32(rec) != kEnd64Sig) fail(zip.name(), "zip64 end record is damaged");
        d = {le64(rec + 48), le64(rec + 40), le64(rec + 32)};
      }
    }
    uint64_t end;
    if (addOverflows(d.offset, d.size, end) || end > size)
      fail(zip.name(), "zip central directory lies outside the file");
    // findStoredEntry allocates d.size bytes, so this caps that buffer at 64 MiB.
    if (d.size > kMaxDirectoryBytes) fail(zip.name(), "zip central directory is implausibly large");
    return d;
  }
  fail(zip.name(), "no zip end record found");
}

}  // namespace

bool looksLikeZip(const ByteSource& file) {
  if (file.size() < 4) return false;
  uint8_t sig[4];
  file.read(0, sig, 4);
  return le32(sig) == kLocalSig;
}

ZipSpan findStoredEntry(const ByteSource& zip, const std::string& name) {
  const Directory d = findDirectory(zip);
  std::vector<uint8_t> dir(size_t(d.size));
  zip.read(d.offset, dir.data(), dir.size());
  size_t pos = 0;
  while (pos + 46 <= dir.size()) {
    const uint8_t* c = dir.data() + pos;
    if (le32(c) != kCentralSig) fail(zip.name(), "zip central directory is damaged");
    const uint16_t flags = le16(c + 8), method = le16(c + 10);
    uint64_t csize = le32(c + 20), usize = le32(c + 24), local = le32(c + 42);
    const size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    if (pos + 46 + nameLen + extraLen + commentLen > dir.size())
      fail(zip.name(), "zip central directory is damaged");
    const std::string entry(reinterpret_cast<const char*>(c + 46), nameLen);
    if (entry == name) {
      // zip64: the sizes and offset that overflowed 32 bits follow in this order.
      for (size_t x = 0; x + 4 <= extraLen;) {
        const uint8_t* f = c + 46 + nameLen + x;
        const size_t fLen = le16(f + 2);
        if (x + 4 + fLen > extraLen) break;
        if (le16(f) == 1) {
          size_t at = 4;
          // Takes the next 8 bytes only for a value whose 32-bit field is saturated, so the order
          // of the calls below matters. If local alone is saturated, its value is the first in the
          // field.
          auto take = [&](uint64_t& v) {
            if (v != 0xffffffff) return;
            if (at + 8 > 4 + fLen) fail(zip.name(), name + ": zip64 field is too short");
            v = le64(f + at);
            at += 8;
          };
          take(usize), take(csize), take(local);
        }
        x += 4 + fLen;
      }
      if (flags & 1) fail(zip.name(), name + " is encrypted in the zip");
      if (method != 0 || csize != usize)
        fail(zip.name(), name + " is compressed in the zip (method " + std::to_string(method) +
                             "); OTA zips keep it stored");
      uint8_t lh[30];
      zip.read(local, lh, sizeof lh);
      if (le32(lh) != kLocalSig) fail(zip.name(), name + ": its local zip header is damaged");
      // The local header's name and extra lengths may differ from the directory's, so its own are
      // used here. With local = 0, an 11-byte name and no extra field, the data starts at 41.
      ZipSpan span{local + 30 + le16(lh + 26) + le16(lh + 28), csize};
      uint64_t end;
      if (addOverflows(span.offset, span.size, end) || end > zip.size())
        fail(zip.name(), name + " runs past the end of the zip");
      return span;
    }
    pos += 46 + nameLen + extraLen + commentLen;
  }
  fail(zip.name(), "holds no " + name);
}

}  // namespace brelvane::payload
