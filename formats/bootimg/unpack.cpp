#include <cstring>
#include <filesystem>

#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/header.h"
#include "formats/bootimg/key_values.h"
#include "formats/bootimg/parts_io.h"
#include "formats/bootimg/unpack_parts.h"
#include "formats/bootimg/vendor_header.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/folder_lock.h"
#include "formats/io/open.h"
#include "formats/io/space.h"
#include "formats/io/tree_writer.h"

namespace brelvane::bootimg {

namespace {

// What a file that is neither kind of image starts with, for the error.
std::string notABootImage(const ByteSource& src) {
  uint8_t head[8] = {};
  size_t n = static_cast<size_t>(std::min<uint64_t>(src.size(), sizeof head));
  src.read(0, head, n);
  std::string what = "not a boot image: magic \"" +
                     escapeText(std::string(reinterpret_cast<char*>(head), n)) +
                     "\" (a boot image starts with \"ANDROID!\", a vendor_boot image with \"VNDRBOOT\")";
  auto at = [&](uint64_t offset, const void* magic, size_t len) {
    uint8_t b[4];
    if (src.size() < offset + len) return false;
    src.read(offset, b, len);
    return std::memcmp(b, magic, len) == 0;
  };
  if (at(0, "\x3a\xff\x26\xed", 4))
    what += ": it is an Android sparse image";
  else if (at(0, "AVB0", 4))
    what += ": it is an AVB vbmeta image";
  else if (at(1080, "\x53\xef", 2))
    what += ": it is an ext4 file system";
  else if (at(1024, "\xe2\xe1\xf5\xe0", 4))
    what += ": it is an EROFS file system";
  return what;
}

}  // namespace

void unpack(const std::string& image, const std::string& dirName, const Say& say) {
  FileSource src(image);
  char magic[8] = {};
  if (src.size() >= sizeof magic) src.read(0, magic, sizeof magic);
  const bool boot = std::memcmp(magic, "ANDROID!", 8) == 0, vendor = std::memcmp(magic, "VNDRBOOT", 8) == 0;
  if (!boot && !vendor) fail(image, notABootImage(src));
  // The whole header is checked before anything in the folder changes.
  Layout layout;
  Header header;
  VendorImage vendorImage;
  if (boot)
    header = readHeader(src, layout);
  else
    vendorImage = readVendorImage(src);

  const fs::path dir(dirName);
  std::vector<std::string> outputs;
  std::vector<fs::path> replaced = partEntries(dir);
  replaced.push_back(dir / PartWriter::kStaging);
  replaced.push_back(dir / PartWriter::kEarlier);
  for (const fs::path& p : replaced) {
    if (isInside(image, p.string()))
      fail(image, "lies inside " + p.string() + ", which the unpack replaces; move it out first");
    outputs.push_back(p.string());
  }
  checkOutputs({image}, outputs);
  const bool madeFolder = makeFolder(dirName);
  const Fd locked = openFolder(dirName);
  lockOutputFolder(locked, dirName);  // refused: the folder is the other run's now
  try {
    // The parts as stored (a ramdisk's files are counted when it is unpacked; bytes after the
    // parts are mostly padding, written as holes).
    requireRoomIn(dirName, boot ? layout.end : vendorImage.layout.end);
    PartWriter w(dir);
    if (boot)
      unpackBootParts(src, header, layout, w, say);
    else
      unpackVendorBootParts(src, vendorImage, w, say);
    w.commit();
  } catch (...) {
    std::error_code ec;
    if (madeFolder) fs::remove_all(dir, ec);
    throw;
  }
}

}  // namespace brelvane::bootimg
