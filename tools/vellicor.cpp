// Vellicor.exe: extracts an ext2/3/4 or EROFS image (raw or Android sparse) into a folder,
// with a metadata file that keeps what a desktop folder cannot hold.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/erofs/reader.h"
#include "formats/erofs/view.h"
#include "formats/ext4/layout_features.h"
#include "formats/ext4/read_extract.h"
#include "formats/ext4/read_fs.h"
#include "formats/fsmeta/metafile.h"
#include "formats/io/error.h"
#include "formats/io/folder_lock.h"
#include "formats/sparse/sparse_source.h"
#include "tools/cli.h"

using namespace brelvane;

namespace {

const char* const kTool = "Vellicor.exe";
constexpr int kMaxWarnings = 20;

std::string usage() {
  char text[2048];
  std::snprintf(text, sizeof text,
                "Usage: %s IMAGE OUTDIR [-i]\n"
                "Extracts the files of an ext2/ext3/ext4 or EROFS image (raw or Android sparse) into\n"
                "OUTDIR.\n"
                "\n"
                "  -i      also print each entry's inode number, mode, owner, size, link count and\n"
                "          number of extended attributes\n"
                "  --help  show this text\n"
                "\n"
                "Prints a summary of the image, one line per entry (type, path) and a final count.\n"
                "Owners, modes, times, flags, link targets, device numbers and extended attributes\n"
                "(SELinux labels, capabilities) of every entry, and the image's own parameters, are\n"
                "written to OUTDIR/%s, which the packer reads back. Modes and times are applied to\n"
                "the extracted files; owners and device nodes only when run as root. Without root,\n"
                "entries stay readable and writable by the user (the metadata file keeps the true\n"
                "mode). Hard links are extracted as hard links, symlinks as symlinks, holes as holes;\n"
                "the journal is not extracted. EROFS files compressed with LZ4 are decompressed. Names that "
                "could leave OUTDIR ('/', '.', '..', NUL,\n"
                "empty) are refused and nothing is written outside OUTDIR.\n"
                "An image that was not cleanly unmounted is read with its journal's committed\n"
                "transactions applied in memory, as a mount would; the image itself is not changed.\n"
                "Exit status: 0 when every entry was extracted, 1 when something failed, 2 for\n"
                "wrong usage.\n",
                kTool, fsmeta::kFileName);
  return text;
}

std::string uuidText(const uint8_t* u) {
  char b[40];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return b;
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool details = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (a == "-i")
      details = true;
    else if (a.size() > 1 && a[0] == '-')
      return usageError(kTool, "unknown option " + a, usage());
    else
      args.push_back(a);
  }
  if (args.size() != 2 || args[0].empty() || args[1].empty()) return usageError(kTool, "", usage());
  raiseOpenFileLimit();
  const std::string& image = args[0];
  const std::string& outDir = args[1];

  int warnings = 0;
  bool quiet = false;  // while the tree is read a first time, to count its data
  auto warn = [&](const std::string& w) {
    if (quiet) return;
    if (++warnings <= kMaxWarnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
  };
  try {
    checkOutputFolder({image}, outDir);
    std::unique_ptr<ByteSource> src = openImage(image);
    std::unique_ptr<ext4::Reader> ext;
    std::unique_ptr<erofs::Reader> ero;
    std::unique_ptr<fstree::View> view;
    if (erofs::isErofs(*src)) {
      ero = std::make_unique<erofs::Reader>(std::move(src), warn);
      const erofs::Super& sb = ero->sb();
      view = std::make_unique<erofs::View>(*ero, warn);
      out("Image: " + image);
      out("Volume label: " + fstree::printable(sb.volumeName) + "   UUID: " + uuidText(sb.uuid.data()));
      out("File system: EROFS   Block size: " + std::to_string(sb.blockSize) + "   Blocks: " +
          std::to_string(sb.blocks) + " (" + std::to_string(sb.blocks << sb.blkszbits) + " bytes)");
      out("Inodes: " + std::to_string(sb.inodes));
      out("Features: " + erofs::featureNames(sb.compat, sb.incompat));
    } else {
      ext = std::make_unique<ext4::Reader>(std::move(src), warn);
      const ext4::Superblock& sb = ext->sb();
      const ext4::Geometry& g = ext->geo();
      view = std::make_unique<ext4::View>(*ext);
      out("Image: " + image);
      std::string label(sb.s_volume_name, strnlen(sb.s_volume_name, sizeof sb.s_volume_name));
      out("Volume label: " + ext4::printable(label) + "   UUID: " + uuidText(sb.s_uuid));
      out("Block size: " + std::to_string(g.blockSize) + "   Blocks: " + std::to_string(g.blockCount) + " (" +
          std::to_string(g.blockCount << g.logBlockSize) +
          " bytes)   Groups: " + std::to_string(g.groupCount));
      out("Inodes: " + std::to_string(g.inodeCount) + " of " + std::to_string(g.inodeSize) +
          " bytes   Free inodes: " + std::to_string(sb.s_free_inodes_count.get()));
      out("Features: " + ext4::featureNames(g.compat, g.incompat, g.roCompat));
    }
    out("Extracting into " + outDir);
    std::fflush(stdout);

    fstree::ExtractOptions opts;
    opts.inodeDetails = details;
    opts.bytesNeeded = [&](bool exact) {
      quiet = true;
      fstree::Written n = ero ? fstree::bytesWritten(erofs::View(*ero, warn), exact)
                              : fstree::bytesWritten(ext4::View(*ext), exact);
      quiet = false;
      return n.data + n.metadata;
    };
    opts.line = out;
    opts.error = [&](const std::string& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", kTool, e.c_str());
    };
    fstree::ExtractStats st = fstree::extractAll(*view, outDir, opts);
    if (warnings > kMaxWarnings)
      std::fprintf(stderr, "%s: warning: %d further warnings not shown\n", kTool, warnings - kMaxWarnings);
    uint64_t total = st.files + st.dirs + st.symlinks + st.hardLinks + st.specials;
    std::string tail = "Extracted " + std::to_string(total) + " entries: " + std::to_string(st.files) +
                       " files, " + std::to_string(st.dirs) + " folders, " + std::to_string(st.symlinks) +
                       " symlinks, " + std::to_string(st.hardLinks) + " hard links, " +
                       std::to_string(st.specials) + " special files";
    if (st.specialsNotCreated) tail += " (" + std::to_string(st.specialsNotCreated) + " recorded only)";
    tail += ", " + std::to_string(st.bytes) + " bytes of file data";
    out(tail);
    if (st.errors) {
      out(std::to_string(st.errors) + " errors: some entries were not extracted");
      std::fflush(stdout);
      return 1;
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return failure(kTool, e, image);
  }
}
