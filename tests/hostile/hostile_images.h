#pragma once
// Hostile inputs made at test time: ext4 images by mke2fs with bytes patched afterwards,
// cpio archives written record by record, boot images around them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hostile {

namespace fs = std::filesystem;

// mke2fs -d TREE with OPTS ("-t ext4 -O ^metadata_csum"); fails the test when it cannot.
void makeExt4(const fs::path& tree, const fs::path& img, const std::string& opts, const std::string& size);
// Replaces the first occurrence of `from` with `to` (same length) in the file.
void patchFirst(const fs::path& file, const std::string& from, const std::string& to);
// Writes `bytes` at `offset` of the file.
void patchAt(const fs::path& file, uint64_t offset, const std::string& bytes);
// debugfs -R CMD (with -w when `write`); its standard output.
std::string debugfs(const fs::path& img, const std::string& cmd, bool write = false);

struct CpioRecord {
  std::string name;
  uint32_t mode = 0100644;
  std::string data;
  uint32_t ino = 0;  // 0: a fresh number
  uint32_t nlink = 1;
  // Header fields as written when non-zero, whatever the name and data hold.
  uint32_t fakeNameSize = 0, fakeFileSize = 0;
};
// A "newc" archive of the records and a trailer.
std::string newc(const std::vector<CpioRecord>& records);
// A version 0 boot image with a small kernel and RAMDISK (stored as given).
void makeBootImage(const std::string& ramdisk, const fs::path& img);

std::string le32(uint32_t v);
std::string le16(uint16_t v);

}  // namespace hostile
