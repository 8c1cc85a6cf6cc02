#include "formats/bootimg/ramdisk_part.h"

#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"
#include "formats/cpio/tree.h"
#include "formats/io/digest.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

std::string unpackRamdisk(PartWriter& w, const RamdiskFiles& files, const std::string& image,
                          const std::string& label, const std::string& packed, const Say& say) {
  w.file(files.packed, packed);
  auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  std::string other;
  Compression c = detect(p, packed.size(), &other);
  if (c == Compression::Unsupported) {
    say(label + ": " + std::to_string(packed.size()) + " bytes, " + other + " format, not unpacked (kept as " +
        files.packed + ")");
    return "unsupported (" + other + ")";
  }
  const std::string source = image + " " + label;
  std::string cpioBytes = decompress(source, c, p, packed.size());
  auto entries = cpio::parse(source, reinterpret_cast<const uint8_t*>(cpioBytes.data()), cpioBytes.size());
  cpioBytes.clear();
  cpioBytes.shrink_to_fit();
  fs::path folder = w.folder(files.folder);
  cpio::extract(source, folder.string(), entries, kMaxRamdiskBytes);
  cpio::Meta meta;
  meta.entries = cpio::metaOf(entries);
  meta.state = sha256Hex(cpio::write(cpio::build(folder.string(), meta).entries));
  w.file(files.meta, cpio::formatMeta(meta));
  size_t count = 0;
  for (const auto& e : entries)
    if (!e.isTrailer()) ++count;
  say(label + ": " + std::to_string(packed.size()) + " bytes, " + compressionName(c) + ", " + std::to_string(count) +
      " entries -> " + files.folder + "/ (metadata in " + files.meta + ")");
  return compressionName(c);
}

std::string ramdiskBytes(const PartFolder& dir, const RamdiskFiles& files, const std::string& label,
                         const std::string& compression, const std::string& descPath, const std::string& key,
                         const Say& say) {
  const fs::path folder = dir / files.folder;
  auto packed = dir.read(files.packed);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    if (!packed) {
      say(label + ": none");
      return std::string();
    }
    say(label + ": " + std::to_string(packed->size()) + " bytes from " + files.packed);
    return *packed;
  }
  cpio::Meta meta;
  if (auto text = dir.readText(files.meta, "ramdisk metadata")) meta = cpio::parseMeta((dir / files.meta).string(), *text);
  cpio::BuildResult built = cpio::build(folder.string(), meta);
  std::string archive = cpio::write(built.entries);
  Compression wanted;
  bool known = compressionFromName(compression, wanted);
  if (packed && !meta.state.empty() && sha256Hex(archive) == meta.state &&
      (!known || detect(reinterpret_cast<const uint8_t*>(packed->data()), packed->size()) == wanted)) {
    say(label + ": " + files.folder + "/ unchanged, " + files.packed + " used as is (" +
        std::to_string(packed->size()) + " bytes)");
    return *packed;
  }
  if (!known)
    fail(descPath, key + " \"" + compression +
                       "\" cannot be written; use gzip, lz4-legacy, lz4, xz, lzma or none");
  std::string out = compress(label, wanted, archive);
  size_t count = 0;
  for (const auto& e : built.entries)
    if (!e.isTrailer()) ++count;
  say(label + ": rebuilt from " + files.folder + "/ (" + std::to_string(count) + " entries, " +
      std::to_string(built.added) + " added, " + std::to_string(built.removed) + " removed), " +
      compressionName(wanted) + ", " + std::to_string(out.size()) + " bytes");
  return out;
}

}  // namespace brelvane::bootimg
