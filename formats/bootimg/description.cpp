/*
 * Converts between a boot image Description and the editable text of key = value lines.
 * formatDescription() writes the text and parseDescription() takes the same keys back, so a key
 * added to one has to be added to the other. The header version decides which keys appear:
 * versions up to 2 have board, extra_cmdline and id, later ones have reserved. The operating
 * system version and patch level share one 32-bit field, which the helpers split and join.
 */
#include "formats/bootimg/description.h"

#include <cstdio>
#include <sstream>

namespace brelvane::bootimg {

// Each name doubles as the key of partSha256 and, with _sha256 added, as the key in the text. The
// order here is the order of the lines written.
const char* const kDigestedParts[7] = {"kernel", "ramdisk",        "second", "recovery_dtbo",
                                       "dtb",    "boot_signature", "dt"};

// The upper 21 bits hold three 7-bit numbers and the lower 11 the patch level. 0x1800015A shifted
// down by 11 is 196608, which reads as 12.0.0.
std::string osVersionText(uint32_t field) {
  uint32_t v = field >> 11;
  return std::to_string(v >> 14) + "." + std::to_string((v >> 7) & 0x7f) + "." + std::to_string(v & 0x7f);
}

// Seven bits of years since 2000, then four bits of month. 0x1800015A has 346 in its low 11 bits:
// 346 >> 4 is 21 and 346 & 15 is 10, giving 2021-10.
std::string patchLevelText(uint32_t field) {
  uint32_t p = field & 0x7ff;
  char b[16];
  std::snprintf(b, sizeof b, "%04u-%02u", 2000 + (p >> 4), p & 0xf);
  return b;
}

bool encodeOsVersion(const std::string& version, const std::string& patch, uint32_t& field) {
  unsigned a, b, c, y, m;
  char tail;
  // The extra %c catches trailing text: "12.0.0x" converts four items instead of three and is
  // refused.
  if (std::sscanf(version.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3) return false;
  if (std::sscanf(patch.c_str(), "%u-%u%c", &y, &m, &tail) != 2) return false;
  // Months 0 and 13 to 15 are allowed because the four bits can hold them; any field value that
  // was formatted can thus be encoded again. field is written only after this check.
  if (a > 127 || b > 127 || c > 127 || y < 2000 || y > 2127 || m > 15) return false;
  field = ((a << 14 | b << 7 | c) << 11) | ((y - 2000) << 4 | m);
  return true;
}

std::string formatDescription(const Description& d) {
  const Header& h = d.header;
  std::ostringstream o;
  o << "# Android boot image description, read back by bootimg.exe --repack-bootimg.\n"
    << "# Edit the values; part sizes come from the part files. Addresses are absolute\n"
    << "# load addresses (base + offset). Text uses \\xNN for bytes that are not plain ASCII.\n"
    << "image = boot\n"
    << "header_version = " << h.version << "\n"
    << "page_size = " << h.pageSize << "\n";
  if (h.version <= 2)
    describeNumbers(headerFieldsV2(), h, o);
  else
    describeNumbers(headerFieldsV4(), h, o);
  o << "os_version = " << osVersionText(h.osVersion) << "\n"
    << "os_patch_level = " << patchLevelText(h.osVersion) << "\n";
  if (h.version <= 2) o << "board = " << escapeText(h.board) << "\n";
  o << "cmdline = " << escapeText(h.cmdline) << "\n";
  if (h.version <= 2) {
    o << "extra_cmdline = " << escapeText(h.extraCmdline) << "\n"
      << "id_type = " << d.idType << "\n"
      << "id = " << hexBytes(h.id.data(), h.id.size()) << "\n";
  }
  if (h.version >= 3) o << "reserved = " << hexBytes(h.reserved.data(), h.reserved.size()) << "\n";
  o << "ramdisk_compression = " << d.ramdiskCompression << "\n";
  if (!d.bodySha256.empty()) o << "body_sha256 = " << d.bodySha256 << "\n";
  for (const char* name : kDigestedParts)
    if (auto it = d.partSha256.find(name); it != d.partSha256.end())
      o << name << "_sha256 = " << it->second << "\n";
  return o.str();
}

Description parseDescription(KeyValues& kv) {
  Description d;
  Header& h = d.header;
  // Read first, since the version selects the keys taken below.
  h.version = static_cast<uint32_t>(kv.number("header_version", kMaxHeaderVersion));
  h.pageSize = static_cast<uint32_t>(kv.number("page_size", kMaxPageSize));
  if (h.version >= 3 && h.pageSize != kV3PageSize)
    kv.fail("page_size must be 4096 for header version " + std::to_string(h.version));
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072 & 3071 is
  // 2048 and is refused.
  if (h.pageSize < kMinPageSize || (h.pageSize & (h.pageSize - 1)) != 0)
    kv.fail("page_size " + std::to_string(h.pageSize) + " is not a power of two from 2048");
  if (h.version <= 2)
    takeNumbers(headerFieldsV2(), kv, h);
  else
    takeNumbers(headerFieldsV4(), kv, h);
  std::string osv = kv.take("os_version"), patch = kv.take("os_patch_level");
  if (!encodeOsVersion(osv, patch, h.osVersion))
    kv.fail("os_version \"" + osv + "\" / os_patch_level \"" + patch +
            "\": expected A.B.C (each 0-127) and YYYY-MM (2000-2127, month 0-15)");
  if (h.version <= 2) {
    h.board = kv.text("board");
    if (h.board.size() > 16) kv.fail("board is longer than 16 bytes");
  }
  h.cmdline = kv.text("cmdline");
  if (h.version <= 2) {
    h.extraCmdline = kv.text("extra_cmdline");
    // A 600-byte cmdline keeps its first 512 bytes and moves 88 into extra_cmdline. The tail is
    // copied before the resize cuts it off. When extra_cmdline already has text nothing is moved,
    // and the length check below refuses the line.
    if (h.cmdline.size() > 512 && h.extraCmdline.empty()) {  // spill over as mkbootimg does
      h.extraCmdline = h.cmdline.substr(512);
      h.cmdline.resize(512);
    }
    if (h.cmdline.size() > 512) kv.fail("cmdline is longer than 512 bytes");
    if (h.extraCmdline.size() > 1024) kv.fail("extra_cmdline is longer than 1024 bytes");
    d.idType = kv.take("id_type");
    if (d.idType != "sha1" && d.idType != "sha256" && d.idType != "fixed")
      kv.fail("id_type must be sha1, sha256 or fixed");
    kv.hex("id", h.id.data(), h.id.size());
  } else {
    if (h.cmdline.size() > 1536) kv.fail("cmdline is longer than 1536 bytes");
    kv.hex("reserved", h.reserved.data(), h.reserved.size());
  }
  d.ramdiskCompression = kv.take("ramdisk_compression");
  if (auto b = kv.takeOptional("body_sha256")) d.bodySha256 = *b;
  for (const char* name : kDigestedParts) {
    const std::string key = std::string(name) + "_sha256";
    if (!kv.has(key)) continue;
    uint8_t md[32];
    kv.hex(key, md, sizeof md);
    // Decoded and encoded again, so the stored digest has the same spelling hexBytes() gives
    // elsewhere.
    d.partSha256[name] = hexBytes(md, sizeof md);
  }
  kv.finish("header version " + std::to_string(h.version));
  return d;
}

Description parseDescription(const std::string& source, const std::string& text) {
  KeyValues kv(source, text);
  // The image key is taken here because the overload called next does not read it; its direct
  // callers have to do the same.
  if (imageKind(kv) != "boot") kv.fail("describes a vendor_boot image, not a boot image");
  return parseDescription(kv);
}

std::string imageKind(KeyValues& kv) {
  std::string kind = kv.takeOptional("image").value_or("boot");  // folders from before vendor_boot lack it
  if (kind != "boot" && kind != "vendor_boot") kv.fail("image \"" + kind + "\" is not boot or vendor_boot");
  return kind;
}

}  // namespace brelvane::bootimg
