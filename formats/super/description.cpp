/*
 * Converts super image metadata to an editable text and back. Writing goes slot by slot, listing
 * block devices, groups and partitions under each. Reading splits every line into a keyword, an
 * optional name and key=value fields; the branch for that keyword takes the fields it knows, and
 * any left over is an error. Order counts: geometry comes first, then slots by number, and a group
 * before the partitions that use it. Errors in a line are reported with the source and line
 * number.
 */
#include "formats/super/description.h"

#include <sstream>
#include <vector>

#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane::super {

namespace {

// Pairs one flag bit with its word in the text. The same tables serve writing and reading, so a
// flag added to one of them works both ways.
struct FlagName {
  uint32_t bit;
  const char* name;
};
const FlagName kHeaderFlags[] = {{kHeaderFlagVirtualAb, "virtual_ab"}};
const FlagName kAttributes[] = {{kAttrReadonly, "readonly"},
                                {kAttrSlotSuffixed, "slot_suffixed"},
                                {kAttrUpdated, "updated"},
                                {kAttrDisabled, "disabled"}};
const FlagName kSuffixFlags[] = {{kGroupSlotSuffixed, "slot_suffixed"}};

// Named bits come out as words, the rest as decimal powers of two, so no bit is lost: leftover
// bits of 12 become "4,8". Zero becomes "none". Line::flags() reads all of these forms back.
template <size_t N>
std::string flagsText(uint32_t v, const FlagName (&names)[N]) {
  std::string out;
  for (const FlagName& f : names)
    if (v & f.bit) {
      out += (out.empty() ? "" : ",") + std::string(f.name);
      // Clearing named bits leaves only the unnamed ones for the loop below, which ends once v is
      // zero.
      v &= ~f.bit;
    }
  for (uint32_t bit = 1; v; bit <<= 1)
    if (v & bit) {
      out += (out.empty() ? "" : ",") + std::to_string(bit);
      v &= ~bit;
    }
  return out.empty() ? "none" : out;
}

std::string extentsText(const std::vector<Extent>& extents) {
  if (extents.empty()) return "none";
  std::string out;
  for (const Extent& e : extents) {
    if (!out.empty()) out += ",";
    // A zero extent is written with its length alone. Others carry device and first sector too:
    // device 0, start 2048 and 8 sectors give "0:2048+8".
    if (e.type == kTargetZero)
      out += "zero+" + std::to_string(e.sectors);
    else
      out += std::to_string(e.device) + ":" + std::to_string(e.start) + "+" + std::to_string(e.sectors);
  }
  return out;
}

bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  // stoull would skip leading spaces and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  size_t used = 0;
  try {
    out = std::stoull(s, &used, 10);
  } catch (...) {
    // A number too large for 64 bits makes stoull throw and ends up here, as a plain refusal.
    return false;
  }
  // Every character must have been used: "12x" stops after 2 of 3 and is refused. On false, out
  // may already have been changed, so callers must not use it.
  return used == s.size() && out <= max;
}

// One line of the text: its keyword, its name (when it has one) and its key=value fields,
// each of which must be taken by the reader.
class Line {
 public:
  Line(const std::string& source, size_t number, const std::string& text) : source_(source), number_(number) {
    std::istringstream in(text);
    std::string word;
    in >> keyword_;
    while (in >> word) {
      size_t eq = word.find('=');
      if (eq == std::string::npos) {
        // A bare word can only be the name, so it must come before all fields and appear once.
        if (!fields_.empty() || !name_.empty()) fault("\"" + word + "\" is not key=value");
        name_ = word;
        continue;
      }
      std::string key = word.substr(0, eq);
      // A repeated key is refused here, as storing it would silently replace the first value.
      if (fields_.count(key)) fault(key + " given twice");
      fields_[key] = word.substr(eq + 1);
    }
  }
  const std::string& keyword() const { return keyword_; }
  const std::string& name() const { return name_; }
  std::string take(const std::string& key) {
    auto it = fields_.find(key);
    if (it == fields_.end()) fault("missing " + key + "=");
    std::string v = it->second;
    // Taking a field removes it, which is how finish() can tell the unknown fields from those that
    // were read.
    fields_.erase(it);
    return v;
  }
  std::optional<std::string> takeOptional(const std::string& key) {
    if (!fields_.count(key)) return std::nullopt;
    return take(key);
  }
  uint64_t number(const std::string& key, uint64_t max) {
    std::string v = take(key);
    uint64_t n;
    // max lets callers narrow the result without losing bits, as with UINT32_MAX before a cast to
    // uint32_t.
    if (!parseNumber(v, max, n)) fault(key + "=" + v + " is not a number up to " + std::to_string(max));
    return n;
  }
  template <size_t N>
  uint32_t flags(const std::string& key, const FlagName (&names)[N]) {
    std::string v = take(key);
    if (v == "none") return 0;
    uint32_t out = 0;
    std::istringstream in(v);
    std::string item;
    while (std::getline(in, item, ',')) {
      bool known = false;
      for (const FlagName& f : names)
        if (item == f.name) out |= f.bit, known = true;
      uint64_t n;
      // An unnamed flag must be a single bit. 8 passes because 8 & 7 is 0, while 6 is refused
      // because 6 & 5 is 4. Zero is excluded separately, since it would pass the bit test.
      if (!known && parseNumber(item, UINT32_MAX, n) && n != 0 && (n & (n - 1)) == 0)
        out |= static_cast<uint32_t>(n), known = true;
      if (!known) fault(key + ": unknown flag \"" + item + "\"");
    }
    return out;
  }
  // Must run after the line's branch has taken its fields. The first leftover in key order is the
  // one reported.
  void finish() const {
    if (!fields_.empty()) fault("unknown field " + fields_.begin()->first + "=");
  }
  [[noreturn]] void fault(const std::string& what) const {
    fail(source_, "line " + std::to_string(number_) + ": " + what);
  }

 private:
  // Held by reference, so the source string must outlive the Line.
  const std::string& source_;
  size_t number_;
  std::string keyword_, name_;
  std::map<std::string, std::string> fields_;
};

// Reads what extentsText() writes. The Line is passed only so that errors carry its number.
std::vector<Extent> parseExtents(Line& line, const std::string& text) {
  std::vector<Extent> out;
  if (text == "none") return out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    Extent e;
    size_t plus = item.find('+');
    if (plus == std::string::npos)
      line.fault("extent \"" + item + "\" is not DEVICE:FIRST+COUNT or zero+COUNT");
    std::string head = item.substr(0, plus);
    // This bound keeps the sector count times kSectorSize within 64 bits.
    if (!parseNumber(item.substr(plus + 1), UINT64_MAX / kSectorSize, e.sectors))
      line.fault("extent \"" + item + "\": bad sector count");
    // Only the type and the length are set for a zero extent; device and start keep their
    // defaults.
    if (head == "zero") {
      e.type = kTargetZero;
    } else {
      size_t colon = head.find(':');
      uint64_t device;
      if (colon == std::string::npos || !parseNumber(head.substr(0, colon), UINT32_MAX, device) ||
          !parseNumber(head.substr(colon + 1), UINT64_MAX, e.start))
        line.fault("extent \"" + item + "\" is not DEVICE:FIRST+COUNT or zero+COUNT");
      e.device = static_cast<uint32_t>(device);
    }
    out.push_back(e);
  }
  return out;
}

// A file beside super.txt: no folder part, no leading dot.
bool usableFileName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
             std::string::npos;
}

std::string requireName(Line& line, const char* what) {
  // A missing name is an empty string here, so it is reported by the same message.
  if (!usableName(line.name()))
    line.fault(std::string(what) + " name \"" + line.name() +
               "\" is not 1 to 35 letters, digits, '_', '-' or '.' (not first)");
  return line.name();
}

}  // namespace

std::string Description::imageOf(const std::string& partition) const {
  auto it = images.find(partition);
  // Without an entry of its own, partition "system" maps to "system.img".
  return it == images.end() ? partition + ".img" : it->second;
}

// The output must stay readable by parseDescription(): a field added here has to be taken there
// too, or finish() refuses the line.
std::string formatDescription(const Description& d) {
  const Metadata& m = d.metadata;
  std::ostringstream out;
  out << "# Logical partitions of a super image, every metadata slot. Sizes in bytes; extents in\n"
         "# 512-byte sectors, DEVICE:FIRST+COUNT or zero+COUNT. Each partition with extents is\n"
         "# NAME.img (or image=FILE); change an image's size and repack to lay it out again.\n";
  out << "geometry metadata_max_size=" << m.geometry.metadataMaxSize
      << " metadata_slot_count=" << m.geometry.slotCount
      << " logical_block_size=" << m.geometry.logicalBlockSize << "\n";
  for (size_t i = 0; i < m.slots.size(); ++i) {
    const Slot& s = m.slots[i];
    out << "\nslot " << i << " version=" << versionText(s) << " flags=" << flagsText(s.flags, kHeaderFlags)
        << "\n";
    for (const BlockDevice& b : s.devices)
      out << "block_device " << b.name << " size=" << b.size
          << " first_logical_sector=" << b.firstLogicalSector << " alignment=" << b.alignment
          << " alignment_offset=" << b.alignmentOffset << " flags=" << flagsText(b.flags, kSuffixFlags)
          << "\n";
    for (const Group& g : s.groups)
      out << "group " << g.name << " maximum_size=" << g.maximumSize
          << " flags=" << flagsText(g.flags, kSuffixFlags) << "\n";
    for (const Partition& p : s.partitions) {
      // Groups are written by name, though the metadata holds an index. at() throws if that index
      // is outside the slot's groups.
      out << "partition " << p.name << " group=" << s.groups.at(p.group).name
          << " attributes=" << flagsText(p.attributes, kAttributes) << " extents=" << extentsText(p.extents);
      auto img = d.images.find(p.name);
      // The field is left out when the default NAME.img applies, so reading the text back adds no
      // entry either.
      if (img != d.images.end()) out << " image=" << img->second;
      out << "\n";
    }
  }
  return out.str();
}

void writeDescription(const std::string& path, const Description& d) {
  // The text is complete before the output is opened, so a bad group index throws before any file
  // is touched.
  const std::string text = formatDescription(d);
  OutputFile out(path, OutputFile::Publish::OnCommit);
  out.write(text.data(), text.size());
  out.commit();
}

Description parseDescription(const std::string& source, const std::string& text) {
  Description d;
  Metadata& m = d.metadata;
  std::istringstream in(text);
  std::string raw;
  size_t number = 0;
  bool haveGeometry = false;
  Slot* slot = nullptr;
  while (std::getline(in, raw)) {
    // Blank lines and comments are counted too, so that reported numbers match what an editor
    // shows.
    ++number;
    // getline leaves the '\r' of Windows line endings in place, and it would otherwise become part
    // of the last value.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#') continue;
    Line line(source, number, raw);
    const std::string& kw = line.keyword();
    if (kw == "geometry") {
      if (haveGeometry) line.fault("geometry given twice");
      m.geometry.metadataMaxSize = static_cast<uint32_t>(line.number("metadata_max_size", kMaxMetadataSize));
      m.geometry.slotCount = static_cast<uint32_t>(line.number("metadata_slot_count", kMaxSlots));
      m.geometry.logicalBlockSize = static_cast<uint32_t>(line.number("logical_block_size", UINT32_MAX));
      std::string fault = geometryFault(m.geometry);
      if (!fault.empty()) line.fault(fault);
      haveGeometry = true;
    } else if (kw == "slot") {
      if (!haveGeometry) line.fault("slot before the geometry line");
      // Slots must be numbered 0, 1, 2 and so on without gaps. The comparison is on text, so "00"
      // is refused as well.
      if (line.name() != std::to_string(m.slots.size()))
        line.fault("slot \"" + line.name() + "\" where slot " + std::to_string(m.slots.size()) + " is due");
      if (m.slots.size() == m.geometry.slotCount)
        line.fault("more slots than metadata_slot_count=" + std::to_string(m.geometry.slotCount));
      Slot s;
      std::string version = line.take("version");
      // The length is tested before version[3] is read, so a short value cannot be indexed past
      // its end.
      if (version.rfind(std::to_string(kMajorVersion) + ".", 0) != 0 || version.size() != 4 ||
          version[3] < '0' || version[3] > '0' + kMaxMinorVersion)
        line.fault("version=" + version + " is not 10.0, 10.1 or 10.2");
      s.minorVersion = static_cast<uint16_t>(version[3] - '0');
      s.flags = line.flags("flags", kHeaderFlags);
      m.slots.push_back(std::move(s));
      // Taken again after every push_back, because growing the vector may move the slots and leave
      // an older pointer dangling.
      slot = &m.slots.back();
    } else if (!slot) {
      line.fault("\"" + kw + "\" before the first slot line");
    } else if (kw == "block_device") {
      BlockDevice b;
      b.name = requireName(line, "block device");
      b.size = line.number("size", UINT64_MAX);
      b.firstLogicalSector = line.number("first_logical_sector", UINT64_MAX);
      b.alignment = static_cast<uint32_t>(line.number("alignment", UINT32_MAX));
      b.alignmentOffset = static_cast<uint32_t>(line.number("alignment_offset", UINT32_MAX));
      b.flags = line.flags("flags", kSuffixFlags);
      slot->devices.push_back(b);
    } else if (kw == "group") {
      Group g;
      g.name = requireName(line, "group");
      g.maximumSize = line.number("maximum_size", UINT64_MAX);
      g.flags = line.flags("flags", kSuffixFlags);
      slot->groups.push_back(g);
    } else if (kw == "partition") {
      Partition p;
      p.name = requireName(line, "partition");
      std::string group = line.take("group");
      // Turns the group's name into its index among the groups listed so far in this slot; if two
      // share a name, the first is used.
      size_t gi = 0;
      while (gi < slot->groups.size() && slot->groups[gi].name != group) ++gi;
      if (gi == slot->groups.size()) line.fault("group " + group + " is not listed before in this slot");
      p.group = static_cast<uint32_t>(gi);
      p.attributes = line.flags("attributes", kAttributes);
      p.extents = parseExtents(line, line.take("extents"));
      if (auto image = line.takeOptional("image")) {
        if (!usableFileName(*image)) line.fault("image=" + *image + " is not a file name of this folder");
        auto known = d.images.find(p.name);
        // Slots share one image map, so a partition listed in several slots may repeat its file
        // name but not change it. A slot that leaves out image= does not clear an earlier entry.
        if (known != d.images.end() && known->second != *image)
          line.fault("partition " + p.name + " has image " + known->second + " in an earlier slot");
        d.images[p.name] = *image;
      }
      slot->partitions.push_back(std::move(p));
    } else {
      line.fault("unknown line \"" + kw + "\"");
    }
    // Runs after every kind of line, so no branch can overlook an unknown field.
    line.finish();
  }
  if (!haveGeometry) fail(source, "no geometry line");
  // Extra slots were refused as they appeared, so this catches a text that ends too early.
  if (m.slots.size() != m.geometry.slotCount)
    fail(source, std::to_string(m.slots.size()) +
                     " slots listed, metadata_slot_count=" + std::to_string(m.geometry.slotCount));
  return d;
}

}  // namespace brelvane::super
