#pragma once
// A ramdisk as parts of an unpacked image: the bytes as stored, the folder they unpack to,
// and the folder's metadata file. Boot images have one; vendor_boot images one or more.
#include <string>

#include "formats/bootimg/parts_io.h"

namespace brelvane::bootimg {

struct RamdiskFiles {
  std::string packed;  // as stored, e.g. ramdisk.packed
  std::string folder;  // e.g. ramdisk
  std::string meta;    // e.g. ramdisk.meta
};

// Writes the stored bytes and, when their compression is one we write, the folder and
// its metadata. Returns the compression name for the description ("unsupported (NAME)"
// for one we only keep as stored).
std::string unpackRamdisk(PartWriter& w, const RamdiskFiles& files, const std::string& image,
                          const std::string& label, const std::string& packed, const Say& say);

// The bytes to store: the packed file as it is while the folder is unchanged (and the
// compression still the recorded one), else the folder rebuilt and compressed with
// `compression`; the packed file alone when there is no folder. `descPath` is named in
// errors about the compression, with its `key`. The archive is made and compressed in
// pieces; a large result waits in an unnamed file in `spoolFolder` (the output's folder).
PartBytes ramdiskBytes(const PartFolder& dir, const RamdiskFiles& files, const std::string& label,
                       const std::string& compression, const std::string& descPath, const std::string& key,
                       const std::string& spoolFolder, const Say& say);

}  // namespace brelvane::bootimg
