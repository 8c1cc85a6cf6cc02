#include "formats/erofs/dir.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "formats/erofs/data.h"

namespace brelvane::erofs {

namespace {

constexpr uint64_t kMaxDirBytes = 256u << 20;
constexpr uint64_t kMaxDirFaults = 1000;  // damaged blocks and repeated names in one folder

// Decodes one directory block into OUT and its names, as they lie in B, into VIEWS; returns
// an empty string or what is wrong with it (and then adds nothing).
std::string block(const uint8_t* b, size_t len, std::vector<fstree::DirItem>& out,
                  std::vector<std::string_view>& views) {
  if (len < kDirentSize) return "is shorter than one entry";
  uint32_t first = loadAs<Dirent>(b).nameoff;
  if (first < kDirentSize || first % kDirentSize || first > len) return "has a bad first name offset";
  uint32_t n = first / kDirentSize;
  const size_t before = out.size();
  auto bad = [&](const char* why) {
    out.resize(before);
    views.resize(before);
    return std::string(why);
  };
  for (uint32_t i = 0; i < n; ++i) {
    const Dirent d = loadAs<Dirent>(b + i * kDirentSize);
    uint32_t off = d.nameoff;
    uint32_t end = i + 1 < n ? uint32_t(loadAs<Dirent>(b + (i + 1) * kDirentSize).nameoff) : uint32_t(len);
    if (off < first || end < off || end > len) return bad("has name offsets out of order");
    uint32_t nameLen = end - off;
    if (i + 1 == n)
      nameLen = uint32_t(strnlen(reinterpret_cast<const char*>(b + off), nameLen));  // the last may be padded
    if (nameLen > 255) return bad("has a name longer than 255 bytes");
    const std::string_view name(reinterpret_cast<const char*>(b + off), nameLen);
    if (name == "." || name == "..") continue;
    out.push_back({d.nid, std::string(name)});
    views.push_back(name);
  }
  return {};
}

}  // namespace

std::vector<fstree::DirItem> listDir(const Reader& fs, const Inode& dir, const ClaimBlocks& claim,
                                     const fstree::Report& error) {
  std::vector<uint8_t> data = readContent(fs, dir, kMaxDirBytes, claim);
  std::vector<fstree::DirItem> out;
  std::vector<std::string_view> views;  // of the names in `data`
  std::unordered_set<std::string_view> names;
  uint64_t faults = 0;
  const size_t bs = fs.sb().blockSize;
  for (size_t at = 0; at < data.size(); at += bs) {
    size_t len = std::min(bs, data.size() - at);
    const size_t before = out.size();
    std::string why = block(data.data() + at, len, out, views);
    if (!why.empty()) {
      ++faults;
      error(fs.name() + ": folder inode " + std::to_string(dir.nid) + ": block " + std::to_string(at / bs) +
            " " + why + "; skipped");
    }
    // Repeated names are passed on (the extractor names them) but count as damage.
    for (size_t i = before; i < out.size(); ++i)
      if (!names.insert(views[i]).second) ++faults;
    if (faults > kMaxDirFaults) {
      error(fs.name() + ": folder inode " + std::to_string(dir.nid) + ": more than " +
            std::to_string(kMaxDirFaults) + " damaged blocks or repeated names; the rest of it is not read");
      break;
    }
  }
  return out;
}

}  // namespace brelvane::erofs
