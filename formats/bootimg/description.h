#pragma once
// bootimg.txt: every header field as an editable "key = value" line, read back on repack.
#include <map>
#include <string>

#include "formats/bootimg/header.h"
#include "formats/bootimg/key_values.h"

namespace brelvane::bootimg {

struct Description {
  Header header;                   // part sizes are not described: they come from the files
  std::string idType = "sha1";     // sha1 or sha256 (recomputed), or fixed (the id below is kept)
  std::string ramdiskCompression;  // a compression name, or "unsupported (NAME)"
  std::string bodySha256;          // the unpacked image without its trailing data
  // SHA-256 (hex) of each part as unpacked, by part name (kernel, ramdisk, second,
  // recovery_dtbo, dtb, boot_signature, dt): a part that still matches is unchanged, and the
  // header values read with it (MediaTek sizes, recovery_dtbo_offset) are kept.
  std::map<std::string, std::string> partSha256;
};

// The part names partSha256 knows.
extern const char* const kDigestedParts[7];

std::string formatDescription(const Description& d);
Description parseDescription(const std::string& source, const std::string& text);
// Reads what remains after the "image" key was taken.
Description parseDescription(KeyValues& kv);

// Takes the "image" key: "boot" (also when it is missing) or "vendor_boot".
std::string imageKind(KeyValues& kv);

// "11.0.0" and "2021-01" <-> the packed os_version field.
std::string osVersionText(uint32_t field);
std::string patchLevelText(uint32_t field);
bool encodeOsVersion(const std::string& version, const std::string& patch, uint32_t& field);

}  // namespace brelvane::bootimg
