#pragma once
// Building an image from the parts of a folder whose description has been read.
#include <string>

#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/parts_io.h"
#include "formats/bootimg/vendor_description.h"

namespace brelvane::bootimg {

// AVB_KEY: the key for the footer's vbmeta (empty: none).
void repackBoot(const PartFolder& dir, const Description& d, const std::string& output,
                const std::string& avbKey, const Say& say);
void repackVendorBoot(const PartFolder& dir, const VendorDescription& d, const std::string& output,
                      const std::string& avbKey, const Say& say);

}  // namespace brelvane::bootimg
