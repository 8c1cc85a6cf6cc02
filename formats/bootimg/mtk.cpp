/*
 * Recognises the header by length and magic and reads or replaces its size field; mtkPayloadSize()
 * and mtkWithSize() check no length themselves, so hasMtkHeader() has to pass first.
 */
#include "formats/bootimg/mtk.h"

namespace brelvane::bootimg {

bool hasMtkHeader(const uint8_t* data, size_t size) {
  return size >= kMtkHeaderSize && loadAs<RawMtkHeader>(data).magic == kMtkMagic;
}

uint32_t mtkPayloadSize(const uint8_t* header) { return loadAs<RawMtkHeader>(header).payloadSize; }

std::string mtkWithSize(std::string header, uint32_t size) {
  auto raw = loadAs<RawMtkHeader>(reinterpret_cast<const uint8_t*>(header.data()));
  raw.payloadSize = size;
  storeAs(reinterpret_cast<uint8_t*>(header.data()), raw);
  return header;
}

}  // namespace brelvane::bootimg
