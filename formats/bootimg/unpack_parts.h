#pragma once
// Writing the parts of an image whose header has been read and checked.
#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/header.h"
#include "formats/bootimg/parts_io.h"
#include "formats/bootimg/vendor_header.h"
#include "formats/io/file.h"

namespace brelvane::bootimg {

void unpackBootParts(const FileSource& src, const Header& h, const Layout& layout, PartWriter& w,
                     const Say& say);
void unpackVendorBootParts(const FileSource& src, const VendorImage& img, PartWriter& w, const Say& say);

}  // namespace brelvane::bootimg
