/*
 * Converts archive metadata to and from a line-based text file. metaOf() strips the contents from
 * entries, formatMeta() prints one line per entry in archive order, and parseMeta() reads the
 * lines back with range checks. Fields are separated by blanks and the name comes last, which
 * works because escapeName() leaves no blanks in it. A change to the field order must be made in
 * formatMeta() and parseMeta() alike.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <sstream>

#include "formats/cpio/tree.h"
#include "formats/io/error.h"

namespace brelvane::cpio {

namespace {

constexpr const char* kHeaderLine = "brelvane-ramdisk-meta 1";

// "a b%" becomes "a%20b%25". Bytes from 0x7F up are escaped too, so the file stays plain ASCII
// whatever encoding a name uses; the loop needs unsigned char for that comparison.
std::string escapeName(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<MetaEntry> metaOf(const std::vector<Entry>& entries) {
  std::vector<MetaEntry> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    MetaEntry m;
    m.entry = e;
    m.entry.data.clear();
    // Zero for an empty file as well as for a hard link whose bytes sit with another name. Link
    // targets are dropped here too; build() reads them from the folder again.
    m.hasData = !e.data.empty();
    out.push_back(std::move(m));
  }
  return out;
}

std::string formatMeta(const Meta& meta) {
  std::ostringstream o;
  o << kHeaderLine << "\n"
    << "# The ramdisk's entries in archive order, with what a desktop folder cannot hold.\n"
    << "# Fields: magic ino mode(octal) uid gid nlink mtime devmajor devminor rdevmajor rdevminor\n"
    << "#         check data(1 = carries the bytes; hard links carry them once) pad(zero bytes after) name\n"
    << "# A name missing from the folder is left out on repack; new files in the folder are added\n"
    << "# with owner 0:0. Names use %XX for blanks, control bytes and '%'.\n"
    << "state " << meta.state << "\n";
  for (const MetaEntry& m : meta.entries) {
    const Entry& e = m.entry;
    // The widest line start is 152 characters: 6 for the magic, ten numbers of 10 digits, 11 octal
    // digits, 1 flag, 20 digits of padding and 14 blanks.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s %u %o %u %u %u %u %u %u %u %u %u %d %llu ",
                  e.crcFormat ? "070702" : "070701", e.ino, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                  e.devMajor, e.devMinor, e.rdevMajor, e.rdevMinor, e.check, m.hasData ? 1 : 0,
                  static_cast<unsigned long long>(e.padAfter));
    o << buf << escapeName(e.name) << "\n";
  }
  return o.str();
}

Meta parseMeta(const std::string& source, const std::string& text) {
  Meta meta;
  std::istringstream in(text);
  std::string line;
  size_t lineNo = 0;
  bool sawHeader = false;
  while (std::getline(in, line)) {
    ++lineNo;
    // Accepts files saved with CRLF line ends; the header comparison would fail otherwise.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bad = [&](const std::string& why) { fail(source, "line " + std::to_string(lineNo) + ": " + why); };
    if (!sawHeader) {
      if (line != kHeaderLine)
        bad("not a ramdisk metadata file (first line must be \"" + std::string(kHeaderLine) + "\")");
      sawHeader = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("state ", 0) == 0) {
      meta.state = line.substr(6);
      if (meta.state.find_first_not_of("0123456789abcdef") != std::string::npos)
        bad("state is not a SHA-256 digest in lower-case hex");
      continue;
    }
    std::istringstream f(line);
    std::string magic, mode, name;
    // Slot 0 is the inode, 1 to 9 run from uid to check, 10 is the data flag and 11 the padding.
    // The mode is read as text between slots 0 and 1 because it is octal.
    unsigned long long v[12];
    MetaEntry m;
    Entry& e = m.entry;
    f >> magic >> v[0] >> mode;
    for (int i = 1; i < 12; ++i) f >> v[i];
    f >> name;
    if (!f || (magic != "070701" && magic != "070702")) bad("malformed entry line");
    std::string rest;
    if (f >> rest) bad("extra text after the name");
    e.crcFormat = magic == "070702";
    char* end = nullptr;
    unsigned long modeValue = std::strtoul(mode.c_str(), &end, 8);
    if (*end || modeValue > 0xffffffffUL) bad("mode is not an octal number");
    // The values are read wider than the 32-bit header fields so that one too large is refused
    // here instead of being cut on assignment.
    for (int i = 0; i < 10; ++i)
      if (v[i] > 0xffffffffULL) bad("field out of range");
    if (v[10] > 1) bad("data flag must be 0 or 1");
    // Caps at 1 GiB the zero bytes that ArchiveWriter::end() would write for a single entry.
    if (v[11] > (1ULL << 30)) bad("padding out of range");
    e.mode = static_cast<uint32_t>(modeValue);
    e.ino = v[0];
    e.uid = v[1];
    e.gid = v[2];
    e.nlink = v[3];
    e.mtime = v[4];
    e.devMajor = v[5];
    e.devMinor = v[6];
    e.rdevMajor = v[7];
    e.rdevMinor = v[8];
    e.check = v[9];
    m.hasData = v[10] == 1;
    e.padAfter = v[11];
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, the letter A, while a name ending
        // in "%4" is refused.
        int hi = i + 2 < name.size() ? hexDigit(name[i + 1]) : -1;
        int lo = i + 2 < name.size() ? hexDigit(name[i + 2]) : -1;
        if (hi < 0 || lo < 0) bad("bad %XX escape in name");
        e.name += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        e.name += name[i];
      }
    }
    // Checked after decoding, so a NUL written as %00 is caught. The extra 1 counts the
    // terminator, as the header's name size does in parse().
    if (e.name.empty() || e.name.size() + 1 > kMaxNameSize || e.name.find('\0') != std::string::npos)
      bad("bad name");
    meta.entries.push_back(std::move(m));
  }
  if (!sawHeader) fail(source, "empty metadata file");
  return meta;
}

}  // namespace brelvane::cpio
