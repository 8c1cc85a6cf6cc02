#pragma once
// super.txt: every metadata slot of a super image as editable text, read back on repack.
//
//   geometry metadata_max_size=65536 metadata_slot_count=2 logical_block_size=4096
//   slot 0 version=10.2 flags=virtual_ab
//   block_device super size=4294967296 first_logical_sector=2048 alignment=1048576 alignment_offset=0
//   flags=none group main_a maximum_size=4290772992 flags=none partition system_a group=main_a
//   attributes=readonly extents=0:2048+2097152,zero+8 partition vendor group=main_a attributes=readonly
//   extents=none image=vendor_image.img
//
// Lines after "slot N" belong to that slot; every slot of the geometry is listed, in order.
// Sizes are bytes; extents are 512-byte sectors, DEVICE:FIRST+COUNT (linear) or zero+COUNT.
// A partition's image is NAME.img in the folder unless image= names another file.
// Flags and attributes are comma lists of names (or numbers), "none" when empty.
#include <map>
#include <string>

#include "formats/super/metadata.h"

namespace brelvane::super {

constexpr const char* kDescriptionName = "super.txt";

struct Description {
  Metadata metadata;
  std::map<std::string, std::string> images;  // partition name -> file, when not NAME.img
  std::string imageOf(const std::string& partition) const;
};

std::string formatDescription(const Description& d);
// Writes the text to PATH under a temporary name, renamed when complete.
void writeDescription(const std::string& path, const Description& d);
// Throws FormatError naming SOURCE and the line at fault.
Description parseDescription(const std::string& source, const std::string& text);

}  // namespace brelvane::super
