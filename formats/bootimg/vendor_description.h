#pragma once
// bootimg.txt of a vendor_boot image: the header fields and each vendor ramdisk's table
// entry and compression as editable "key = value" lines.
#include <string>
#include <vector>

#include "formats/bootimg/key_values.h"
#include "formats/bootimg/vendor_header.h"

namespace brelvane::bootimg {

struct VendorDescription {
  VendorHeader header;                    // sizes are not described: they come from the files
  std::vector<VendorRamdisk> ramdisks;    // version 3: one, with only its compression used
  std::vector<std::string> compressions;  // one per ramdisk, as in the boot description
  std::string bodySha256;                 // the unpacked image without its trailing data
};

std::string formatVendorDescription(const VendorDescription& d);
// Reads what remains after the "image" key was taken.
VendorDescription parseVendorDescription(KeyValues& kv);

// The part names of vendor ramdisk `index`: "vendor_ramdisk" in version 3,
// "vendor_ramdisk_<index>" in version 4.
std::string vendorRamdiskStem(uint32_t version, size_t index);

}  // namespace brelvane::bootimg
