/*
 * Serialises entries into cpio records. For each entry the caller runs begin(), data() and end()
 * in that order, while pos_ counts the bytes put out so that pad() can round to a multiple of
 * four. recordEnd() repeats the same arithmetic without writing anything, so the two must change
 * together.
 */
#include <cstdio>

#include "formats/cpio/cpio.h"

namespace brelvane::cpio {

namespace {

uint64_t align4(uint64_t pos) { return (pos + 3) & ~uint64_t(3); }

}  // namespace

// Size and checksum precede the data, so both must be known here, and the bytes later given to
// data() must add up to dataSize. The size has to fit the 32-bit header field.
void ArchiveWriter::begin(const Entry& e, uint64_t dataSize, uint32_t check) {
  char h[kHeaderSize + 1];
  std::snprintf(h, sizeof h, "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                e.crcFormat ? "070702" : "070701", e.ino, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                static_cast<uint32_t>(dataSize), e.devMajor, e.devMinor, e.rdevMajor, e.rdevMinor,
                static_cast<uint32_t>(e.name.size() + 1), e.crcFormat ? check : e.check);
  out_.put(h, kHeaderSize);
  out_.put(e.name.c_str(), e.name.size() + 1);
  pos_ += kHeaderSize + e.name.size() + 1;
  pad();
}

void ArchiveWriter::data(const void* p, size_t n) {
  out_.put(p, n);
  pos_ += n;
}

void ArchiveWriter::end(const Entry& e) {
  pad();
  static const char kZeros[4096] = {};
  for (uint64_t left = e.padAfter; left > 0;) {
    size_t n = left < sizeof kZeros ? static_cast<size_t>(left) : sizeof kZeros;
    out_.put(kZeros, n);
    pos_ += n;
    left -= n;
  }
}

void ArchiveWriter::pad() {
  static const char kZeros[4] = {};
  size_t n = static_cast<size_t>(align4(pos_) - pos_);
  out_.put(kZeros, n);
  pos_ += n;
}

// With pos 0, a 4-byte name and 5 data bytes, 110 + 4 + 1 = 115 rounds to 116, and 116 + 5 = 121
// rounds to 124; padAfter is added unrounded.
uint64_t recordEnd(uint64_t pos, size_t nameSize, uint64_t dataSize, uint64_t padAfter) {
  return align4(align4(pos + kHeaderSize + nameSize + 1) + dataSize) + padAfter;
}

std::string write(const std::vector<Entry>& entries) {
  StringSink out;
  ArchiveWriter w(out);
  for (const Entry& e : entries) {
    w.begin(e, e.data.size(), e.crcFormat ? byteSum(e.data) : e.check);
    w.data(e.data.data(), e.data.size());
    w.end(e);
  }
  return std::move(out.bytes);
}

}  // namespace brelvane::cpio
