// make_ext4fs: packs a folder into an ext4 image, raw or Android sparse.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_features.h"
#include "formats/ext4/write_fs.h"
#include "formats/ext4/write_geometry.h"
#include "formats/fsmeta/source_tree.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"
#include "formats/io/space.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"
#include "tools/cli.h"
#include "tools/pack_source.h"

using namespace brelvane;

namespace {

const char* const kTool = "make_ext4fs.exe";

const char* const kUsage =
    "usage: make_ext4fs.exe [options] OUTPUT.img FOLDER\n"
    "Packs FOLDER into a new ext4 file system image.\n"
    "  -l SIZE       size of the file system: bytes, or a number with K, M or G (required)\n"
    "  -s            write an Android sparse image instead of a raw one\n"
    "  -a MOUNT      mount point, e.g. system: default owners and modes and the paths\n"
    "                that -S labels are looked up by (/MOUNT/...)\n"
    "  -S FILE       label every entry by this text file_contexts\n"
    "  -C FILE       fs_config file: lines \"path uid gid mode [capabilities=0x...]\"\n"
    "  -T SECONDS    use this time stamp for every inode\n"
    "  -L LABEL      volume label (at most 16 bytes)\n"
    "  -J            no journal\n"
    "  -b SIZE       block size: 1024, 2048, 4096 ... 65536 (default: the source image's,\n"
    "                else as mke2fs would choose for the size)\n"
    "  --share-blocks  store identical data blocks once and mark the image shared_blocks\n"
    "                (read-only; done anyway when the source image had shared blocks)\n"
    "  --help        show this help\n"
    "The folder's metadata file (.brelvane-fsmeta, written by Vellicor.exe) gives owners,\n"
    "modes, times, labels, capabilities and the source image's parameters; entries without\n"
    "a record get Android's default owners and modes for their path.\n";

// Ends the process with exit code 2. The noreturn mark tells the compiler that code after a failed
// check is not reached, so s, t and b are used below only after they were parsed.
[[noreturn]] void usage(const std::string& problem) { std::exit(usageError(kTool, problem, kUsage)); }

}  // namespace

// Parses the options, scans the folder, then hands writeExt4 the tree, the options, a factory for
// the output and a progress callback. The summary it returns supplies the closing log lines.
int main(int argc, char** argv) {
  std::optional<uint64_t> size;
  bool sparse = false, journal = true, share = false;
  std::optional<std::string> mount, contextsFile, fsConfigFile, label;
  std::optional<int64_t> timestamp;
  // Zero stands for "no -b given" and is passed on to the writer as it is.
  uint32_t blockSize = 0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing the loop's own i; a missing one ends the run
    // with the usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "-l") {
      std::string v = value();
      uint64_t s;
      // "512M" gives 536870912. Zero, an unknown suffix and a number too large for 64 bits are all
      // refused by parseSize.
      if (!parseSize(v, s)) usage("-l: bad size \"" + v + "\"");
      size = s;
    } else if (a == "-s") {
      sparse = true;
    } else if (a == "--share-blocks") {
      share = true;
    } else if (a == "-J") {
      journal = false;
    } else if (a == "-a") {
      mount = value();
    } else if (a == "-S") {
      contextsFile = value();
    } else if (a == "-C") {
      fsConfigFile = value();
    } else if (a == "-L") {
      label = value();
      if (label->size() > 16) usage("-L: the label is longer than 16 bytes");
    } else if (a == "-T") {
      std::string v = value();
      int64_t t;
      if (!parseInt(v, t) || t < 0 || t > 0x3FFFFFFFFll) usage("-T: bad time stamp \"" + v + "\"");
      timestamp = t;
    } else if (a == "-b") {
      std::string v = value();
      int64_t b;
      if (!parseInt(v, b) || b < 0) usage("-b: bad block size \"" + v + "\"");
      // blockSizeProblem answers with a reason, or with an empty string when the size will do. The
      // cast to unsigned comes after the test for a negative number, which would otherwise turn
      // into a huge size.
      if (std::string why = ext4::blockSizeProblem(uint64_t(b)); !why.empty()) usage("-b: " + why);
      blockSize = uint32_t(b);
    } else if (a.size() > 1 && a[0] == '-') {
      usage("unknown option " + a);
    } else {
      // Names may stand before, between or after the options; only their order among themselves
      // counts, output first.
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage("expected OUTPUT.img and FOLDER");
  // Checked after the loop, so -l may come anywhere on the command line.
  if (!size) usage("-l SIZE is required");
  // References into positional, which must not grow or change from here on.
  const std::string& output = positional[0];
  const std::string& folder = positional[1];

  bool inputsChecked = false;  // from then on an earlier image at the output's name is stale
  auto failLine = [&](const std::string& msg) {
    // The log the window shows is standard output; the failure goes to both.
    std::cout << "Error: " << msg << std::endl;
    std::cerr << kTool << ": " << msg << std::endl;
    // Before the scan has succeeded, a failure leaves whatever already exists under the output's
    // name alone.
    if (inputsChecked) removeStaleOutput(output);
    return 1;
  };

  try {
    const PackSourceArgs args{folder, output, mount, contextsFile, fsConfigFile, timestamp};
    PackSource source = scanPackSource(args);
    fsmeta::SourceTree& tree = source.tree;
    // From here on each failure that reaches a handler below also calls removeStaleOutput,
    // including one found before writing starts, such as too little room.
    inputsChecked = true;

    std::cout << "Packing " << folder << " into " << output << " (" << (sparse ? "sparse" : "raw")
              << " image), file system size " << *size << " bytes (" << mib(*size) << ")" << std::endl;
    describePackSource(source, args);

    ext4::WriteOptions wopt;
    wopt.sizeBytes = *size;
    wopt.blockSize = blockSize;
    wopt.journal = journal;
    wopt.shareBlocks = share;
    // Passed on as an optional, so the writer can tell "no -L" from an empty label.
    wopt.label = label;
    // Set when -a is given or when the folder records no source image; otherwise it stays unset. A
    // mount point "system" becomes "/system", an empty one "/".
    if (mount || !tree.image.present)
      wopt.lastMounted = tree.mountPoint.empty() ? "/" : "/" + tree.mountPoint;
    wopt.timestamp = timestamp;

    // Descriptor 2 is stderr. When it is redirected, progress stays empty, so no carriage returns
    // end up in a log file.
    bool tty = isatty(2);
    auto last = std::chrono::steady_clock::now();
    ext4::Progress progress;
    if (tty)
      progress = [&](uint64_t done, uint64_t total) {
        auto now = std::chrono::steady_clock::now();
        // Redraws at most once per 200 ms, but the last call, with done equal to total, always
        // gets through so that the line can reach 100.
        if (now - last < std::chrono::milliseconds(200) && done < total) return;
        last = now;
        // The carriage return rewrites the same line. 50 of 200 gives 25%; a total of zero shows
        // 100 instead of dividing by zero.
        std::fprintf(stderr, "\rwriting %s: %3u%%", output.c_str(),
                     unsigned(total ? done * 100 / total : 100));
        std::fflush(stderr);
      };
    // writeExt4 calls this with the layout it has worked out. Since the room is checked before a
    // writer is made, a refusal by requireFreeSpace comes before any of the new image is written.
    auto factory = [&](uint32_t bs, uint64_t blocks, const std::vector<BlockSpan>& spans) {
      // Before the output exists: the bytes it will take (holes take none) against the room
      // its folder has, counting the old image it replaces.
      if (auto space = freeSpaceFor(output)) {
        // A sparse file is measured by its own encoding, a raw one by the disk space its spans
        // take in the folder's allocation units.
        uint64_t needed =
            sparse ? sparseImageFileBytes(spans, bs) : rawImageDiskBytes(spans, bs, space->allocUnit);
        requireFreeSpace(output, needed, space->bytes);
      }
      return sparse ? makeSparseImageWriter(output, bs, blocks) : makeRawImageWriter(output, bs, blocks);
    };
    ext4::WriteSummary s = ext4::writeExt4(tree, wopt, factory, progress);
    // Prints 40 blanks between two carriage returns, wiping the progress text so that the summary
    // starts on a clean line.
    if (tty) std::fprintf(stderr, "\r%*s\r", 40, "");

    uint64_t fsBytes = s.blockCount * s.blockSize;
    for (const std::string& note : s.notes) std::cout << "Note: " << note << std::endl;
    std::cout << "Layout: " << s.blockSize << "-byte blocks, " << s.inodeSize << "-byte inodes, " << s.groups
              << " block groups of " << s.blocksPerGroup << " blocks and " << s.inodesPerGroup
              << " inodes, journal "
              << (s.journalBlocks ? std::to_string(s.journalBlocks) + " blocks" : "none") << std::endl;
    std::cout << "Features: " << ext4::featureNames(s.compat, s.incompat, s.roCompat) << std::endl;
    // Reported by the feature bit of the finished image rather than by the --share-blocks option,
    // since sharing can also come from the source image.
    if (s.roCompat & ext4::RO_COMPAT_SHARED_BLOCKS)
      std::cout << "Shared blocks: " << s.sharedBlocks << " file blocks stored once ("
                << mib(s.sharedBlocks * s.blockSize) << " saved; index " << mib(s.shareIndexBytes) << ")"
                << std::endl;
    // The summary holds totals and free counts, so what is used is their difference.
    std::cout << "Inodes used: " << (s.inodeCount - s.freeInodes) << " of " << s.inodeCount
              << "; blocks used: " << (s.blockCount - s.freeBlocks) << " of " << s.blockCount << " ("
              << mib((s.blockCount - s.freeBlocks) * s.blockSize) << " of " << mib(fsBytes) << ")"
              << std::endl;
    // Compares the size built with the size asked for, so the user learns when the image came out
    // different from -l.
    if (fsBytes != *size)
      std::cout << "File system size: " << fsBytes << " bytes (the size rounded down to whole block groups)"
                << std::endl;
    std::cout << "Wrote " << output << std::endl;
    return 0;
  } catch (const ext4::TooSmallError& e) {
    return failLine(e.what());
  } catch (const FormatError& e) {
    return failLine(e.what());
  } catch (const std::exception& e) {
    // Other exceptions, such as a failed allocation, may carry no file name, so the output's name
    // is put in front.
    return failLine(output + ": " + e.what());
  }
}
