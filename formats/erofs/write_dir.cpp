#include "formats/erofs/write_dir.h"

#include "formats/erofs/layout.h"

namespace brelvane::erofs {

std::string dirContent(const std::vector<DirEntryOut>& entries, uint32_t blockSize) {
  std::string out;
  size_t i = 0;
  while (i < entries.size()) {
    // As many entries as fit in one block with their names.
    size_t n = 0, used = 0;
    while (i + n < entries.size() && used + kDirentSize + entries[i + n].name.size() <= blockSize)
      used += kDirentSize + entries[i + n].name.size(), ++n;
    std::string blk(used, '\0');
    size_t nameAt = n * kDirentSize;
    for (size_t k = 0; k < n; ++k) {
      const DirEntryOut& e = entries[i + k];
      Dirent d{};
      d.nid = e.nid;
      d.nameoff = uint16_t(nameAt);
      d.fileType = e.fileType;
      blk.replace(k * kDirentSize, kDirentSize, reinterpret_cast<const char*>(&d), sizeof d);
      blk.replace(nameAt, e.name.size(), e.name);
      nameAt += e.name.size();
    }
    i += n;
    if (i < entries.size()) blk.resize(blockSize, '\0');  // names of a full block end at the padding
    out += blk;
  }
  return out;
}

}  // namespace brelvane::erofs
