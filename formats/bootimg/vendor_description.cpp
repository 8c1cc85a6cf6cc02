/*
 * Turns the description of a vendor_boot image into editable text and back. Both directions use
 * the field table of vendorHeaderFields and the names of vendorRamdiskStem, so a key that is
 * written is also the key looked up. The parser settles the version first, since it decides which
 * keys are expected, and calls finish after the last key has been taken.
 */
#include "formats/bootimg/vendor_description.h"

#include <sstream>

#include "formats/bootimg/header.h"

namespace brelvane::bootimg {

// The stem names the part files and also prefixes the description keys, so changing it makes
// folders unpacked earlier unreadable.
std::string vendorRamdiskStem(uint32_t version, size_t index) {
  return version == 3 ? std::string("vendor_ramdisk") : "vendor_ramdisk_" + std::to_string(index);
}

std::string formatVendorDescription(const VendorDescription& d) {
  const VendorHeader& h = d.header;
  std::ostringstream o;
  o << "# Android vendor_boot image description, read back by bootimg.exe --repack-bootimg.\n"
    << "# Edit the values; part sizes come from the part files. Text uses \\xNN for bytes\n"
    << "# that are not plain ASCII. Version 4 lists each vendor ramdisk (folder\n"
    << "# vendor_ramdisk_N/) with its table entry; type is none, platform, recovery, dlkm\n"
    << "# or a number.\n"
    << "image = vendor_boot\n"
    << "header_version = " << h.version << "\n"
    << "page_size = " << h.pageSize << "\n";
  describeNumbers(vendorHeaderFields(), h, o);
  o << "board = " << escapeText(h.board) << "\n"
    << "cmdline = " << escapeText(h.cmdline) << "\n";
  for (size_t i = 0; i < d.ramdisks.size(); ++i) {
    const std::string stem = vendorRamdiskStem(h.version, i);
    if (h.version == 4) {
      const VendorRamdisk& r = d.ramdisks[i];
      o << stem << "_name = " << escapeText(r.name) << "\n"
        << stem << "_type = " << vendorRamdiskTypeText(r.type) << "\n"
        << stem << "_board_id =";
      for (uint32_t w : r.boardId) o << " " << hex32(w);
      o << "\n";
    }
    o << stem << "_compression = " << d.compressions[i] << "\n";
  }
  if (!d.bodySha256.empty()) o << "body_sha256 = " << d.bodySha256 << "\n";
  return o.str();
}

VendorDescription parseVendorDescription(KeyValues& kv) {
  VendorDescription d;
  VendorHeader& h = d.header;
  h.version = static_cast<uint32_t>(kv.number("header_version", 4));
  if (h.version != 3 && h.version != 4) kv.fail("header_version of a vendor_boot image must be 3 or 4");
  h.pageSize = static_cast<uint32_t>(kv.number("page_size", kMaxPageSize));
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096. Zero would pass that test, but the lower bound stops it.
  if (h.pageSize < kMinPageSize || (h.pageSize & (h.pageSize - 1)) != 0)
    kv.fail("page_size " + std::to_string(h.pageSize) + " is not a power of two from 2048");
  takeNumbers(vendorHeaderFields(), kv, h);
  h.board = kv.text("board");
  // The length is refused here because putBytes would cut a longer text without a word.
  if (h.board.size() > 16) kv.fail("board is longer than 16 bytes");
  h.cmdline = kv.text("cmdline");
  if (h.cmdline.size() > 2048) kv.fail("cmdline is longer than 2048 bytes");
  // Version 3 goes round once. Version 4 goes on while the next number has a _name key, so a gap
  // in the numbering ends the list, and no such key at all gives an empty one.
  for (size_t i = 0; h.version == 3 ? i < 1 : kv.has(vendorRamdiskStem(4, i) + "_name"); ++i) {
    // Reached only if a further _name key exists, so exactly kMaxVendorRamdisks entries are
    // accepted.
    if (i == kMaxVendorRamdisks)
      kv.fail("more than " + std::to_string(kMaxVendorRamdisks) + " vendor ramdisks");
    const std::string stem = vendorRamdiskStem(h.version, i);
    VendorRamdisk r;
    if (h.version == 4) {
      r.name = kv.text(stem + "_name");
      if (r.name.size() > 32) kv.fail(stem + "_name is longer than 32 bytes");
      const std::string type = kv.take(stem + "_type");
      if (!vendorRamdiskTypeFromText(type, r.type))
        kv.fail(stem + "_type \"" + type + "\" is not none, platform, recovery, dlkm or a 32-bit number");
      std::istringstream words(kv.take(stem + "_board_id"));
      std::string word, extra;
      for (uint32_t& w : r.boardId) {
        uint64_t v = 0;
        size_t used = 0;
        bool ok = static_cast<bool>(words >> word);
        try {
          // Base 0 takes the base from the prefix: 0x10 is 16, 010 is 8 and 10 is ten. Text
          // without digits or beyond 64 bits throws.
          if (ok) v = std::stoull(word, &used, 0);
        } catch (...) {
          ok = false;
        }
        // stoull stops at the first character it cannot use, so used exposes a word like 12x. It
        // also accepts a minus sign and wraps the value around, hence the separate test.
        if (!ok || used != word.size() || word[0] == '-' || v > UINT32_MAX)
          kv.fail(stem + "_board_id must be 16 numbers of 32 bits");
        w = static_cast<uint32_t>(v);
      }
      // A seventeenth word is an error too, not ignored.
      if (words >> extra) kv.fail(stem + "_board_id must be 16 numbers of 32 bits");
    }
    d.ramdisks.push_back(r);
    // The name is stored as given, without a check here.
    d.compressions.push_back(kv.take(stem + "_compression"));
  }
  if (auto b = kv.takeOptional("body_sha256")) d.bodySha256 = *b;
  kv.finish("a vendor_boot image of header version " + std::to_string(h.version));
  return d;
}

}  // namespace brelvane::bootimg
