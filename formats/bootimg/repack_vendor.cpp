/*
 * Builds a vendor_boot image from a folder of parts and its parsed description. The ramdisks are
 * read first and laid end to end, which gives the offsets and sizes for their table entries. Those
 * sizes then go into a copy of the header, and the layout is checked before the output is opened.
 * The parts are written in the order in which vendorLayoutOf places them, and the digest of what
 * was written shows whether the body still equals the unpacked one.
 */
#include "formats/bootimg/header.h"
#include "formats/bootimg/image_end.h"
#include "formats/bootimg/key_values.h"
#include "formats/bootimg/ramdisk_part.h"
#include "formats/bootimg/repack_parts.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

void repackVendorBoot(const PartFolder& dir, const VendorDescription& d, const std::string& output,
                      const std::string& avbKey, const Say& say) {
  const std::string descPath = (dir / part::kDescription).string();
  VendorHeader h = d.header;
  say(std::string(part::kDescription) + ": vendor_boot header version " + std::to_string(h.version) +
      ", page size " + std::to_string(h.pageSize) + ", " + std::to_string(d.ramdisks.size()) +
      " vendor ramdisk" + (d.ramdisks.size() == 1 ? "" : "s"));
  for (const char* name :
       {part::kKernel, part::kKernelMtk, part::kRamdisk, part::kRamdiskDir, part::kRamdiskMtk, part::kSecond,
        part::kRecoveryDtbo, part::kSignature, part::kQcdt}) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present.
    if (fs::exists(fs::symlink_status(dir / name, ec)))
      fail((dir / name).string(),
           "a boot image part, but " + std::string(part::kDescription) + " describes a vendor_boot image");
  }

  // The ramdisks one after another make the vendor ramdisk section.
  PartBytes section;
  std::vector<VendorRamdisk> table = d.ramdisks;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string stem = vendorRamdiskStem(h.version, i);
    std::string label = "vendor ramdisk";
    if (h.version == 4) label += " " + std::to_string(i);
    PartBytes bytes =
        ramdiskBytes(dir, {stem + ".packed", stem, stem + ".meta"}, label, d.compressions[i], descPath,
                     stem + "_compression", fs::path(output).parent_path().string(), say);
    // Compared by subtraction so that the sum cannot wrap; earlier rounds kept the section within
    // kMaxPartBytes, so the difference is not negative.
    if (bytes.size() > kMaxPartBytes - section.size())
      fail(output, "the vendor ramdisks together are larger than 4 GiB");
    // Taken before the append: ramdisks of 100 and 50 bytes get offsets 0 and 100, the gapless
    // order readVendorImage insists on.
    table[i].offset = static_cast<uint32_t>(section.size());
    table[i].size = static_cast<uint32_t>(bytes.size());
    section.append(bytes);
  }
  // Without a DTB file the part is empty and its header size becomes 0.
  PartBytes dtb = dir.part(part::kDtb).value_or(PartBytes());
  say("DTB: " + std::to_string(dtb.size()) + " bytes");
  PartBytes bootconfig;
  if (auto b = dir.part(part::kBootconfig)) {
    if (h.version < 4)
      fail((dir / part::kBootconfig).string(), "bootconfig does not exist in vendor_boot header version 3");
    bootconfig = *b;
    say("bootconfig: " + std::to_string(bootconfig.size()) + " bytes");
  }

  h.vendorRamdiskSize = static_cast<uint32_t>(section.size());
  h.dtbSize = static_cast<uint32_t>(dtb.size());
  if (h.version == 4) {
    h.tableEntries = static_cast<uint32_t>(table.size());
    h.tableEntrySize = kVendorTableEntryBytes;
    // Three entries of 108 bytes give 324.
    h.tableSize = h.tableEntries * kVendorTableEntryBytes;
    h.bootconfigSize = static_cast<uint32_t>(bootconfig.size());
  }
  // The result is dropped; the call is here to throw on overflow while no output has been opened.
  vendorLayoutOf(output, h);

  // ImageEnd is given a raw pointer, so the owner is declared first and outlives it.
  const auto tail = dir.open(part::kTail);
  ImageEnd end(tail.get(), avbKey);
  OutputFile out(output);
  BodyWriter body(out, h.pageSize, end.bodyHash());
  body.part(encodeVendorHeader(h));
  body.part(section);
  body.part(dtb);
  if (h.version == 4) {
    body.part(encodeVendorTable(table));
    body.part(bootconfig);
  }
  bool unchanged = body.matches(d.bodySha256);
  end.finish(out, unchanged, output, say);
}

}  // namespace brelvane::bootimg
