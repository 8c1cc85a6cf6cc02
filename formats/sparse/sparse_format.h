#pragma once
// On-disk layout of Android sparse images, version 1.0.
#include <bit>
#include <cstdint>

namespace brelvane::sparse {

static_assert(std::endian::native == std::endian::little, "sparse structs are read in place");

constexpr uint32_t kMagic = 0xed26ff3a;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kChunkRaw = 0xcac1;       // chunk_sz blocks of data follow
constexpr uint16_t kChunkFill = 0xcac2;      // a 4-byte pattern repeated over chunk_sz blocks
constexpr uint16_t kChunkDontCare = 0xcac3;  // chunk_sz blocks with no data (read as zeros)
constexpr uint16_t kChunkCrc32 = 0xcac4;     // CRC32 of the expanded image so far

struct FileHeader {
  uint32_t magic;           // kMagic
  uint16_t major_version;   // 1; other majors are incompatible
  uint16_t minor_version;   // 0; newer minors stay readable
  uint16_t file_hdr_sz;     // >= 28; extra bytes are skipped
  uint16_t chunk_hdr_sz;    // >= 12; extra bytes are skipped
  uint32_t blk_sz;          // block size in bytes, a multiple of 4
  uint32_t total_blks;      // blocks in the expanded image
  uint32_t total_chunks;    // chunks that follow the header
  uint32_t image_checksum;  // CRC32 of the expanded image; 0 when unused
};
static_assert(sizeof(FileHeader) == 28);

struct ChunkHeader {
  uint16_t chunk_type;  // kChunk*
  uint16_t reserved1;
  uint32_t chunk_sz;  // blocks of the expanded image this chunk covers
  uint32_t total_sz;  // bytes of this chunk in the file, header included
};
static_assert(sizeof(ChunkHeader) == 12);

// Largest expanded image we accept: well above any partition, far below what a hostile
// header could claim (2^32 blocks of 4 GiB).
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 40;

}  // namespace brelvane::sparse
