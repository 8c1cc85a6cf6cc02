// make_erofs: packs a folder into an EROFS image, raw or Android sparse.
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "formats/erofs/reader.h"
#include "formats/erofs/write_fs.h"
#include "formats/fsmeta/source_tree.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "formats/io/space.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"
#include "tools/cli.h"
#include "tools/pack_source.h"

using namespace brelvane;

namespace {

const char* const kTool = "make_erofs.exe";

const char* const kUsage =
    "usage: make_erofs.exe [options] OUTPUT.img FOLDER\n"
    "Packs FOLDER into a new EROFS (read-only) file system image.\n"
    "  -z ALG        compression: lz4, lz4hc[,LEVEL] (LEVEL 1..12, default 9) or none\n"
    "                (default: lz4hc)\n"
    "  -P SIZE       largest physical cluster of compressed data: 4K, 8K ... 1M\n"
    "                (default 4K; bigger clusters compress better, read a little slower)\n"
    "  -E ztailpacking | -E noztailpacking\n"
    "                keep each compressed file's last piece in its inode, or in blocks\n"
    "                (default: as the source image did, else in blocks)\n"
    "  -l SIZE       the image must fit in SIZE bytes (or a number with K, M or G);\n"
    "                refused, leaving no output, when it does not\n"
    "  -s            write an Android sparse image instead of a raw one\n"
    "  -a MOUNT      mount point, e.g. system: default owners and modes and the paths\n"
    "                that -S labels are looked up by (/MOUNT/...)\n"
    "  -S FILE       label every entry by this text file_contexts\n"
    "  -C FILE       fs_config file: lines \"path uid gid mode [capabilities=0x...]\"\n"
    "  -T SECONDS    use this time stamp for every inode\n"
    "  -L LABEL      volume label (at most 16 bytes)\n"
    "  --help        show this help\n"
    "The folder's metadata file (.brelvane-fsmeta, written by Vellicor.exe) gives owners,\n"
    "modes, times, labels, capabilities and hard links; entries without a record get\n"
    "Android's default owners and modes for their path.\n";

// Leaves with exit code 2. Being noreturn, it lets the option code below go on as if the checked
// value were good. It is called only while arguments are parsed, before the output is touched.
[[noreturn]] void usage(const std::string& problem) { std::exit(usageError(kTool, problem, kUsage)); }

// "-z" values: lz4, lz4hc, lz4hc,LEVEL, none.
bool parseCodec(const std::string& v, erofs::CompressOptions& c) {
  // The comma expression stores the codec and then returns true.
  if (v == "none") return c.codec = erofs::Codec::None, true;
  if (v == "lz4") return c.codec = erofs::Codec::Lz4, true;
  // A prefix test, since a level may follow; plain "lz4" has already been handled above.
  if (v.compare(0, 5, "lz4hc") != 0) return false;
  c.codec = erofs::Codec::Lz4hc;
  if (v.size() == 5) return true;
  int64_t level;
  // "lz4hc,12" gives level 12. "lz4hc12" fails on the missing comma, "lz4hc," on the empty number
  // and "lz4hc,13" on the range.
  if (v[5] != ',' || !parseInt(v.substr(6), level) || level < 1 || level > 12) return false;
  c.level = int(level);
  return true;
}

const char* codecName(const erofs::CompressOptions& c) {
  return c.codec == erofs::Codec::None ? "none" : c.codec == erofs::Codec::Lz4 ? "lz4" : "lz4hc";
}

}  // namespace

// Works in three stages: options are parsed into optionals and wopt, the folder is scanned and its
// recorded image parameters fill in what no option set, then writeErofs builds the image through
// the callbacks in target.
int main(int argc, char** argv) {
  bool sparse = false;
  std::optional<uint64_t> size;
  // An unset optional means "not given", which is what lets a recorded value take its place later.
  // codec and pcluster keep the option's text for that test and for error messages; their parsed
  // values go straight into wopt.
  std::optional<std::string> mount, contextsFile, fsConfigFile, label, codec, pcluster;
  std::optional<bool> tailPacking;
  std::optional<int64_t> timestamp;
  erofs::WriteOptions wopt;
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one
  // thread.
  wopt.compress.threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value, so the loop does not read it as an option or a name. The next
    // argument is taken whatever it looks like, even with a leading dash.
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
      if (!parseSize(v, s)) usage("-l: bad size \"" + v + "\"");
      size = s;
    } else if (a == "-s") {
      sparse = true;
    } else if (a == "-z") {
      codec = value();
      if (!parseCodec(*codec, wopt.compress)) usage("-z: unknown compression \"" + *codec + "\"");
    } else if (a == "-P") {
      pcluster = value();
      uint64_t s;
      // Accepts multiples of 4096 up to 1 MiB: 64K is 65536 bytes, or 16 blocks, and 1M is 256. 6K
      // is refused because 6144 leaves a remainder of 2048. parseSize has already refused zero.
      if (!parseSize(*pcluster, s) || s % 4096 || s > (1u << 20))
        usage("-P: bad cluster size \"" + *pcluster + "\"");
      wopt.compress.pclusterBlocks = uint32_t(s / 4096);
    } else if (a == "-E") {
      std::string v = value();
      if (v != "ztailpacking" && v != "noztailpacking") usage("-E: unknown feature \"" + v + "\"");
      tailPacking = v == "ztailpacking";
    } else if (a == "-a") {
      mount = value();
    } else if (a == "-S") {
      contextsFile = value();
    } else if (a == "-C") {
      fsConfigFile = value();
    } else if (a == "-L") {
      label = value();
      // size() counts bytes, not characters, so an accented letter in UTF-8 uses up two or more of
      // the 16.
      if (label->size() > 16) usage("-L: the label is longer than 16 bytes");
    } else if (a == "-T") {
      std::string v = value();
      int64_t t;
      // parseInt accepts a sign, so negatives are refused here. The upper bound is the largest
      // unsigned 32-bit value, 4294967295.
      if (!parseInt(v, t) || t < 0 || t > 0xFFFFFFFFll) usage("-T: bad time stamp \"" + v + "\"");
      timestamp = t;
    } else if (a.size() > 1 && a[0] == '-') {
      usage("unknown option " + a);
    } else {
      // A lone "-" also lands here, as the option test above asks for more than one character.
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage("expected OUTPUT.img and FOLDER");
  const std::string& output = positional[0];
  const std::string& folder = positional[1];

  bool inputsChecked = false;  // from then on an earlier image at the output's name is stale
  // Writes the failure to both streams and returns the exit code. The output name is cleared only
  // once the scan has succeeded, so a mistyped folder does not cost the user an earlier image.
  auto failLine = [&](const std::string& msg) {
    std::cout << "Error: " << msg << std::endl;
    std::cerr << kTool << ": " << msg << std::endl;
    if (inputsChecked) removeStaleOutput(output);
    return 1;
  };

  try {
    const PackSourceArgs args{folder, output, mount, contextsFile, fsConfigFile, timestamp};
    PackSource source = scanPackSource(args);
    fsmeta::SourceTree& tree = source.tree;
    // Set only after scanPackSource returned; an exception from the scan leaves this false.
    inputsChecked = true;

    std::cout << "Packing " << folder << " into " << output << " (" << (sparse ? "sparse" : "raw")
              << " EROFS image)" << std::endl;
    // Without options the image goes back as its source was made; else as Android's build does.
    const fsmeta::ErofsParams& src = tree.erofs;
    if (src.present) {
      // Any recorded compression other than "none" becomes lz4hc, plain lz4 included; both produce
      // data in the same LZ4 format.
      if (!codec) wopt.compress.codec = src.compression == "none" ? erofs::Codec::None : erofs::Codec::Lz4hc;
      // A recorded size below one block is ignored and the default stays. Larger ones are capped
      // at 256 blocks, the same 1 MiB limit as -P: 65536 bytes give 16 blocks, while 2 MiB would
      // give 512 and becomes 256.
      if (!pcluster && src.pclusterBytes >= 4096)
        wopt.compress.pclusterBlocks = std::min<uint32_t>(src.pclusterBytes / 4096, 256);
      // The comma keeps both assignments under the one condition, so seconds and nanoseconds are
      // taken over together or not at all.
      if (!timestamp) wopt.buildTime = src.buildTime, wopt.buildNs = src.buildNs;
      wopt.uuid = src.uuid;
      wopt.label = src.volumeLabel;
      std::cout << "Source image: EROFS, " << src.compression << " compression";
      if (src.compression != "none") std::cout << ", clusters of up to " << src.pclusterBytes << " bytes";
      std::cout << std::endl;
      if (src.blockSize != 4096)
        std::cout << "Note: the source image has " << src.blockSize
                  << "-byte blocks; this one has 4096-byte blocks, the only size written" << std::endl;
      // An -E option wins over the record; with neither, the value_or below chooses blocks.
      if (!tailPacking) tailPacking = src.tailPacking;
    } else if (!codec) {
      std::cout << "Note: the folder's metadata records no EROFS image; packing as Android's build does: "
                   "lz4hc, 4096-byte blocks"
                << std::endl;
    }
    wopt.compress.tailPacking = tailPacking.value_or(false);
    // Printed after options and record are merged, so the log shows the settings really used.
    std::cout << "Compression: " << codecName(wopt.compress);
    if (wopt.compress.codec == erofs::Codec::Lz4hc) std::cout << " level " << wopt.compress.level;
    if (wopt.compress.codec != erofs::Codec::None) {
      std::cout << ", clusters of up to " << wopt.compress.pclusterBlocks * 4096 << " bytes";
      if (wopt.compress.tailPacking) std::cout << ", tails inline";
    }
    std::cout << std::endl;
    describePackSource(source, args);

    wopt.maxBytes = size;
    if (timestamp) wopt.buildTime = timestamp;
    // Has to follow the block that copies the source image's label, so that -L wins.
    if (label) wopt.label = *label;
    wopt.spoolFolder = std::filesystem::path(output).parent_path().string();
    // An output such as "system.img" has no parent path, which means the current folder.
    if (wopt.spoolFolder.empty()) wopt.spoolFolder = ".";
    // Room is checked for what is still to be written: all of it, or what follows the
    // compressed data already written (then the folder's free space is what is left).
    bool opened = false;
    // Both callbacks capture locals by reference and share `opened`. They stay valid because
    // writeErofs runs and returns within this block.
    erofs::ImageOutput target;
    target.open = [&](uint32_t bs, uint64_t blocks) {
      opened = true;
      return sparse ? makeSparseImageWriter(output, bs, blocks) : makeRawImageWriter(output, bs, blocks);
    };
    target.requireRoom = [&](uint32_t bs, const std::vector<BlockSpan>& spans) {
      // When the free space cannot be determined, the check is skipped rather than failing the
      // run.
      auto space = freeSpaceFor(output);
      if (!space) return;
      const uint64_t needed =
          sparse ? sparseImageFileBytes(spans, bs) : rawImageDiskBytes(spans, bs, space->allocUnit);
      // Before the output is opened, freeSpaceFor's figure is the one to compare with.
      if (!opened) return requireFreeSpace(output, needed, space->bytes);
      const std::string folder = std::filesystem::path(output).parent_path().string();
      struct statvfs vfs {};
      // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize: 1000
      // blocks of 4096 bytes are 4096000 bytes. The cast makes the product 64 bits wide. If
      // statvfs fails, this check is skipped too.
      if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) == 0)
        requireFreeSpace(output, needed, uint64_t(vfs.f_bavail) * vfs.f_frsize);
    };
    erofs::WriteSummary s = erofs::writeErofs(tree, wopt, target);
    std::cout << "Layout: " << s.blockSize << "-byte blocks, " << s.inodes << " inodes (" << s.compactInodes
              << " compact), " << s.inlineTails << " inline tails, " << s.compressedTails
              << " compressed tails inline, " << s.sharedXattrs << " shared attributes, " << s.compressedFiles
              << " compressed files" << std::endl;
    std::cout << "Features: " << erofs::featureNames(s.compat, s.incompat) << std::endl;
    std::cout << "Image: " << s.blocks << " blocks, " << s.blocks * s.blockSize << " bytes ("
              << mib(s.blocks * s.blockSize) << ")";
    if (size) std::cout << " of " << *size << " allowed";
    std::cout << std::endl;
    std::cout << "Wrote " << output << std::endl;
    return 0;
  } catch (const erofs::TooLargeError& e) {
    return failLine(e.what());
  } catch (const FormatError& e) {
    return failLine(e.what());
  } catch (const std::exception& e) {
    // This handler adds the output's name, while the two above print their message unchanged. It
    // must stay last, or it would take over whatever they catch that derives from std::exception.
    return failLine(output + ": " + e.what());
  }
}
