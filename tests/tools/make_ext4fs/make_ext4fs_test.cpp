// make_ext4fs.exe against the peers: every image it makes passes e2fsck -fn, debugfs and
// our extractor read back the packed tree, Debian's simg2img expands its sparse output to
// its raw output, and metadata travels through unpack and repack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ext4_peers.h"
#include "formats/fsmeta/metafile.h"
#include "support.h"

using namespace testsupport;
using namespace ext4peers;
namespace fsmeta = brelvane::fsmeta;

namespace {

// ARGS is taken by value so that the program's path can go in front without touching the caller's
// list.
RunResult pack(std::vector<std::string> args) {
  args.insert(args.begin(), binTool("make_ext4fs.exe").string());
  return run(args);
}

// Only the output comes back, not the exit code: a command that fails shows up as text a test
// looks for and misses.
std::string debugfs(const fs::path& img, const std::string& cmd) {
  return run({peerPath("debugfs"), "-R", cmd, img.string()}).out;
}

// The tree every case packs: what system images hold, plus a 40 MiB file whose extents
// need an index block with 1 KiB blocks, and a folder of many blocks.
void makeTree(const fs::path& t) {
  fs::create_directories(t / "app" / "Settings");
  fs::create_directories(t / "bin");
  fs::create_directories(t / "lib");
  fs::create_directories(t / "empty");
  fs::create_directories(t / "big dir");
  fs::create_directories(t / "names" / "été ü");
  writeFile(t / "app" / "Settings" / "Settings.apk", seededBytes("apk", 300000));
  writeFile(t / "bin" / "sh", seededBytes("sh", 5000));
  writeFile(t / "lib" / "libc.so", seededBytes("libc", 70000));
  // Sizes on both sides of a 4 KiB block edge: 4095 and 4096 bytes fit one such block, 4097 needs
  // a second for its last byte.
  for (size_t n : {0, 1, 4095, 4096, 4097})
    writeFile(t / "bin" / ("f" + std::to_string(n)), seededBytes("f" + std::to_string(n), n));
  std::string chunk = seededBytes("big", 1 << 20);
  {
    std::ofstream f(t / "lib" / "big.bin", std::ios::binary);
    for (int i = 0; i < 40; ++i) {
      // Each MiB starts with its own number, 0 to 39, so a piece read back from the wrong place
      // makes the comparison fail although the rest of every piece is alike.
      chunk[0] = char(i);
      f << chunk;
    }
  }
  writeFile(t / "names" / "été ü" / "a b.txt", "blank\n");
  // The names are 26 to 28 bytes long, so an ext4 entry takes 36 bytes (8 of header, the name
  // rounded up to 4). 600 entries make 21,600 bytes, which is six blocks of 4 KiB or 22 of 1 KiB.
  for (int i = 0; i < 600; ++i)
    writeFile(t / "big dir" / ("entry_with_a_longer_name_" + std::to_string(i)), std::to_string(i));
  // One target of each kind ext4 stores: these 21 bytes fit in the inode itself, while the 207
  // bytes of the next link are past its limit of 59 and need a data block. The long target does
  // not exist, so links must be read, not followed.
  fs::create_symlink("Settings/Settings.apk", t / "app" / "short");
  fs::create_symlink(std::string(200, 'L') + "/target", t / "app" / "long");
  fs::create_hard_link(t / "bin" / "f4097", t / "bin" / "hardlink");
}

// Compares a tree on disk with one read back (types, contents, link targets).
void expectSameTree(const fs::path& want, const fs::path& got) {
  // The walk goes over WANT only. Entries that exist in GOT alone, such as the lost+found of an
  // ext4 image or the metadata file, are not reported.
  size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(want); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = it->path().lexically_relative(want);
    if (rel == fsmeta::kFileName) continue;
    fs::path other = got / rel;
    auto st = it->symlink_status();
    auto ot = fs::symlink_status(other);
    // symlink_status looks at the link itself, so dangling links compare too. A missing entry has
    // the type not_found and fails here; the assertion ends this function, but the calling test
    // goes on.
    ASSERT_EQ(st.type(), ot.type()) << rel;
    if (fs::is_symlink(st)) {
      EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(other)) << rel;
    } else if (fs::is_regular_file(st)) {
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both files, one of which has
      // 40 MiB.
      EXPECT_TRUE(readFile(it->path()) == readFile(other)) << rel;
    }
    ++seen;
  }
  // Guards against a walk that found nothing and so compared nothing: "big dir" alone gives 600
  // files.
  EXPECT_GT(seen, 600u);
}

// The source tree is built once for the whole suite, because it is large, and all tests share it:
// they may pack it but must not change it. Whatever a test writes goes into tmp_, which is
// constructed anew for each test.
class MakeExt4fs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makeTree(tree());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path tree() { return dir_->path() / "tree"; }
  TempDir tmp_;
  static TempDir* dir_;
};
TempDir* MakeExt4fs::dir_ = nullptr;

TEST_F(MakeExt4fs, OptionSetsPassFsckAndReadBack) {
  fs::path ctx = binTool("file_contexts_AOSP");
  fs::path cfg = tmp_ / "fs_config";
  // The path carries the "system" prefix that -a gives, not the path inside the image. Mode 0750
  // is chosen to differ from the 0755 that the file gets without this line, so the checks at the
  // end can tell the two apart.
  writeFile(cfg, "system/bin/sh 0 2000 0750 capabilities=0x1000\n");
  struct Case {
    std::vector<std::string> opts;
    // sparse sends the output through simg2img before it is checked; readBack also extracts and
    // compares the whole tree, which only three of the cases do.
    bool sparse, readBack;
  } cases[] = {
      {{"-l", "96M"}, false, true},
      {{"-l", "96M", "-b", "1024"}, false, true},
      {{"-l", "100663296", "-b", "2048", "-J"}, false, false},
      {{"-s", "-l", "96M"}, true, true},
      {{"-l", "96M", "-T", "0", "-L", "vol"}, false, false},
      {{"-T", "0", "-S", ctx.string(), "-l", "100663296", "-a", "system"}, false, false},
      // Label and capability together overflow the inode: one goes to an xattr block.
      {{"-l", "96M", "-C", cfg.string(), "-S", ctx.string(), "-a", "/system/"}, false, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (auto& o : c.opts) name += o + " ";
    SCOPED_TRACE(name);
    fs::path img = tmp_ / "out.img";
    std::vector<std::string> args = c.opts;
    args.push_back(img.string());
    args.push_back(tree().string());
    RunResult r = pack(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Inodes used:"), std::string::npos) << r.out;
    // The checks below need a plain image: RAW is the output itself, or its expansion when the
    // case asked for a sparse one.
    fs::path raw = img;
    if (c.sparse) {
      raw = tmp_ / "expanded.img";
      ASSERT_EQ(run({peerPath("simg2img"), img.string(), raw.string()}).exitCode, 0);
      EXPECT_LT(fs::file_size(img), fs::file_size(raw));
    }
    // One number serves every case, since 96M and 100663296 are the same size (96 * 1048576).
    EXPECT_EQ(fs::file_size(raw), 96u << 20);
    EXPECT_EQ(fsck(raw), "");
    if (!c.readBack) continue;
    fs::path out = tmp_ / "rdump";
    fs::create_directories(out);
    // The exit code is not looked at; a file that debugfs failed to write is found by the
    // comparison that follows.
    run({peerPath("debugfs"), "-R", "rdump / " + out.string(), raw.string()});
    expectSameTree(tree(), out);
    // The next case extracts into the same folder, where a file left over from this one could hide
    // a missing file.
    fs::remove_all(out);
  }
  // What the options put into the last two images.
  fs::path img = tmp_ / "labels.img";
  ASSERT_EQ(pack({"-T", "0", "-S", ctx.string(), "-L", "vol", "-l", "96M", "-a", "system", img.string(),
                  tree().string()})
                .exitCode,
            0);
  // Three paths with three different labels show that the label is looked up for each path and not
  // set once for the image.
  EXPECT_NE(debugfs(img, "ea_get /bin/sh security.selinux").find("u:object_r:shell_exec:s0"),
            std::string::npos);
  EXPECT_NE(debugfs(img, "ea_get /lib/libc.so security.selinux").find("u:object_r:system_lib_file:s0"),
            std::string::npos);
  EXPECT_NE(debugfs(img, "ea_get /app security.selinux").find("u:object_r:system_file:s0"),
            std::string::npos);
  std::string stat = debugfs(img, "stat /bin/sh");
  EXPECT_NE(stat.find("mtime: 0x00000000"), std::string::npos) << stat;
  // No -C was given for this image, so group 2000 and mode 0755 do not come from cfg.
  EXPECT_NE(stat.find("Group:  2000"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Mode:  0755"), std::string::npos) << stat;
  EXPECT_NE(run({peerPath("dumpe2fs"), "-h", img.string()}).out.find("Filesystem volume name:   vol"),
            std::string::npos);

  ASSERT_EQ(pack({"-l", "96M", "-C", cfg.string(), "-S", ctx.string(), "-a", "system", img.string(),
                  tree().string()})
                .exitCode,
            0);
  stat = debugfs(img, "stat /bin/sh");
  EXPECT_NE(stat.find("u:object_r:shell_exec:s0"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Mode:  0750"), std::string::npos) << stat;
  EXPECT_NE(stat.find("security.capability"), std::string::npos) << stat;
}

TEST_F(MakeExt4fs, RoundTripThroughVellicorKeepsTreeAndMetadata) {
  fs::path img = tmp_ / "a.img", ex = tmp_ / "ex", img2 = tmp_ / "b.img", ex2 = tmp_ / "ex2";
  ASSERT_EQ(pack({"-T", "0", "-S", binTool("file_contexts_AOSP").string(), "-l", "96M", "-a", "system",
                  img.string(), tree().string()})
                .exitCode,
            0);
  ASSERT_EQ(run({binTool("Vellicor.exe").string(), img.string(), ex.string()}).exitCode, 0);
  expectSameTree(tree(), ex);
  fsmeta::Metadata m = fsmeta::load(ex.string());
  // Keyed by path with exactly one leading slash, however the metadata writes it: "bin/sh" and
  // "//bin/sh" both become "/bin/sh", and an empty path or one of slashes alone becomes "/".
  std::map<std::string, fsmeta::Entry> byPath;
  for (auto& e : m.entries)
    byPath["/" + e.path.substr(e.path.find_first_not_of('/') == std::string::npos
                                   ? e.path.size()
                                   : e.path.find_first_not_of('/'))] = e;
  // Gives the label with its closing NUL, or an empty string when the entry has none. at() throws
  // for an unknown path, where operator[] would quietly add an empty entry.
  auto label = [&](const std::string& p) {
    for (auto& [k, v] : byPath.at(p).xattrs)
      if (k == "security.selinux") return v;
    return std::string();
  };
  ASSERT_TRUE(byPath.count("/bin/sh"));
  EXPECT_EQ(byPath["/bin/sh"].gid, 2000u);
  EXPECT_EQ(byPath["/bin/sh"].mode, 0755u);
  EXPECT_EQ(byPath["/app/Settings/Settings.apk"].mode, 0644u);
  EXPECT_EQ(byPath["/bin/sh"].mtime, 0);
  EXPECT_EQ(label("/bin/sh"), std::string("u:object_r:shell_exec:s0") + '\0');
  // At least one of the two names must be recorded as a link to another entry; which of them is
  // left open.
  EXPECT_EQ(byPath["/bin/hardlink"].hardLinkOf.empty() && byPath["/bin/f4097"].hardLinkOf.empty(), false);

  // Repacked from the extracted folder alone (no -S, no -T): the same metadata again.
  ASSERT_EQ(pack({"-l", "96M", img2.string(), ex.string()}).exitCode, 0);
  EXPECT_EQ(fsck(img2), "");
  ASSERT_EQ(run({binTool("Vellicor.exe").string(), img2.string(), ex2.string()}).exitCode, 0);
  expectSameTree(tree(), ex2);
  fsmeta::Metadata m2 = fsmeta::load(ex2.string());
  // Only the entries are copied and the rest stays at its defaults, so image-wide values cannot
  // make the texts differ. Those that must survive the repack, the UUID and the incompatible
  // features, are compared one by one below.
  std::string a = fsmeta::serialize(fsmeta::Metadata{{}, m.entries});
  std::string b = fsmeta::serialize(fsmeta::Metadata{{}, m2.entries});
  EXPECT_TRUE(a == b) << "metadata differs after a repack";
  EXPECT_EQ(m2.image.uuid, m.image.uuid);
  EXPECT_EQ(m2.image.featureIncompat, m.image.featureIncompat);
}

// An image made by mke2fs -d (metadata_csum, 64bit, flex_bg), unpacked and repacked,
// shows the same entries to debugfs; entries a folder cannot hold come from the metadata.
TEST_F(MakeExt4fs, RepackOfMke2fsImageMatchesOriginal) {
  fs::path src = tmp_ / "src";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "etc");
  writeFile(src / "bin" / "tool", seededBytes("tool", 12345));
  writeFile(src / "etc" / "conf", "x=1\n");
  fs::create_symlink("../bin/tool", src / "etc" / "link");
  fs::create_hard_link(src / "bin" / "tool", src / "bin" / "tool2");
  mkfifo((src / "bin" / "fifo").c_str(), 0640);
  // Giving a file to another owner and making device nodes takes root. Without it the test runs
  // on, with no /bin/null.
  bool root = geteuid() == 0;
  if (root) {
    chown((src / "bin" / "tool").c_str(), 1000, 2000);
    mknod((src / "bin" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
  }
  // Has to come after chown, which clears the set-user-ID bit on Linux. tool2 is the same inode
  // and so gets the owner and mode as well.
  chmod((src / "bin" / "tool").c_str(), 04750);
  // mke2fs defaults first, then two sets that turn features off with ^ or add one, so the packer
  // has to follow the source's features and not a fixed list.
  for (std::string features : {"", "^metadata_csum,^64bit", "^has_journal,^flex_bg,uninit_bg"}) {
    SCOPED_TRACE(features);
    fs::path orig = tmp_ / "orig.img", ex = tmp_ / "ex", repacked = tmp_ / "new.img";
    std::vector<std::string> argv{peerPath("mke2fs"), "-F", "-q", "-t", "ext4", "-b", "4096", "-I", "256"};
    if (!features.empty()) argv.insert(argv.end(), {"-O", features});
    argv.insert(argv.end(), {"-d", src.string(), orig.string(), "64M"});
    ASSERT_EQ(run(argv).exitCode, 0);
    ASSERT_EQ(run({binTool("Vellicor.exe").string(), orig.string(), ex.string()}).exitCode, 0);
    // Special files and symlinks may be missing from a folder on another desktop.
    fs::remove(ex / "bin" / "fifo");
    // Without root there is no such file; fs::remove then just returns false.
    fs::remove(ex / "bin" / "null");
    fs::remove(ex / "etc" / "link");
    RunResult r = pack({"-l", "64M", repacked.string(), ex.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(fsck(repacked), "");
    // The feature line without resize_inode, the one feature allowed to differ. The 13 erased
    // characters are the name and the space before it.
    auto features = [&](const fs::path& img) {
      std::string h = run({peerPath("dumpe2fs"), "-h", img.string()}).out;
      size_t p = h.find("Filesystem features:");
      std::string f = h.substr(p, h.find('\n', p) - p);
      size_t ri = f.find(" resize_inode");
      if (ri != std::string::npos) f.erase(ri, 13);
      return f;
    };
    EXPECT_EQ(features(repacked), features(orig));
    for (std::string p : {"/", "/bin", "/bin/tool", "/bin/tool2", "/bin/fifo", "/etc/conf", "/etc/link",
                          "/lost+found", root ? "/bin/null" : "/etc"}) {
      // Keeps the lines of debugfs's stat that a repack must preserve: type and mode, owner and
      // size, link count, every time stamp, device numbers and short link targets. Block numbers
      // are left out, as the packer may place data elsewhere. A line that matches two words is
      // added twice, which does no harm because both images are filtered alike.
      auto filtered = [&](const fs::path& img) {
        std::string out, line;
        std::istringstream in(debugfs(img, "stat " + p));
        while (std::getline(in, line))
          for (const char* keep : {"Type:", "User:", "Links:", "time:", "Device major", "Fast link"})
            if (line.find(keep) != std::string::npos) out += line + "\n";
        // Inode numbers and generations may differ.
        size_t i = out.find("Inode:");
        // The inode number stands on the same line as the type and mode, so only the part before
        // "Type:" is cut.
        if (i != std::string::npos) out.erase(i, out.find("Type:") - i);
        return out;
      };
      EXPECT_EQ(filtered(repacked), filtered(orig)) << p;
    }
    EXPECT_EQ(debugfs(repacked, "cat /bin/tool"), debugfs(orig, "cat /bin/tool"));
    // The next feature set is unpacked into the same path and must not find files of this one.
    fs::remove_all(ex);
  }
}

TEST_F(MakeExt4fs, SparseOutputExpandsToRawOutput) {
  // A folder with metadata fixes the UUID and hash seed; -T 0 fixes the times.
  fs::path img = tmp_ / "a.img", ex = tmp_ / "ex";
  // This image serves only to get a folder with metadata out of it; the two images to be compared
  // are both packed from that folder.
  ASSERT_EQ(pack({"-l", "96M", img.string(), tree().string()}).exitCode, 0);
  ASSERT_EQ(run({binTool("Vellicor.exe").string(), img.string(), ex.string()}).exitCode, 0);
  fs::path raw = tmp_ / "raw.img", sparse = tmp_ / "sparse.img", expanded = tmp_ / "expanded.img";
  ASSERT_EQ(pack({"-T", "0", "-l", "96M", raw.string(), ex.string()}).exitCode, 0);
  ASSERT_EQ(pack({"-T", "0", "-s", "-l", "96M", sparse.string(), ex.string()}).exitCode, 0);
  ASSERT_EQ(run({peerPath("simg2img"), sparse.string(), expanded.string()}).exitCode, 0);
  EXPECT_TRUE(readFile(raw) == readFile(expanded));
  // Unused space stays a hole in the raw image.
  struct stat st {};
  ASSERT_EQ(stat(raw.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. The limit of 80 MiB lies between the tree's contents, a
  // little over 40 MiB, and the full 96 MiB that an image without holes would take.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 80ull << 20);
}

// 5 GiB is more than 32 bits can count in bytes, so a size cut to 32 bits anywhere on the way
// would show as an image of 1 GiB.
TEST_F(MakeExt4fs, MostlyEmptyFiveGigabyteImage) {
  fs::path small = tmp_ / "small";
  fs::create_directories(small / "app");
  writeFile(small / "app" / "x", "x");
  fs::path raw = tmp_ / "raw.img", sparse = tmp_ / "sparse.img";
  ASSERT_EQ(pack({"-l", "5G", raw.string(), small.string()}).exitCode, 0);
  EXPECT_EQ(fs::file_size(raw), 5ull << 30);
  struct stat st {};
  ASSERT_EQ(stat(raw.c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 256ull << 20);
  EXPECT_EQ(fsck(raw), "");
  ASSERT_EQ(pack({"-s", "-l", "5G", sparse.string(), small.string()}).exitCode, 0);
  EXPECT_LT(fs::file_size(sparse), 8ull << 20);
  std::string head = readFile(sparse).substr(0, 28);
  // In the header of an Android sparse image the block size is at byte 12 and the number of blocks
  // in the expanded image at byte 16, both little-endian. With 4096-byte blocks, 5 GiB is
  // 1,310,720 blocks; the product is taken in 64 bits because it would wrap in 32.
  uint32_t blockSize = 0, blocks = 0;
  std::memcpy(&blockSize, head.data() + 12, 4);
  std::memcpy(&blocks, head.data() + 16, 4);
  EXPECT_EQ(uint64_t(blockSize) * blocks, 5ull << 30);
}

TEST_F(MakeExt4fs, TooSmallIsRefusedWithTheNeededSize) {
  fs::path img = tmp_ / "out.img";
  // A refused run must also remove what was at the output path, or the old image could be taken
  // for the new one.
  writeFile(img, "stale image of an earlier run");
  RunResult r = pack({"-s", "-l", "20M", img.string(), tree().string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(img));
  size_t at = r.err.find("needs at least ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.out.find("needs at least"), std::string::npos) << "the log shows why";
  // 15 is the length of "needs at least "; stoull reads the digits that follow and stops at the
  // first other character.
  uint64_t needed = std::stoull(r.err.substr(at + 15));
  // The size in the message has to be usable as it stands: packing with exactly that many bytes
  // works, and with 1 MiB less is refused, so the figure is neither too low nor more than 1 MiB
  // too high.
  ASSERT_EQ(pack({"-l", std::to_string(needed), img.string(), tree().string()}).exitCode, 0);
  EXPECT_EQ(fsck(img), "");
  EXPECT_EQ(pack({"-l", std::to_string(needed - (1 << 20)), img.string(), tree().string()}).exitCode, 1);
}

// Exit code 2 stands for a command line that makes no sense, 1 for a sound one whose inputs cannot
// be used, and 0 for --help.
TEST_F(MakeExt4fs, BadUsageAndBadInputs) {
  fs::path img = tmp_ / "out.img";
  EXPECT_EQ(pack({"--help"}).exitCode, 0);
  EXPECT_EQ(pack({}).exitCode, 2);
  EXPECT_EQ(pack({img.string(), tree().string()}).exitCode, 2);  // no -l
  EXPECT_EQ(pack({"-l", "-2147483648", img.string(), tree().string()}).exitCode, 2);
  const RunResult badSize = pack({"-l", "5X", img.string(), tree().string()});
  EXPECT_EQ(badSize.exitCode, 2);
  // rfind with position 0 tests whether the text starts with this: the reason comes first and the
  // usage after it.
  EXPECT_EQ(badSize.err.rfind("make_ext4fs.exe: -l: bad size \"5X\"\nusage: make_ext4fs.exe", 0), 0u)
      << badSize.err;
  // 5M is far too small for this tree, yet the code must be 2 and not 1: the unknown option is
  // refused before sizes are weighed.
  EXPECT_EQ(pack({"-q", "-l", "5M", img.string(), tree().string()}).exitCode, 2);
  fs::path bin = tmp_ / "file_contexts.bin";
  // The length 8 is needed because the bytes contain zeros, at which a plain C string would end.
  writeFile(bin, std::string("\x8a\xff\x7c\xf9\x02\x00\x00\x00", 8) + "rest");
  RunResult r = pack({"-S", bin.string(), "-l", "96M", img.string(), tree().string()});
  EXPECT_EQ(r.exitCode, 1);
  // The whole of stderr is compared, so an input error gives this one line and no usage text.
  EXPECT_EQ(r.err, "make_ext4fs.exe: " + bin.string() +
                       ": is a compiled file_contexts.bin; give the text file_contexts instead\n");
  r = pack({"-l", "96M", img.string(), (tmp_ / "missing").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "make_ext4fs.exe: " + (tmp_ / "missing").string() +
                       ": cannot open the folder: No such file or directory\n");
  // Holds for all the runs above, as none of them may leave an image behind.
  EXPECT_FALSE(fs::exists(img));
}

}  // namespace
