/*
 * Runs eight bytes at a time through eight tables built on first use, then the last len % 8 bytes
 * singly.
 */
#include "formats/io/crc32c.h"

#include "formats/io/le.h"

namespace brelvane {

namespace {

struct Crc32cTables {
  uint32_t t[8][256];
  Crc32cTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
      t[0][i] = c;
    }
    // t[s][i] is byte i followed by s zero bytes. Of eight bytes taken together, the first has
    // seven after it and so uses T[7], while the last uses T[0].
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
const Crc32cTables& crcTables() {
  static const Crc32cTables tables;
  return tables;
}

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t len) {
  const auto& T = crcTables().t;
  const auto* p = static_cast<const uint8_t*>(data);
  while (len >= 8) {
    uint32_t lo = crc ^ loadLe32(p);
    uint32_t hi = loadLe32(p + 4);
    crc = T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^
          T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ T[0][(crc ^ *p++) & 0xFF];
  return crc;
}

}  // namespace brelvane
