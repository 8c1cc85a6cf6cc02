/*
 * Turns a stored ramdisk into a folder with metadata, and back into bytes to store. Unpacking
 * records the hash of the archive that the fresh folder builds to; repacking builds the folder
 * again and compares. On a match the packed file is reused, because compressing again need not
 * give the same bytes even for equal contents. Otherwise the new archive is streamed through a
 * compressor into a spool, which the returned PartBytes keeps alive.
 */
#include "formats/bootimg/ramdisk_part.h"

#include <algorithm>
#include <new>

#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"
#include "formats/cpio/tree.h"
#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/io/space.h"
#include "formats/io/spool.h"

namespace brelvane::bootimg {

namespace {

size_t namedEntries(const std::vector<cpio::Entry>& entries) {
  return size_t(
      std::count_if(entries.begin(), entries.end(), [](const cpio::Entry& e) { return !e.isTrailer(); }));
}

// The SHA-256 of the archive the folder rebuilds to, the folder's state in its metadata.
std::string archiveSha256(const cpio::BuildResult& built) {
  struct Hash : ByteSink {
    Digest d{Digest::Kind::Sha256};
    void put(const void* p, size_t n) override { d.update(p, n); }
  } hash;
  // The archive goes straight into the hash, so this function needs no buffer for the whole of it.
  cpio::writeArchive(built, hash);
  return hash.d.finishHex();
}

}  // namespace

std::string unpackRamdisk(PartWriter& w, const RamdiskFiles& files, const std::string& image,
                          const std::string& label, const std::string& packed, const Say& say) {
  // Written before the format is examined, so a ramdisk that cannot be unpacked still has its
  // packed file.
  w.file(files.packed, packed);
  auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  std::string other;
  Compression c = detect(p, packed.size(), &other);
  if (c == Compression::Unsupported) {
    say(label + ": " + std::to_string(packed.size()) + " bytes, " + other +
        " format, not unpacked (kept as " + files.packed + ")");
    return "unsupported (" + other + ")";
  }
  const std::string source = image + " " + label;
  std::vector<cpio::Entry> entries;
  fs::path folder = w.folder(files.folder);
  try {
    // The decompressed archive lives only inside this block, so its memory is released before
    // extraction starts.
    std::string cpioBytes = decompress(source, c, p, packed.size());
    entries = cpio::parse(source, reinterpret_cast<const uint8_t*>(cpioBytes.data()), cpioBytes.size());
  } catch (const std::bad_alloc&) {
    fail(source, "out of memory unpacking it (" + std::to_string(packed.size()) + " bytes " +
                     compressionName(c) + ", unpacked in memory)");
  }
  // Checked after parsing, when the size of the contents is known, and before any of them is
  // written.
  requireRoomIn(folder.string(), cpio::dataBytes(entries));
  cpio::extract(source, folder.string(), entries, kMaxRamdiskBytes);
  cpio::Meta meta;
  meta.entries = cpio::metaOf(entries);
  // The hash is of an archive built from the extracted folder, not of the original one.
  // Differences that come from the rebuilding itself therefore do not make an untouched folder
  // look edited. The entries must be set first, since the build uses them.
  meta.state = archiveSha256(cpio::build(folder.string(), meta));
  w.file(files.meta, cpio::formatMeta(meta));
  say(label + ": " + std::to_string(packed.size()) + " bytes, " + compressionName(c) + ", " +
      std::to_string(namedEntries(entries)) + " entries -> " + files.folder + "/ (metadata in " + files.meta +
      ")");
  return compressionName(c);
}

PartBytes ramdiskBytes(const PartFolder& dir, const RamdiskFiles& files, const std::string& label,
                       const std::string& compression, const std::string& descPath, const std::string& key,
                       const std::string& spoolFolder, const Say& say) {
  const fs::path folder = dir / files.folder;
  std::shared_ptr<const FileSource> packed = dir.open(files.packed);
  if (packed && packed->size() > kMaxPartBytes)
    fail(packed->name(), "too large for a boot image part (4 GiB)");
  std::error_code ec;
  // A symbolic link in the folder's place does not count as a folder; the packed file alone then
  // decides the result.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    if (!packed) {
      say(label + ": none");
      return PartBytes();
    }
    say(label + ": " + std::to_string(packed->size()) + " bytes from " + files.packed);
    return PartBytes(packed);
  }
  cpio::Meta meta;
  // Without the metadata file, meta keeps its empty state, which rules out reusing the packed file
  // below and leads to a rebuild.
  if (auto text = dir.readText(files.meta, "ramdisk metadata"))
    meta = cpio::parseMeta((dir / files.meta).string(), *text);
  cpio::BuildResult built = cpio::build(folder.string(), meta);
  Compression wanted;
  // An unknown name is not refused yet, because an unchanged folder can still be served from the
  // packed file.
  bool known = compressionFromName(compression, wanted);
  if (packed && !meta.state.empty()) {
    uint8_t magic[6] = {};
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof magic, packed->size()));
    packed->read(0, magic, n);
    // The compression is told from the packed file's first bytes, so changing the description from
    // gzip to xz forces a rebuild even of an unchanged folder. wanted is compared only when the
    // name was known, having no value of its own otherwise. The cheap test runs before the hash of
    // the whole archive.
    if ((!known || detect(magic, n) == wanted) && archiveSha256(built) == meta.state) {
      say(label + ": " + files.folder + "/ unchanged, " + files.packed + " used as is (" +
          std::to_string(packed->size()) + " bytes)");
      return PartBytes(packed);
    }
  }
  if (!known)
    fail(descPath,
         key + " \"" + compression + "\" cannot be written; use gzip, lz4-legacy, lz4, xz, lzma or none");
  auto out = std::make_shared<Spool>(label, spoolFolder);
  auto z = compressor(folder.string(), wanted, cpio::archiveSize(built), *out);
  cpio::writeArchive(built, *z);
  // The compressed stream is complete only after this, so the spool's size must not be read
  // earlier.
  z->finish();
  say(label + ": rebuilt from " + files.folder + "/ (" + std::to_string(namedEntries(built.entries)) +
      " entries, " + std::to_string(built.added) + " added, " + std::to_string(built.removed) +
      " removed), " + compressionName(wanted) + ", " + std::to_string(out->size()) + " bytes");
  return PartBytes(std::shared_ptr<const ByteSource>(std::move(out)));
}

}  // namespace brelvane::bootimg
