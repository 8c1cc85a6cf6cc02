#pragma once
// Reading and writing the part files of an unpacked image, shared by boot and vendor_boot.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/part_bytes.h"
#include "formats/bootimg/part_writer.h"
#include "formats/io/digest.h"
#include "formats/io/file.h"

namespace brelvane::bootimg {

namespace fs = std::filesystem;

constexpr uint64_t kMaxPartBytes = 0xffffffffULL;  // the headers' 32-bit size fields

std::string readPart(const ByteSource& src, uint64_t offset, uint64_t size);

// The folder of parts a repack reads, opened once: every part is read beneath it as a
// regular file, never through a link, even when the folder's name is pointed elsewhere
// while the image is written.
class PartFolder {
 public:
  explicit PartFolder(const fs::path& dir);
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  // A part, read from its file as it is used, or nothing when it is missing.
  std::optional<PartBytes> part(const std::string& name) const;
  // A small part of exactly SIZE bytes, or nothing when it is missing.
  std::optional<std::string> readExactly(const std::string& name, uint64_t size) const;
  // A text part (the description, a ramdisk's metadata), size-capped.
  std::optional<std::string> readText(const std::string& name, const char* what) const;
  std::unique_ptr<FileSource> open(const std::string& name) const;

 private:
  fs::path dir_;
  Fd fd_;
};

// vendor_ramdisk or vendor_ramdisk_<N>, with or without .packed / .meta.
bool isVendorRamdiskPart(std::string name);

// What an unpack into DIR replaces and a repack from it reads: the part files, the ramdisk
// folder, and every vendor ramdisk entry present.
std::vector<fs::path> partEntries(const fs::path& dir);

// Copies the bytes from `end` to the end of `src` into the part file `tail`, and reports
// an AVB footer among them. Returns the SHA-256 (hex) of the bytes before `end`.
std::string unpackTail(PartWriter& w, const ByteSource& src, uint64_t end, const Say& say);

// Writes the parts page-aligned and digests everything written (also into ALSO, when given).
class BodyWriter {
 public:
  BodyWriter(OutputFile& out, uint32_t page, Digest* also = nullptr);
  void part(const std::string& bytes);
  void part(const PartBytes& bytes);
  std::string digest();
  // Whether the body written is the one unpacked (SHA-256 hex; empty: not known).
  bool matches(const std::string& unpackedSha256) {
    return !unpackedSha256.empty() && digest() == unpackedSha256;
  }

 private:
  void put(const char* p, size_t n);
  OutputFile& out_;
  uint32_t page_;
  Digest sha256_{Digest::Kind::Sha256};
  Digest* also_;
};

}  // namespace brelvane::bootimg
