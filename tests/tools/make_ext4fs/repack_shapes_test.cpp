// Images of many shapes made by mke2fs -d, unpacked by Vellicor.exe and packed back by
// make_ext4fs.exe at the source's own size: e2fsck -fn passes and debugfs sees the same
// entries, metadata and contents as in the source.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "ext4_peers.h"
#include "support.h"

using namespace testsupport;
using namespace ext4peers;

namespace {

// Gives the file its full length first and then writes only the given pieces, so the ranges
// between them stay holes where the host filesystem supports holes. Each piece must end within
// size, or the write makes the file longer: in the holes case a ten-byte tail at 64 MiB minus 10
// ends exactly at the end.
void sparseFile(const fs::path& p, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& data) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
  // Opened for reading as well as writing because out alone would truncate the file and lose the
  // length just set.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  for (auto& [off, bytes] : data) {
    f.seekp(std::streamoff(off));
    f << bytes;
  }
}

// Fills an existing folder with one of each kind of entry: odd-sized, empty and nested files,
// short and long links, a second hard link and a setuid mode. 123457 bytes is a multiple of no
// block size, so the last block of tool is partly filled at each size tried.
void commonTree(const fs::path& t) {
  fs::create_directories(t / "bin");
  fs::create_directories(t / "etc" / "deep" / "er");
  writeFile(t / "bin" / "tool", seededBytes("tool", 123457));
  writeFile(t / "bin" / "empty", "");
  writeFile(t / "etc" / "small", "x=1\n");
  writeFile(t / "etc" / "deep" / "er" / "mid", seededBytes("mid", 5000));
  fs::create_symlink("../bin/tool", t / "etc" / "link");
  // An ext4 inode holds a link target in place only below 60 bytes, so these 120 characters need
  // storage outside i_block, unlike the short link above.
  fs::create_symlink(std::string(120, 'l'), t / "etc" / "longlink");
  fs::create_hard_link(t / "bin" / "tool", t / "etc" / "tool2");
  // Set after the contents are written, since a write by an ordinary user can clear the setuid
  // bit. The mode shows under etc/tool2 too, because both names are one inode.
  fs::permissions(t / "bin" / "tool", fs::perms(04750));
  // User attributes where the temporary folder can hold them.
  setxattr((t / "etc" / "small").c_str(), "user.note", "kept", 4, 0);
}

// Makes count / 100 folders of 100 files each, so a count that is not a multiple of 100 is rounded
// down. Sizes run from 20 to 317 bytes (20 + 99 * 3), and the seed d * 100 + i is different for
// each file.
void manySmallFiles(const fs::path& t, int count) {
  for (int d = 0; d < count / 100; ++d) {
    fs::path dir = t / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i)
      writeFile(dir / ("f" + std::to_string(i)),
                seededBytes(std::to_string(d * 100 + i), size_t(20 + i * 3)));
  }
}

// What debugfs shows of every entry (inode numbers, block maps and inline-data details
// aside), and each directory's names.
std::string listing(const fs::path& img, const fs::path& tree) {
  // The commands for all paths go into one script, so a single debugfs process answers them. The
  // paths come from the host tree, not from the image, so two images listed with the same tree are
  // asked the same questions.
  std::ostringstream cmds;
  std::vector<std::string> paths{"/", "/lost+found"};
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                      const std::string& rel) {
    int n = 0;
    std::vector<fs::path> entries;
    for (auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    // Directory iteration has no defined order; sorting fixes which entries come before the cut
    // below.
    std::sort(entries.begin(), entries.end());
    for (auto& p : entries) {
      std::string r = rel + "/" + p.filename().string();
      // Bounds the work per folder. For 65000_links the walk takes 40 folders and 40 files in
      // each, 1642 paths with the two fixed ones, instead of more than 65000.
      if (++n > 40) break;
      paths.push_back(r);
      // symlink_status looks at the link itself, so a link to a folder is not walked as a folder.
      if (fs::is_directory(fs::symlink_status(p))) walk(p, r);
    }
  };
  walk(tree, "");
  for (auto& p : paths) cmds << "stat \"" << p << "\"\nls \"" << p << "\"\n";
  TempDir tmp;
  writeFile(tmp / "cmds", cmds.str());
  std::string out = run({peerPath("debugfs"), "-f", (tmp / "cmds").string(), img.string()}).out;
  std::istringstream in(out);
  std::string line, kept;
  std::vector<std::string> names;  // of the current ls, whose line breaks depend on inode numbers
  // Puts the names gathered from one ls on a single sorted line, then empties the list for the
  // next. An ls without names adds nothing.
  auto flush = [&] {
    std::sort(names.begin(), names.end());
    for (auto& n : names) kept += n + " ";
    if (!names.empty()) kept += "\n";
    names.clear();
  };
  // Remembers the type from the latest Type: line, because the User: line that follows it is
  // treated differently for folders.
  bool dir = false;
  while (std::getline(in, line)) {
    // debugfs echoes each command of the script behind its prompt, so this line ends the previous
    // command's output. The flush has to come first, or the names would land under the wrong
    // command.
    if (line.rfind("debugfs:", 0) == 0) {
      flush();
      kept += line + "\n";
      continue;
    }
    if (line.find("system.data") != std::string::npos) continue;  // where inline data sits
    if (line.find("Type:") != std::string::npos) {
      dir = line.find("directory") != std::string::npos;
      // Cuts out the middle of the line: "Inode: 12   Type: regular    Mode:  0644   Flags:
      // 0x80000" leaves the type and mode, without the inode number and the flags, which depend on
      // how the blocks are mapped.
      size_t t = line.find("Type:"), f = line.find("Flags:");
      kept += line.substr(t, f == std::string::npos ? std::string::npos : f - t) + "\n";
    } else if (line.rfind("User:", 0) == 0) {
      // A folder's size depends on how its entries are packed into blocks, so it is cut; a file's
      // size is kept and must match.
      kept += dir ? line.substr(0, line.find("Size:")) + "\n" : line + "\n";
    } else if (line.rfind("Links:", 0) == 0) {
      // Keeps the link count and drops the block count, which can differ for equal contents mapped
      // in another way.
      kept += line.substr(0, line.find("Blockcount")) + "\n";
    } else if (line.find("time:") != std::string::npos || line.find("Fast link") != std::string::npos ||
               line.find("Device major") != std::string::npos) {
      kept += line + "\n";
    } else if (line.rfind("  ", 0) == 0 && line.find(" = ") != std::string::npos &&
               line.find("system.data") == std::string::npos) {
      // The indented "name = value" lines are the extended attributes.
      kept += line + "\n";
    } else if (line.find('(') != std::string::npos && line.find(')') != std::string::npos &&
               line.find(':') == std::string::npos) {
      // ls: " 12  (12) name   13  (20) other"; names only.
      std::istringstream words(line);
      std::string w;
      while (words >> w)
        if (w[0] != '(' && !std::isdigit(static_cast<unsigned char>(w[0]))) names.push_back(w);
    }
  }
  // No command echo follows the last ls, so its names are still waiting here.
  flush();
  return kept;
}

// Every file's contents and every link's target, as debugfs dumps them (debugfs 1.47
// dumps inline files as their whole 60-byte i_block, so those are read by Vellicor.exe).
std::string contents(const fs::path& img, bool inlineData) {
  TempDir tmp;
  if (inlineData)
    run({binTool("Vellicor.exe").string(), img.string(), tmp.path().string()});
  else
    run({peerPath("debugfs"), "-R", "rdump / " + tmp.path().string(), img.string()});
  // One line per entry, with a hash and a size in place of a file's bytes. std::hash promises
  // equal results only within one run of the program, which is enough because both strings
  // compared are built in the same test.
  std::string all;
  std::vector<fs::path> entries;
  // The metadata file is left out wherever it occurs: it describes the entries and is not one of
  // the image's own files.
  for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() != ".brelvane-fsmeta") entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (auto& p : entries) {
    // Relative paths, since each call extracts into a temporary folder of its own.
    all += p.lexically_relative(tmp.path()).string() + ":";
    // Links are tested first because is_regular_file follows them: etc/link would otherwise be
    // hashed as the tool it points to.
    if (fs::is_symlink(fs::symlink_status(p)))
      all += "-> " + fs::read_symlink(p).string();
    else if (fs::is_regular_file(p))
      all += std::to_string(std::hash<std::string>()(readFile(p))) + "/" + std::to_string(fs::file_size(p));
    all += "\n";
  }
  return all;
}

// A POSIX ACL in its xattr form: version 2, then (tag, perm, id) entries.
std::string aclValue(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
  // All numbers are little-endian. Each entry adds eight bytes, the tag in the low half of the
  // first word, the permissions in the high half, and then the id: {2, 5, 1000} becomes 02 00 05
  // 00 e8 03 00 00.
  std::string v{2, 0, 0, 0};
  for (auto [tag, perm, id] : entries)
    for (uint32_t x : {uint32_t(tag) | uint32_t(perm) << 16, id})
      for (int k = 0; k < 4; ++k) v += char(x >> (8 * k));
  return v;
}

// Printable bytes: debugfs takes values above a block only on its command line.
std::string letters(const std::string& seed, size_t n) {
  // The cast to uint8_t keeps the remainder from going negative where char is signed: byte 0xff
  // gives 255 % 26 = 21, the letter v.
  std::string v = seededBytes(seed, n);
  for (char& c : v) c = char('a' + uint8_t(c) % 26);
  return v;
}

// The path is the one inside the image and starts with a slash; the name includes its namespace,
// such as user. or system.
struct Attr {
  std::string path, name, value;
};

// One source image to build and send through the round trip. The test compares name with
// "95_percent_full" and "inline_data" to choose extra steps, so renaming those two means changing
// the comparisons as well.
struct Shape {
  const char* name;
  std::vector<std::string> mkfs;  // mke2fs options
  std::string size;
  // Fills a folder that already exists and is empty.
  std::function<void(const fs::path&)> tree;
  std::vector<Attr> attrs = {};  // set on the source image by debugfs, read back by debugfs
};

// Each attribute's value as debugfs reads it from the image.
std::string attrValues(const fs::path& img, const std::vector<Attr>& attrs) {
  // An attribute debugfs cannot read leaves no file behind and is recorded as "(none)", so a
  // missing value still shows up as a difference between two images.
  std::string all;
  TempDir tmp;
  for (size_t i = 0; i < attrs.size(); ++i) {
    fs::path f = tmp / std::to_string(i);
    run({peerPath("debugfs"), "-R", "ea_get -f " + f.string() + " " + attrs[i].path + " " + attrs[i].name,
         img.string()});
    all += attrs[i].path + " " + attrs[i].name + " = " + (fs::exists(f) ? readFile(f) : "(none)") + "\n";
  }
  return all;
}

TEST(RepackShapes, Mke2fsImagesPackBackAtTheirOwnSize) {
  const Shape shapes[] = {
      {"1k_blocks_8192_per_group", {"-b", "1024", "-g", "8192"}, "24M", commonTree},
      {"2k_blocks", {"-b", "2048"}, "24M", commonTree},
      {"4k_blocks", {"-b", "4096"}, "24M", commonTree},
      {"8k_blocks", {"-b", "8192"}, "64M", commonTree},
      {"1024_per_group_many_small_files",
       {"-b", "1024", "-g", "1024", "-N", "6000"},
       "12M",
       [](const fs::path& t) { manySmallFiles(t, 5000); }},
      {"inline_data",
       {"-b", "4096", "-O", "inline_data"},
       "16M",
       [](const fs::path& t) {
         commonTree(t);
         // The 60 bytes of i_block take the shortest of these files whole, while the 317-byte ones
         // do not fit there.
         manySmallFiles(t, 300);
         fs::create_directories(t / "tiny");
         // A file with a length of 1 MiB and no data at all, beside the small files that have
         // data.
         sparseFile(t / "tiny" / "allhole", 1 << 20, {});
       }},
      {"holes",
       {"-b", "4096"},
       "16M",
       [](const fs::path& t) {
         // The file is 64 MiB long in a 16 MiB image, so both the source and the repacked image
         // can exist only if the holes stay holes. Just about 75 kB of it is data.
         sparseFile(t / "sparse", 64ull << 20,
                    {{0, seededBytes("a", 5000)},
                     {20 << 20, seededBytes("b", 70000)},
                     {(64 << 20) - 10, "tail456789"}});
         sparseFile(t / "allhole", 40ull << 20, {});
       }},
      // Spread over folders: mke2fs -d adds names to one folder in quadratic time.
      {"65000_links",
       {"-b", "4096", "-N", "512"},
       "24M",
       [](const fs::path& t) {
         // 65000 is the most links ext4 allows one inode: this name and the 64999 made by the
         // loop.
         writeFile(t / "target", "linked");
         for (int i = 1; i < 65000; ++i) {
           fs::path dir = t / ("l" + std::to_string(i / 250));
           // The remainder is first zero at 250, so folder l0 needs the extra test for i == 1;
           // later folders are made by their first link.
           if (i % 250 == 0 || i == 1) fs::create_directories(dir);
           fs::create_hard_link(t / "target", dir / std::to_string(i));
         }
       }},
      {"95_percent_full",
       {"-b", "4096", "-N", "64"},
       "24M",
       [](const fs::path& t) {
         commonTree(t);
         // 18.2 MiB of data that does not repeat; with the journal and the inode tables it leaves
         // little of the 24 MiB free, which the test checks before packing.
         writeFile(t / "fill", seededBytes("fill", size_t(18.2 * (1 << 20))));
       }},
      // Values in the inode, in the attribute block and in value inodes; ACLs.
      {"ea_inode",
       {"-b", "4096", "-I", "512", "-O", "ea_inode"},
       "16M",
       commonTree,
       {{"/etc/small", "user.big", letters("big", 10000)},
        {"/etc/small", "user.bigger", letters("bigger", 65536)},
        {"/etc/small", "user.mid", seededBytes("mid", 1500)},
        {"/bin/tool", "user.s", "short"},
        {"/bin/tool", "user.large", letters("large", 5000)},
        {"/etc/deep", "system.posix_acl_access",
         aclValue({{1, 7, 0}, {2, 5, 1000}, {4, 5, 0}, {0x10, 5, 0}, {0x20, 0, 0}})},
        {"/etc/deep", "system.posix_acl_default", aclValue({{1, 7, 0}, {4, 5, 0}, {0x20, 5, 0}})}}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    auto t0 = std::chrono::steady_clock::now();
    TempDir tmp;
    fs::path tree = tmp / "tree", src = tmp / "src.img", ex = tmp / "ex", out = tmp / "out.img";
    fs::create_directories(tree);
    s.tree(tree);
    std::vector<std::string> mkfs{peerPath("mke2fs"), "-F", "-q", "-t", "ext4"};
    mkfs.insert(mkfs.end(), s.mkfs.begin(), s.mkfs.end());
    // mke2fs takes the image and its size as the last arguments, so the shape's own options have
    // to be in place before them.
    mkfs.insert(mkfs.end(), {"-d", tree.string(), src.string(), s.size});
    RunResult r = run(mkfs);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (size_t i = 0; i < s.attrs.size(); ++i) {
      const Attr& a = s.attrs[i];
      fs::path value = tmp / ("attr" + std::to_string(i));
      writeFile(value, a.value);
      // Only values without spaces or control bytes can stand as one word in a debugfs command.
      // The ACLs and the seeded bytes of user.mid fail this test and go through a file.
      bool printable = std::all_of(a.value.begin(), a.value.end(), [](char c) { return c > ' ' && c < 127; });
      std::string set = printable ? "ea_set " + a.path + " " + a.name + " " + a.value
                                  : "ea_set -f " + value.string() + " " + a.path + " " + a.name;
      r = run({peerPath("debugfs"), "-w", "-R", set, src.string()});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // debugfs 1.47.0 leaves value inodes' blocks out of their owner's block count.
    if (!s.attrs.empty()) run({peerPath("e2fsck"), "-fy", src.string()});
    // The source has to pass first, or a problem of its own would look like one made by the
    // packer.
    ASSERT_EQ(fsck(src), "");
    // 24 MiB is 6144 blocks of 4096 bytes, so fewer than about 430 may be free.
    if (std::string(s.name) == "95_percent_full") {
      double total = std::stod(superField(src, "Block count")),
             free = std::stod(superField(src, "Free blocks"));
      EXPECT_LT(free / total, 0.07) << "the source is not as full as the case means";
    }
    r = run({binTool("Vellicor.exe").string(), src.string(), ex.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = run({binTool("make_ext4fs.exe").string(), "-l", std::to_string(fs::file_size(src)), out.string(),
             ex.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(fs::file_size(out), fs::file_size(src));
    EXPECT_EQ(fsck(out), "");
    for (const char* field :
         {"Block size", "Blocks per group", "Inode count", "Inode size", "Filesystem features"}) {
      std::string want = superField(src, field);
      // The packed image is expected to have the source's features without resize_inode. The 13
      // characters are the name and the space before it; the source must list the feature, since
      // erase throws when find returns npos.
      if (std::string(field) == "Filesystem features") want.erase(want.find(" resize_inode"), 13);
      EXPECT_EQ(superField(out, field), want) << field;
    }
    EXPECT_EQ(listing(out, tree), listing(src, tree));
    if (!s.attrs.empty()) {
      // The source's values are first compared with those asked for; otherwise two images that
      // both lack an attribute would count as equal.
      std::string want = attrValues(src, s.attrs);
      for (const Attr& a : s.attrs)
        EXPECT_NE(want.find(a.path + " " + a.name + " = " + a.value), std::string::npos) << a.name;
      EXPECT_TRUE(attrValues(out, s.attrs) == want);
    }
    bool inlineData = std::string(s.name) == "inline_data";
    EXPECT_EQ(contents(out, inlineData), contents(src, inlineData));
    std::printf("%s: %.1f s\n", s.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

namespace {

// An attribute value the new image cannot hold is refused, naming the entry and the
// reason, before the output exists.
TEST(RepackShapes, ValuesTheImageCannotHoldAreRefusedBeforeAnyOutput) {
  // Without ea_inode a value has to fit in the inode or in one attribute block. 5000 bytes is
  // already more than a 4096-byte block, and 65536 is the largest value Linux accepts.
  for (size_t size : {size_t(5000), size_t(65536)}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    fs::path tree = tmp / "tree", out = tmp / "out.img";
    fs::create_directories(tree / "etc");
    writeFile(tree / "etc" / "conf", "x=1\n");
    // Metadata written by hand instead of by an unpack. The value is letters only, so no space or
    // line break can split the xattr line.
    writeFile(tree / ".brelvane-fsmeta",
              "brelvane-fsmeta 1\nentry path=/etc/conf type=f mode=0644\nxattr name=user.big value=" +
                  letters("v", size) + "\n");
    RunResult r = run({binTool("make_ext4fs.exe").string(), "-l", "16M", out.string(), tree.string()});
    EXPECT_EQ(r.exitCode, 1);
    // The message names the file in the host folder, not its path in the image.
    EXPECT_NE(r.err.find("make_ext4fs.exe: " + (tree / "etc" / "conf").string() + ": "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("user.big"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no ea_inode feature"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace

namespace {

// Where the source's inode ratio leaves no room for the files, the packer takes only the
// inodes the entries need, and fits where mke2fs -d with such a count fits.
TEST(RepackShapes, TightSizesTakeOnlyTheInodesTheEntriesNeed) {
  TempDir tmp;
  fs::path tree = tmp / "tree", src = tmp / "src.img", ex = tmp / "ex", out = tmp / "out.img",
           peer = tmp / "peer.img";
  fs::create_directories(tree / "etc");
  writeFile(tree / "big", seededBytes("big", 50 << 20));
  writeFile(tree / "etc" / "a", "a\n");
  const std::string mke2fs = peerPath("mke2fs");
  // At 64M there is room for 50 MiB of data and one inode per 4096 bytes, so the source can be
  // made with the ratio that is too costly at 55M.
  ASSERT_EQ(run({mke2fs, "-F", "-q", "-t", "ext4", "-b", "4096", "-i", "4096", "-d", tree.string(),
                 src.string(), "64M"})
                .exitCode,
            0);
  ASSERT_EQ(run({binTool("Vellicor.exe").string(), src.string(), ex.string()}).exitCode, 0);
  // The inode option is split by position, "-i 4096" into "-i" and "4096", so it must be a
  // two-character flag, one space and a number. Each call writes over the same peer image; only
  // the exit code counts.
  auto peerFits = [&](const std::string& inodes, const std::string& size) {
    return run({mke2fs, "-F", "-q", "-t", "ext4", "-b", "4096", inodes.substr(0, 2), inodes.substr(3), "-O",
                "^resize_inode", "-J", "size=4", "-d", tree.string(), peer.string(), size})
               .exitCode == 0;
  };
  // One inode per 4096 bytes makes 14080 inodes for 55M, about 3.4 MiB of tables at 256 bytes
  // each. With 50 MiB of data and a 4 MiB journal that is more than 55 MiB; with 64 inodes it
  // fits.
  EXPECT_FALSE(peerFits("-i 4096", "55M"));
  EXPECT_TRUE(peerFits("-N 64", "55M"));
  RunResult r = run({binTool("make_ext4fs.exe").string(), "-l", "55M", out.string(), ex.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Shows that the packer fitted by lowering the inode count and not in some other way.
  EXPECT_NE(r.out.find("inodes, as many as the entries need"), std::string::npos) << r.out;
  EXPECT_EQ(fsck(out), "");
  EXPECT_EQ(contents(out, false), contents(src, false));
}

}  // namespace
