/*
 * Parses a block OTA transfer list into its version, declared block count and commands, kept in
 * file order because later commands may overwrite earlier ones. readTransferList loads the whole
 * text, splits it into lines, checks the header and passes the range text of each command to
 * parseRangeSet. Ranges are half-open block pairs, so their length is the end minus the start. The
 * size helpers work from these parsed ranges, not from the declared count. Malformed input ends in
 * a failure that names the file rather than in a partial list.
 */
#include "formats/blockota/transfer_list.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane {

namespace {

// A list with 2^28 blocks in single-block ranges stays far below this.
constexpr uint64_t kMaxListBytes = 32ull << 20;  // a full OTA's list is a few MB; memory is a few times this

std::string at(size_t line) { return "line " + std::to_string(line) + ": "; }

// At most MAX bytes of S for a message, every byte outside printable ASCII escaped, so a
// binary file given in the list's place cannot send control codes to the terminal.
std::string shown(std::string_view s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Backslash and quote are escaped as well, so an escape cannot be confused with the text
    // itself inside a quoted message. A tab comes out as \x09.
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '"') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  // MAX counts bytes of S, not of the result, which can be four times as long when everything is
  // escaped.
  if (s.size() > max) out += "...";
  return out;
}

bool parseNumber(std::string_view s, uint64_t& out) {
  // Nineteen digits always fit in 64 bits, while twenty may not.
  if (s.empty() || s.size() > 19) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be used up: "12x" stops at the x and is refused, though OUT may already
  // hold 12. Use OUT only when the result is true.
  return ec == std::errc() && p == s.data() + s.size();
}

uint64_t headerNumber(std::string_view s, const std::string& file, size_t line, const char* what) {
  uint64_t v;
  if (!parseNumber(s, v)) fail(file, at(line) + what + " \"" + shown(s, 40) + "\" is not a number");
  return v;
}

}  // namespace

// Ranges need not be sorted, so the highest end is searched for instead of taken from the last
// one. An empty set gives 0.
uint64_t RangeSet::end() const {
  uint64_t e = 0;
  for (auto& r : ranges) e = std::max(e, r.second);
  return e;
}

// Overlapping ranges are counted once for each, which suits new data, where every range takes its
// own bytes from the stream.
uint64_t RangeSet::blocks() const {
  uint64_t n = 0;
  for (auto& [a, b] : ranges) n += b - a;
  return n;
}

std::string RangeSet::toString() const {
  // The leading count is of numbers, not ranges: 0-10 and 20-30 become "4,0,10,20,30".
  std::string s = std::to_string(ranges.size() * 2);
  for (auto& [a, b] : ranges) s += "," + std::to_string(a) + "," + std::to_string(b);
  return s;
}

// Reads the count first, then that many numbers, and pairs them up: "4,0,10,20,30" gives 0-10 and
// 20-30. An empty field, as left by a doubled or trailing comma, fails as a non-number.
RangeSet parseRangeSet(const std::string& file, size_t line, const std::string& text) {
  std::vector<uint64_t> values;
  size_t pos = 0;
  uint64_t count = 0;
  bool first = true;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view field(text.data() + pos, (comma == std::string::npos ? text.size() : comma) - pos);
    uint64_t v;
    if (!parseNumber(field, v))
      fail(file, at(line) + "range set \"" + shown(text, 60) + "\" holds a non-number \"" + shown(field, 40) +
                     "\"");
    if (first) {
      count = v;
      if (count == 0 || count % 2 != 0)
        fail(file, at(line) + "range set count " + std::to_string(count) + " is not a positive even number");
      // Must come before the reserve below, or a short line with a huge count could ask for an
      // enormous allocation.
      if (count > text.size())  // each value needs at least two characters
        fail(file, at(line) + "range set count " + std::to_string(count) + " is more than the line holds");
      values.reserve(count);
      first = false;
    } else {
      values.push_back(v);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (values.size() != count)
    fail(file, at(line) + "range set count " + std::to_string(count) + " does not match its " +
                   std::to_string(values.size()) + " values");
  RangeSet rs;
  rs.ranges.reserve(count / 2);
  // The count is even and equals the number of values by now, so i + 1 is always in range.
  for (size_t i = 0; i < values.size(); i += 2) {
    uint64_t a = values[i], b = values[i + 1];
    if (a >= b)
      fail(file, at(line) + "range " + std::to_string(a) + "-" + std::to_string(b) + " is empty or reversed");
    // The end is exclusive, so it may equal the limit. The start is below the end and needs no
    // check of its own.
    if (b > kOtaMaxBlocks)
      fail(file, at(line) + "block " + std::to_string(b) + " is beyond the limit of " +
                     std::to_string(kOtaMaxBlocks) + " blocks");
    rs.ranges.emplace_back(a, b);
  }
  return rs;
}

// Takes erase and zero targets into account too, so an image whose last blocks are erased keeps
// its full length.
uint64_t TransferList::imageBlocks() const {
  uint64_t n = 0;
  for (const auto& c : commands) n = std::max(n, c.target.end());
  return n;
}

uint64_t TransferList::newBlocks() const {
  uint64_t n = 0;
  for (const auto& c : commands)
    if (c.op == TransferCommand::Op::New) n += c.target.blocks();
  return n;
}

TransferList readTransferList(const std::string& path) {
  FileSource src(path);
  if (src.size() > kMaxListBytes)
    fail(path, "is not a transfer list: " + std::to_string(src.size()) +
                   " bytes, more than any transfer list holds");
  std::string text(src.size(), '\0');
  src.read(0, text.data(), text.size());

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline is still taken, and a final newline adds no empty line after
    // it.
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    pos = nl + 1;
  }
  TransferList list;
  if (lines.empty()) fail(path, "empty transfer list");
  uint64_t version;
  if (!parseNumber(lines[0], version))
    fail(path, "is not a transfer list: line 1 \"" + shown(lines[0], 40) + "\" is not a version number");
  if (version < 1 || version > 4)
    fail(path, at(1) + "unsupported transfer list version " + std::to_string(version));
  list.version = static_cast<int>(version);
  // Version 1 has only the version and block count; from version 2 on, two stash lines follow.
  const size_t headerLines = version >= 2 ? 4 : 2;
  if (lines.size() < headerLines)
    fail(path, "transfer list ends inside its " + std::to_string(headerLines) + "-line header");
  list.declaredBlocks = headerNumber(lines[1], path, 2, "block count");
  if (version >= 2) {
    // The stash values must be numbers but are not kept, since the commands accepted below use no
    // stash.
    headerNumber(lines[2], path, 3, "stash entry count");
    headerNumber(lines[3], path, 4, "maximum stash size");
  }
  for (size_t i = headerLines; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t lineNo = i + 1;
    // Blank lines are skipped but still counted, so messages give the line number an editor shows.
    if (l.find_first_not_of(" \t") == std::string::npos) continue;
    size_t sp = l.find(' ');
    // Without a space this takes the whole line, so a bare "erase" is recognised here and then
    // refused for its missing range set.
    std::string cmd = l.substr(0, sp);
    TransferCommand c;
    if (cmd == "erase")
      c.op = TransferCommand::Op::Erase;
    else if (cmd == "new")
      c.op = TransferCommand::Op::New;
    else if (cmd == "zero")
      c.op = TransferCommand::Op::Zero;
    else if (cmd == "move" || cmd == "bsdiff" || cmd == "imgdiff" || cmd == "stash" || cmd == "free")
      fail(path, at(lineNo) + "\"" + cmd +
                     "\" needs the previous image (an incremental update); only full updates "
                     "(erase, new, zero) can be converted");
    else
      fail(path, at(lineNo) + "unknown command \"" + shown(cmd, 40) + "\"");
    // A second space is refused even at the end of the line. "erase " with nothing after it passes
    // here and fails in parseRangeSet as an empty number.
    if (sp == std::string::npos || l.find(' ', sp + 1) != std::string::npos)
      fail(path, at(lineNo) + "\"" + cmd + "\" needs exactly one range set");
    c.target = parseRangeSet(path, lineNo, l.substr(sp + 1));
    c.line = lineNo;
    list.commands.push_back(std::move(c));
  }
  return list;
}

}  // namespace brelvane
