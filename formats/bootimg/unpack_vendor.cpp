/*
 * Takes a vendor_boot image apart into files, relying on readVendorImage having checked the
 * header, the layout and the ramdisk table. Each ramdisk is unpacked under its own stem, then the
 * DTB, bootconfig and any trailing bytes are written. The description gathers compressions and the
 * body digest on the way, so it comes last.
 */
#include "formats/bootimg/compress.h"
#include "formats/bootimg/key_values.h"
#include "formats/bootimg/ramdisk_part.h"
#include "formats/bootimg/unpack_parts.h"
#include "formats/bootimg/vendor_description.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

void unpackVendorBootParts(const FileSource& src, const VendorImage& img, PartWriter& w, const Say& say) {
  const std::string& image = src.name();
  const VendorHeader& h = img.header;
  const VendorLayout& L = img.layout;
  say(image + ": vendor_boot image header version " + std::to_string(h.version) + ", page size " +
      std::to_string(h.pageSize) + ", " + std::to_string(src.size()) + " bytes");
  VendorDescription d;
  d.header = h;
  d.ramdisks = img.ramdisks;
  for (size_t i = 0; i < img.ramdisks.size(); ++i) {
    const VendorRamdisk& r = img.ramdisks[i];
    const std::string stem = vendorRamdiskStem(h.version, i);
    std::string label = "vendor ramdisk";
    if (h.version == 4)
      label += " " + std::to_string(i) + " (\"" + escapeText(r.name) + "\", " +
               vendorRamdiskTypeText(r.type) + ")";
    if (r.size == 0) {
      // An empty ramdisk still gets an entry, because compressions is matched to ramdisks by
      // index; skipping it would shift the later ones.
      d.compressions.push_back("none");
      say(label + ": none");
      continue;
    }
    if (r.size > kMaxRamdiskBytes)
      fail(image, label + " of " + std::to_string(r.size) + " bytes is too large");
    // Table offsets count from the start of the section: with the section at 4096, offset 100 is
    // read at 4196.
    std::string packed = readPart(src, L.ramdisks + r.offset, r.size);
    d.compressions.push_back(
        unpackRamdisk(w, {stem + ".packed", stem, stem + ".meta"}, image, label, packed, say));
  }
  // A part of size 0 gets no file; in version 3 that holds for bootconfig, whose size stays 0.
  auto plain = [&](uint64_t at, uint32_t size, const char* name, const char* what) {
    if (size == 0) return;
    w.file(name, readPart(src, at, size));
    say(std::string(what) + ": " + std::to_string(size) + " bytes -> " + name);
  };
  plain(L.dtb, h.dtbSize, part::kDtb, "DTB");
  plain(L.bootconfig, h.bootconfigSize, part::kBootconfig, "bootconfig");
  if (src.size() > L.end) d.bodySha256 = unpackTail(w, src, L.end, say);
  w.file(part::kDescription, formatVendorDescription(d));
  say(std::string("header fields and vendor ramdisk table -> ") + part::kDescription);
}

}  // namespace brelvane::bootimg
