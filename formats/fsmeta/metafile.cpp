/*
 * Converts Metadata to and from a line-based text: a header, optional image and erofs lines, then
 * entry lines, each followed by its xattr lines. Strings are percent-encoded, so spaces, '=' and
 * newlines inside them cannot break the split into lines and fields. parse() hands each record to
 * a reader that reports errors through Parser::bad() with the line number. Order carries meaning:
 * an xattr line belongs to the entry before it, and a hard link's target has to be listed by then.
 * serialize() and entryText() share entryTo(), so an entry has the same text in both.
 */
#include "formats/fsmeta/metafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"

namespace brelvane::fsmeta {

namespace {

// parse() compares the whole first line with this, so changing the number refuses files written
// with the old one.
constexpr const char* kHeader = "brelvane-fsmeta 1";
// Applies to the decoded value, not to its longer percent-encoded text.
constexpr size_t kMaxXattrValue = 65536;
const char kHex[] = "0123456789ABCDEF";

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Len(const std::string& s, size_t i) {
  auto c = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t cp;
  // The lead byte sets the length. C0 and C1 are left out because they could only start overlong
  // forms.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the string is invalid, and this test keeps the loop below
  // inside it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<uint8_t>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates: E0 80 80 yields 0 in three bytes,
  // and ED A0 80 yields U+D800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Appends S percent-encoded.
void encodeTo(std::string& out, const std::string& s) {
  // Printable ASCII and valid UTF-8 stay readable, the rest becomes %XX: "a b=c" gives
  // "a%20b%3Dc". decode() turns every result back into the same bytes. EntryWriter::encoded()
  // repeats these rules, so a change belongs in both.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8Len(s, i)) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    } else if (c > 0x20 && c < 0x7F && c != '%' && c != '=') {
      out += char(c);
      ++i;
      continue;
    }
    // Reached by control bytes, space, '%', '=', 0x7F and bytes that start no valid UTF-8
    // sequence.
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
    ++i;
  }
}

std::string encode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  encodeTo(out, s);
  return out;
}

std::string hexBytes(const std::array<uint8_t, 16>& a) {
  std::string s;
  for (uint8_t b : a) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Appends V in BASE with at least WIDTH digits (zeros in front), as printf's "%0*" would.
template <typename T>
void numberTo(std::string& out, T v, int base = 10, size_t width = 0) {
  char buf[24];
  const bool negative = v < 0;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  // The sign is left out of the digit count and written ahead of the padding, so zeros do not end
  // up before the '-'.
  const size_t digits = size_t(r.ptr - buf) - negative;
  if (negative) out += '-';
  if (digits < width) out.append(width - digits, '0');
  out.append(buf + negative, r.ptr);
}

void hex32To(std::string& out, uint32_t v) {
  out += "0x";
  numberTo(out, v, 16);
}

// The two halves are a pair, not one decimal fraction: -2 s with 500000000 ns is written
// "-2.500000000", and Parser::time() reads the same pair back. Nine digits keep 5 ns as
// "000000005".
void timeTo(std::string& out, int64_t s, uint32_t ns) {
  numberTo(out, s);
  out += '.';
  numberTo(out, ns, 10, 9);
}

std::string timeText(int64_t s, uint32_t ns) {
  std::string t;
  timeTo(t, s, ns);
  return t;
}

std::string hex32(uint32_t v) {
  std::string s;
  hex32To(s, v);
  return s;
}

// Slashes inside the path are not escaped; the root, stored as an empty path, comes out as "/".
void encodePathTo(std::string& out, const std::string& p) {
  out += '/';
  encodeTo(out, p);
}

std::string encodePath(const std::string& p) {
  std::string s;
  encodePathTo(s, p);
  return s;
}

// ---- parsing ----

struct Parser {
  // A reference, so the name passed in has to outlive the parser.
  const std::string& file;
  // Raised by parse() before a line is examined, so messages count from 1.
  size_t line = 0;

  // Callers rely on this not returning: they go on after a failed check without a return of their
  // own.
  [[noreturn]] void bad(const std::string& what) const {
    fail(file, "line " + std::to_string(line) + ": " + what);
  }

  int hexDigit(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Undoes encodeTo(). The result may hold any byte, NUL included, so callers with stricter needs
  // check it afterwards; `key` serves the error text alone.
  std::string decode(const std::string& s, const std::string& key) const {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out += s[i];
        continue;
      }
      // Both hex digits must be present: "%41" passes, while "%4" at the end is refused before
      // anything is read past it.
      if (i + 2 >= s.size()) bad("bad percent escape in " + key);
      int a = hexDigit(s[i + 1]), b = hexDigit(s[i + 2]);
      if (a < 0 || b < 0) bad("bad percent escape in " + key);
      out += char(a * 16 + b);
      i += 2;
    }
    return out;
  }

  template <typename T>
  T number(const std::string& s, const std::string& key, int base = 10) const {
    T v{};
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars does not take a "0x" prefix, so it is required and skipped here; the length test
    // refuses "0x" without digits.
    if (base == 16) {
      if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        bad(key + " is not a hex number: " + s);
      b += 2;
    }
    auto r = std::from_chars(b, e, v, base);
    // Range errors count as failures, so 4294967296 is refused for a 32-bit field instead of
    // wrapping, as are "-1" for an unsigned one and trailing text such as "12x".
    if (s.empty() || r.ec != std::errc() || r.ptr != e) bad(key + " is not a valid number: " + s);
    return v;
  }

  void time(const std::string& s, const std::string& key, int64_t& sec, uint32_t& ns) const {
    size_t dot = s.find('.');
    if (dot == std::string::npos) {
      sec = number<int64_t>(s, key);
      ns = 0;
      return;
    }
    sec = number<int64_t>(s.substr(0, dot), key);
    std::string frac = s.substr(dot + 1);
    // Exactly nine digits, or "1.5" would be read as 5 ns instead of half a second.
    if (frac.size() != 9) bad(key + " needs 9 digits of nanoseconds: " + s);
    ns = number<uint32_t>(frac, key);
  }

  std::array<uint8_t, 16> bytes16(const std::string& s, const std::string& key) const {
    std::array<uint8_t, 16> a{};
    // The length is settled first, since the loop reads all 32 characters without further checks.
    if (s.size() != 32) bad(key + " needs 32 hex digits");
    for (size_t i = 0; i < 16; ++i) {
      int h = hexDigit(s[2 * i]), l = hexDigit(s[2 * i + 1]);
      if (h < 0 || l < 0) bad(key + " needs 32 hex digits");
      a[i] = uint8_t(h * 16 + l);
    }
    return a;
  }

  // Returns the path without its leading '/', so "/" gives the empty string that stands for the
  // root.
  std::string path(const std::string& s, const std::string& key) const {
    if (s.empty() || s[0] != '/') bad(key + " must start with '/'");
    std::string p = decode(s.substr(1), key);
    if (p.size() > kMaxPath) bad(key + " is too long");
    if (p.empty()) return p;
    size_t start = 0;
    // Components are checked after decoding, so escapes cannot hide them: "/a/%2E%2E/b" becomes
    // "a/../b" and is refused. The empty-component test also catches double and trailing slashes.
    while (true) {
      size_t end = p.find('/', start);
      std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
        bad(key + " has an invalid name component: " + encodePath(p));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return p;
  }
};

// Splits the line at single spaces, and a token at its first '='. `from` skips the record name;
// callers pass 6 because "image ", "erofs ", "entry " and "xattr " are all six characters long.
std::vector<std::pair<std::string, std::string>> fields(const Parser& ps, const std::string& line,
                                                        size_t from) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = from;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    std::string tok = line.substr(i, end - i);
    size_t eq = tok.find('=');
    // Two spaces in a row yield an empty token and end here.
    if (tok.empty() || eq == std::string::npos || eq == 0) ps.bad("expected key=value, found '" + tok + "'");
    out.emplace_back(tok.substr(0, eq), tok.substr(eq + 1));
    i = end + 1;
  }
  return out;
}

// Fields may come in any order, and those left out keep the value `im` already has. Unknown and
// repeated names are errors, so a typing mistake does not silently leave a default in place.
void parseImage(const Parser& ps, const std::string& line, ImageParams& im) {
  std::set<std::string> seen;
  for (auto& [k, v] : fields(ps, line, 6)) {
    if (!seen.insert(k).second) ps.bad("duplicate field " + k);
    if (k == "block_size")
      im.blockSize = ps.number<uint32_t>(v, k);
    else if (k == "block_count")
      im.blockCount = ps.number<uint64_t>(v, k);
    else if (k == "size")
      im.sizeBytes = ps.number<uint64_t>(v, k);
    else if (k == "inode_count")
      im.inodeCount = ps.number<uint32_t>(v, k);
    else if (k == "inode_size")
      im.inodeSize = ps.number<uint32_t>(v, k);
    else if (k == "blocks_per_group")
      im.blocksPerGroup = ps.number<uint32_t>(v, k);
    else if (k == "inodes_per_group")
      im.inodesPerGroup = ps.number<uint32_t>(v, k);
    else if (k == "compat")
      im.featureCompat = ps.number<uint32_t>(v, k, 16);
    else if (k == "incompat")
      im.featureIncompat = ps.number<uint32_t>(v, k, 16);
    else if (k == "ro_compat")
      im.featureRoCompat = ps.number<uint32_t>(v, k, 16);
    else if (k == "label")
      im.volumeLabel = ps.decode(v, k);
    else if (k == "last_mounted")
      im.lastMounted = ps.decode(v, k);
    else if (k == "uuid")
      im.uuid = ps.bytes16(v, k);
    else if (k == "hash_seed")
      im.hashSeed = ps.bytes16(v, k);
    else if (k == "reserved_percent_x100")
      im.reservedBlocksPercentTimes100 = ps.number<uint32_t>(v, k);
    else if (k == "min_extra_isize")
      im.minExtraIsize = ps.number<uint16_t>(v, k);
    else if (k == "flex_bg_size")
      im.flexBgSize = ps.number<uint32_t>(v, k);
    else if (k == "created")
      im.createdTime = ps.number<int64_t>(v, k);
    else if (k == "journal_blocks")
      im.journalBlocks = ps.number<uint32_t>(v, k);
    else if (k == "reserved_gdt_blocks")
      im.reservedGdtBlocks = ps.number<uint32_t>(v, k);
    else
      ps.bad("unknown image field " + k);
  }
  // These are the sizes of the two name fields in an ext4 superblock, counted in decoded bytes.
  if (im.volumeLabel.size() > 16) ps.bad("label is longer than 16 bytes");
  if (im.lastMounted.size() > 64) ps.bad("last_mounted is longer than 64 bytes");
  // parse() uses this flag to refuse a second image line, and serialize() to decide whether to
  // write one.
  im.present = true;
}

void parseErofs(const Parser& ps, const std::string& line, ErofsParams& ep) {
  std::set<std::string> seen;
  for (auto& [k, v] : fields(ps, line, 6)) {
    if (!seen.insert(k).second) ps.bad("duplicate field " + k);
    if (k == "block_size")
      ep.blockSize = ps.number<uint32_t>(v, k);
    else if (k == "compression") {
      // Compared without decoding, which works because neither accepted name contains a character
      // that encode() would escape.
      if (v != "none" && v != "lz4") ps.bad("unknown compression " + v);
      ep.compression = v;
    } else if (k == "pcluster")
      ep.pclusterBytes = ps.number<uint32_t>(v, k);
    else if (k == "tail_packing")
      ep.tailPacking = ps.number<uint32_t>(v, k) != 0;
    else if (k == "uuid")
      ep.uuid = ps.bytes16(v, k);
    else if (k == "build_time")
      ps.time(v, k, ep.buildTime, ep.buildNs);
    else if (k == "label")
      ep.volumeLabel = ps.decode(v, k);
    else
      ps.bad("unknown erofs field " + k);
  }
  // The volume name in an EROFS superblock has 16 bytes.
  if (ep.volumeLabel.size() > 16) ps.bad("label is longer than 16 bytes");
  ep.present = true;
}

// Fields come in any order, so checks that involve two of them, such as type and link target, wait
// until the loop is done.
void parseEntry(const Parser& ps, const std::string& line, Entry& e) {
  std::set<std::string> seen;
  bool havePath = false;
  for (auto& [k, v] : fields(ps, line, 6)) {
    if (!seen.insert(k).second) ps.bad("duplicate field " + k);
    if (k == "path")
      e.path = ps.path(v, k), havePath = true;
    else if (k == "type") {
      // The length is tested first: for an empty value strchr would look for the terminator and
      // find it.
      if (v.size() != 1 || std::strchr("fdlcbps", v[0]) == nullptr) ps.bad("unknown type " + v);
      e.type = v[0];
    } else if (k == "mode") {
      // Octal, so "0644" becomes 420; file type bits are refused because the type has its own
      // field.
      e.mode = ps.number<uint32_t>(v, k, 8);
      if (e.mode > 07777) ps.bad("mode " + v + " has bits beyond 07777");
    } else if (k == "uid")
      e.uid = ps.number<uint32_t>(v, k);
    else if (k == "gid")
      e.gid = ps.number<uint32_t>(v, k);
    else if (k == "atime")
      ps.time(v, k, e.atime, e.atimeNs);
    else if (k == "mtime")
      ps.time(v, k, e.mtime, e.mtimeNs);
    else if (k == "ctime")
      ps.time(v, k, e.ctime, e.ctimeNs);
    else if (k == "crtime")
      ps.time(v, k, e.crtime, e.crtimeNs);
    else if (k == "flags")
      e.flags = ps.number<uint32_t>(v, k, 16);
    else if (k == "dev") {
      size_t c = v.find(',');
      if (c == std::string::npos) ps.bad("dev must be MAJOR,MINOR");
      e.devMajor = ps.number<uint32_t>(v.substr(0, c), k);
      e.devMinor = ps.number<uint32_t>(v.substr(c + 1), k);
    } else if (k == "link")
      e.linkTarget = ps.decode(v, k);
    else if (k == "hardlink")
      e.hardLinkOf = ps.path(v, k);
    else
      ps.bad("unknown entry field " + k);
  }
  // A flag is needed because an empty path is legal: it is the root.
  if (!havePath) ps.bad("entry without path");
  if (e.type == 'l' && e.linkTarget.empty()) ps.bad("symlink without link target");
  if (e.type != 'l' && !e.linkTarget.empty()) ps.bad("link target on an entry that is not a symlink");
  // hardlink=/ decodes to an empty string, which otherwise means "no hard link", so only `seen`
  // can tell the two apart.
  if (seen.count("hardlink") && e.hardLinkOf.empty()) ps.bad("hard link to the root folder");
}

}  // namespace

namespace {

// Runs for every entry of an extraction, so it writes into room made once, at most
// entryTextBound() bytes, and gives back what it did not use.
class EntryWriter {
 public:
  // The pointer is taken after the resize, which may move the string's buffer. From then on
  // nothing else may resize `out` until the writer is destroyed.
  EntryWriter(std::string& out, uint64_t bound) : out_(out), at_(out.size()) {
    out.resize(at_ + size_t(bound));
    p_ = out.data() + at_;
  }
  // Cuts the string back to the last byte written; until this has run, `out` still ends in unused
  // filler.
  ~EntryWriter() { out_.resize(size_t(p_ - out_.data())); }

  // No room is checked here or in ch(), so the bound given to the constructor has to cover the
  // whole entry.
  void text(const char* s, size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  template <size_t N>
  void lit(const char (&s)[N]) {
    // N counts the literal's terminating zero, which must not reach the text.
    text(s, N - 1);
  }
  void ch(char c) { *p_++ = c; }
  template <typename T>
  void number(T v, int base = 10, size_t width = 0) {
    char buf[24];
    const bool negative = v < 0;
    const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    const size_t digits = size_t(r.ptr - buf) - negative;
    if (negative) ch('-');
    // Pads on the left: mode 0644 prints as "644" in octal and becomes "0644" with width 4.
    for (; width > digits; --width) ch('0');
    text(buf + negative, digits);
  }
  void time(int64_t s, uint32_t ns) {
    number(s);
    ch('.');
    number(ns, 10, 9);
  }
  // S percent-encoded, as encodeTo() writes it.
  void encoded(const std::string& s) {
    // Has to produce the same bytes as encodeTo(). An input byte grows to at most three, and
    // entryTextBound() counts on that.
    for (size_t i = 0; i < s.size();) {
      auto c = static_cast<uint8_t>(s[i]);
      if (c >= 0x80) {
        if (size_t n = utf8Len(s, i)) {
          text(s.data() + i, n);
          i += n;
          continue;
        }
      } else if (c > 0x20 && c < 0x7F && c != '%' && c != '=') {
        ch(char(c));
        ++i;
        continue;
      }
      ch('%');
      ch(kHex[c >> 4]);
      ch(kHex[c & 15]);
      ++i;
    }
  }

 private:
  std::string& out_;
  size_t at_;
  // Next byte to write; it moves ahead through the room made by the constructor.
  char* p_;
};

void entryTo(std::string& out, const Entry& e) {
  // A field added below needs its longest form added to entryTextBound() and a branch in
  // parseEntry(), which refuses names it does not know.
  EntryWriter w(out, entryTextBound(e));
  w.lit("entry path=/");
  w.encoded(e.path);
  w.lit(" type=");
  w.ch(e.type);
  w.lit(" mode=");
  w.number(e.mode, 8, 4);
  w.lit(" uid=");
  w.number(e.uid);
  w.lit(" gid=");
  w.number(e.gid);
  w.lit(" atime=");
  w.time(e.atime, e.atimeNs);
  w.lit(" mtime=");
  w.time(e.mtime, e.mtimeNs);
  w.lit(" ctime=");
  w.time(e.ctime, e.ctimeNs);
  w.lit(" crtime=");
  w.time(e.crtime, e.crtimeNs);
  // Zero flags are left out, as are empty link targets and hard links; device numbers are written
  // for 'c' and 'b' alone.
  if (e.flags) {
    w.lit(" flags=0x");
    w.number(e.flags, 16);
  }
  if (e.type == 'c' || e.type == 'b') {
    w.lit(" dev=");
    w.number(e.devMajor);
    w.ch(',');
    w.number(e.devMinor);
  }
  if (!e.linkTarget.empty()) {
    w.lit(" link=");
    w.encoded(e.linkTarget);
  }
  if (!e.hardLinkOf.empty()) {
    w.lit(" hardlink=/");
    w.encoded(e.hardLinkOf);
  }
  w.ch('\n');
  // These lines must follow their entry directly, because parse() attaches them to the last entry
  // it has read.
  for (const auto& [name, value] : e.xattrs) {
    w.lit("xattr name=");
    w.encoded(name);
    w.lit(" value=");
    w.encoded(value);
    w.ch('\n');
  }
}

}  // namespace

std::string serialize(const Metadata& meta) {
  std::string out = std::string(kHeader) + "\n";
  if (meta.image.present) {
    const ImageParams& im = meta.image;
    // The field names have to match those in parseImage(), which rejects unknown ones.
    out += "image block_size=" + std::to_string(im.blockSize) +
           " block_count=" + std::to_string(im.blockCount) + " size=" + std::to_string(im.sizeBytes) +
           " inode_count=" + std::to_string(im.inodeCount) + " inode_size=" + std::to_string(im.inodeSize) +
           " blocks_per_group=" + std::to_string(im.blocksPerGroup) +
           " inodes_per_group=" + std::to_string(im.inodesPerGroup) + " compat=" + hex32(im.featureCompat) +
           " incompat=" + hex32(im.featureIncompat) + " ro_compat=" + hex32(im.featureRoCompat) +
           " label=" + encode(im.volumeLabel) + " last_mounted=" + encode(im.lastMounted) +
           " uuid=" + hexBytes(im.uuid) + " hash_seed=" + hexBytes(im.hashSeed) +
           " reserved_percent_x100=" + std::to_string(im.reservedBlocksPercentTimes100) +
           " min_extra_isize=" + std::to_string(im.minExtraIsize) +
           " flex_bg_size=" + std::to_string(im.flexBgSize) + " created=" + std::to_string(im.createdTime) +
           " journal_blocks=" + std::to_string(im.journalBlocks) +
           " reserved_gdt_blocks=" + std::to_string(im.reservedGdtBlocks) + "\n";
  }
  if (meta.erofs.present) {
    const ErofsParams& ep = meta.erofs;
    out += "erofs block_size=" + std::to_string(ep.blockSize) + " compression=" + encode(ep.compression) +
           " pcluster=" + std::to_string(ep.pclusterBytes) + " tail_packing=" + (ep.tailPacking ? "1" : "0") +
           " uuid=" + hexBytes(ep.uuid) + " build_time=" + timeText(ep.buildTime, ep.buildNs) +
           " label=" + encode(ep.volumeLabel) + "\n";
  }
  // The order of the vector is kept, so a hard link must stand after the entry it points to or
  // parse() will refuse the text.
  for (const Entry& e : meta.entries) entryTo(out, e);
  return out;
}

// Gives the entry line and its xattr lines without the header, so a text joined from such pieces
// needs the header put in front.
std::string entryText(const Entry& e) {
  std::string out;
  entryTo(out, e);
  return out;
}

// An upper limit, not the exact length. EntryWriter writes without checks, so a value too low
// would let it run past the string.
uint64_t entryTextBound(const Entry& e) {
  // "entry path=/" 12, " type=x" 7, " mode=" and 11 octal digits 17, " uid=" and " gid=" with
  // 10 digits 30, four times of up to 8 + 20 + 1 + 10 bytes 156, " flags=0x" and 8 digits 17,
  // " dev=" and two 10-digit numbers 26, " link=" 6, " hardlink=/" 11, the newline 1.
  constexpr uint64_t kFixed = 12 + 7 + 17 + 30 + 156 + 17 + 26 + 6 + 11 + 1;
  // Three output bytes per input byte is the worst case, a string made wholly of escapes. The
  // fixed part sums to 283, so an entry with a 10-byte path and nothing else variable is given 313
  // bytes.
  uint64_t n = kFixed + 3 * (uint64_t(e.path.size()) + e.linkTarget.size() + e.hardLinkOf.size());
  // "xattr name=" 11, " value=" 7, the newline 1.
  for (const auto& [name, value] : e.xattrs) n += 19 + 3 * (uint64_t(name.size()) + value.size());
  return n;
}

// Returns nullptr for a value without objection, else the rest of a sentence about the attribute.
// Names other than the two ACL ones pass unchecked.
const char* unpackableXattr(const std::string& name, const std::string& value) {
  if (name != "system.posix_acl_access" && name != "system.posix_acl_default") return nullptr;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  // Reads n bytes as a little-endian number, whatever the host's byte order; the caller has to
  // make sure that they exist.
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(p[at + i]) << (8 * i);
    return v;
  };
  // The size test comes first so that the version is read from bytes that exist. A value with
  // three entries has 4 + 3 * 8 = 28 bytes; four bytes with no entries pass as well.
  if (value.size() < 4 || le(0, 4) != 2 || (value.size() - 4) % 8 != 0)
    return "is not a POSIX ACL (version 2 and 8-byte entries)";
  for (size_t at = 4; at < value.size(); at += 8) {
    const uint32_t tag = le(at, 2);
    // The tags Linux defines are single bits: owner 1, named user 2, owning group 4, named group
    // 8, mask 0x10 and other 0x20.
    if (tag != 1 && tag != 2 && tag != 4 && tag != 8 && tag != 0x10 && tag != 0x20)
      return "is a POSIX ACL with an entry of unknown tag";
  }
  return nullptr;
}

Metadata parse(const std::string& file, const std::string& text) {
  Metadata meta;
  Parser ps{file};
  // All entry paths so far, used to refuse duplicates and to look up hard link targets.
  std::set<std::string> paths;
  std::set<std::string> xattrNames;  // of the last entry
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its newline; `pos` then moves past the end and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++ps.line;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // edited on Windows
    if (ps.line == 1) {
      // Tested before blank lines and comments are skipped, so neither may come ahead of the
      // header.
      if (line != kHeader) ps.bad("not a metadata file (first line must be '" + std::string(kHeader) + "')");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, 6, "image ") == 0) {
      if (meta.image.present) ps.bad("second image line");
      parseImage(ps, line, meta.image);
    } else if (line.compare(0, 6, "erofs ") == 0) {
      if (meta.erofs.present) ps.bad("second erofs line");
      parseErofs(ps, line, meta.erofs);
    } else if (line.compare(0, 6, "entry ") == 0) {
      Entry e;
      parseEntry(ps, line, e);
      if (!paths.insert(e.path).second) ps.bad("duplicate entry " + encodePath(e.path));
      if (!e.hardLinkOf.empty() && !paths.count(e.hardLinkOf))
        ps.bad("hard link to " + encodePath(e.hardLinkOf) + ", which no earlier entry names");
      meta.entries.push_back(std::move(e));
      // Names must be unique within one entry, while the next may use them again.
      xattrNames.clear();
    } else if (line.compare(0, 6, "xattr ") == 0) {
      // Without this test, back() below would be called on an empty vector.
      if (meta.entries.empty()) ps.bad("xattr line before any entry");
      std::string name, value;
      bool haveName = false, haveValue = false;
      for (auto& [k, v] : fields(ps, line, 6)) {
        if (k == "name" && !haveName)
          name = ps.decode(v, k), haveName = true;
        else if (k == "value" && !haveValue)
          value = ps.decode(v, k), haveValue = true;
        else
          ps.bad("unexpected xattr field " + k);
      }
      // Flags rather than empty strings decide here, because an empty value is legal and an empty
      // name is not.
      if (!haveName || !haveValue || name.empty()) ps.bad("xattr line needs name= and value=");
      // 255 bytes is the longest attribute name Linux accepts; a NUL would cut the name short in a
      // system call.
      if (name.find('\0') != std::string::npos || name.size() > 255) ps.bad("invalid xattr name");
      if (value.size() > kMaxXattrValue) ps.bad("xattr value longer than 64 KiB");
      if (!xattrNames.insert(name).second)
        ps.bad("second xattr " + encode(name) + " for " + encodePath(meta.entries.back().path));
      meta.entries.back().xattrs.emplace_back(std::move(name), std::move(value));
    } else {
      ps.bad("unknown record '" + line.substr(0, line.find(' ')) + "'");
    }
  }
  // The loop did not run at all, so there is no line number to report; a text of one newline fails
  // the header test instead.
  if (ps.line == 0) fail(file, "empty metadata file");
  return meta;
}

Metadata load(const std::string& folder) {
  std::string file = folder + "/" + kFileName;
  Fd fd = openInputBeneath(openFolder(folder).get(), kFileName, file);
  // Without a valid descriptor the result is an empty Metadata: no entries, and no image or erofs
  // parameters marked present.
  if (!fd.valid()) return {};
  return parse(file, readSmallFile(fd, file, "metadata file", kMaxMetaFileBytes));
}

void save(const std::string& folder, const Metadata& meta) { saveText(folder, serialize(meta)); }

// Writes the text as given and adds no header, so the caller has to supply a complete one.
void saveText(const std::string& folder, const std::string& text) {
  std::string file = folder + "/" + kFileName;
  OutputFile out(file, OutputFile::Publish::OnCommit);
  out.write(text.data(), text.size());
  // Must come last: the file is opened to be published on commit, and an exception from write()
  // leaves before this point.
  out.commit();
}

}  // namespace brelvane::fsmeta
