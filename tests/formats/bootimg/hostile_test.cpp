// Damaged and hostile boot images and edited part folders: bootimg.exe fails with one
// clear line, leaves no partial output and writes nothing outside its folder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// The default mode is octal: 0100000 marks a regular file and 0644 is its permissions. Callers
// pass 0120777 to get a symbolic link, whose data is then the target.
cpio::Entry file(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
  cpio::Entry e;
  e.name = name;
  e.mode = mode;
  e.data = data;
  e.nlink = 1;
  return e;
}

std::string gzCpio(std::vector<cpio::Entry> entries) {
  // Callers pass entries without a trailer, since it is added here and has to come last in the
  // archive.
  entries.push_back(file(cpio::kTrailerName, "", 0));
  return bootimg::compress("test", bootimg::Compression::Gzip, cpio::write(entries));
}

// A version 0 image from mkbootimg with a gzip ramdisk.
std::string makeImage(const TempDir& t, const std::string& ramdisk, int version = 0) {
  // With 2048-byte pages the header takes one page and the 9000 kernel bytes take five, so the
  // ramdisk starts at 2048 * 6 = 12288. Cases below cut or damage the image at that offset, so a
  // change to this size or the page size moves it.
  writeFile(t / "k", seededBytes("kernel", 9000));
  writeFile(t / "r", ramdisk);
  std::vector<std::string> cmd = {"mkbootimg",
                                  "--kernel",
                                  "k",
                                  "--ramdisk",
                                  "r",
                                  "--pagesize",
                                  "2048",
                                  "--header_version",
                                  std::to_string(version),
                                  "-o",
                                  "made.img"};
  auto res = run(cmd, t.path());
  // An ASSERT returns without a value and cannot be used in a function that returns a string, so a
  // failure is recorded and the read still follows.
  EXPECT_EQ(res.exitCode, 0) << res.err;
  return readFile(t / "made.img");
}

// Writes in the host's byte order, which matches the little-endian header on a little-endian
// machine. The string must already hold at least at + 4 bytes.
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order, so the names are sorted to make the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(BootimgHostile, DamagedImagesFailCleanly) {
  REQUIRE_PEER("mkbootimg");
  TempDir src;
  // The image is held in memory, so later makeImage calls may overwrite the files in src without
  // touching it.
  const std::string good = makeImage(src, gzCpio({file("init", "x")}));
  struct Case {
    const char* label;
    // Each image is built only when its case runs. The lambdas hold good and src by reference, so
    // both must outlive the loop.
    std::function<std::string()> image;
    const char* message;
  };
  std::vector<Case> cases = {
      {"not a boot image", [] { return std::string(4096, 'x'); }, "not a boot image: magic \"xxxxxxxx\""},
      {"tiny file", [] { return std::string("ANDROID!"); }, "too small"},
      {"truncated header", [&] { return good.substr(0, 1000); }, "header of version 0 needs 1632 bytes"},
      {"page size not a power of two",
       [&] {
         auto s = good;
         // Offset 36 holds the page size in the header. 3000 is nonzero but no power of two, so it
         // needs a different check from the zero in the next case.
         put32(s, 36, 3000);
         return s;
       },
       "page size 3000"},
      {"page size zero",
       [&] {
         auto s = good;
         put32(s, 36, 0);
         return s;
       },
       "page size 0"},
      {"unknown header version",
       [&] {
         auto s = good;
         // Offset 40 holds the header version.
         put32(s, 40, 9);
         return s;
       },
       "unknown boot image header version 9"},
      {"kernel past the end",
       [&] {
         auto s = good;
         // Offset 8 holds the kernel size. The value is 4294963200, just 4096 below 2^32, so
         // offsets summed in 32 bits could wrap round, and a signed print would not match the
         // message.
         put32(s, 8, 0xfffff000);
         return s;
       },
       "kernel (4294963200 bytes"},
      {"ramdisk past the end", [&] { return good.substr(0, 2048 * 6); }, "ramdisk ("},
      {"corrupt ramdisk",
       [&] {
         auto s = good;
         // Twelve bytes are inverted from the twelfth byte of the ramdisk on. Gzip's fixed header
         // is ten bytes, so the format is still recognised and the failure comes from the
         // compressed data.
         for (size_t i = 2048 * 6 + 12; i < 2048 * 6 + 24; ++i) s[i] = static_cast<char>(s[i] ^ 0xff);
         return s;
       },
       "corrupt gzip data"},
      {"ramdisk name with ..", [&] { return makeImage(src, gzCpio({file("../escape", "x")})); },
       "component \"..\" is a dot name"},
      {"ramdisk absolute name", [&] { return makeImage(src, gzCpio({file("/tmp/escape", "x")})); },
       "absolute name"},
      {"ramdisk entry through a link",
       [&] {
         // The first entry is a link to the parent folder and the second a file below it, so
         // following the link would write outside the ramdisk folder though neither name holds a
         // dot-dot.
         return makeImage(src, gzCpio({file("lnk", "..", 0120777), file("lnk/escape", "x")}));
       },
       "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    // The image sits one level down, so that a file written beside the boot folder still shows in
    // the listing of t.
    fs::create_directory(t / "boot");
    writeFile(t / "boot/boot.img", c.image());
    // No path is given, so the program looks for boot.img in the folder it is run in.
    auto r = run({binTool("bootimg.exe").string(), "--unpack-bootimg"}, t / "boot");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("bootimg.exe: boot.img", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One newline in all means the error is a single finished line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(listing(t / "boot"), std::vector<std::string>{"boot.img"});  // no parts, not moved aside
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"boot", "boot/boot.img"}));
  }
}

TEST(BootimgHostile, BadPartFoldersLeaveNoNewImage) {
  REQUIRE_PEER("mkbootimg");
  TempDir src;
  const std::string image = makeImage(src, gzCpio({file("init", "x")}));
  // Swaps one line of a description file. The leading newline in the search makes the key match
  // only at the start of a line, and so not on the first line. For "\npage_size = 2048\n" at is 0
  // and end is 17, so the 16 characters between the newlines are replaced and both newlines stay.
  auto replaceLine = [](const fs::path& p, const std::string& key, const std::string& line) {
    std::string s = readFile(p);
    size_t at = s.find("\n" + key + " = ");
    // In a lambda this leaves only the lambda. The test goes on with an unedited folder, and the
    // checks after the repack then fail as well.
    ASSERT_NE(at, std::string::npos);
    size_t end = s.find('\n', at + 1);
    s.replace(at + 1, end - at - 1, line);
    writeFile(p, s);
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> edit;
    const char* message;
  };
  std::vector<Case> cases = {
      {"page size",
       [&](const fs::path& d) { replaceLine(d / "bootimg.txt", "page_size", "page_size = 3000"); },
       "page_size"},
      {"header version",
       [&](const fs::path& d) { replaceLine(d / "bootimg.txt", "header_version", "header_version = 7"); },
       "header_version"},
      {"os version",
       [&](const fs::path& d) { replaceLine(d / "bootimg.txt", "os_version", "os_version = eleven"); },
       "os_version"},
      {"unknown key",
       [&](const fs::path& d) {
         // The key is appended after valid lines, so the rest of the description still parses and
         // only the new key is at fault.
         writeFile(d / "bootimg.txt", readFile(d / "bootimg.txt") + "colour = red\n");
       },
       "unknown key \"colour\""},
      {"no description", [&](const fs::path& d) { fs::remove(d / "bootimg.txt"); }, "bootimg.txt: missing"},
      {"dtb in version 0", [&](const fs::path& d) { writeFile(d / "dtb", "dtb"); },
       "does not exist in header version 0"},
      {"long board",
       [&](const fs::path& d) { replaceLine(d / "bootimg.txt", "board", "board = " + std::string(17, 'b')); },
       "board is longer"},
      {"fifo in the ramdisk folder",
       [&](const fs::path& d) {
         // Opening a fifo for reading normally waits for a writer, so a repack that opened it like
         // a file would hang here instead of failing.
         ASSERT_EQ(run({"mkfifo", (d / "ramdisk/pipe").string()}).exitCode, 0);
       },
       "unsupported file type"},
      {"bad metadata", [&](const fs::path& d) { writeFile(d / "ramdisk.meta", "junk\n"); },
       "ramdisk.meta: line 1"},
      {"bad MediaTek header", [&](const fs::path& d) { writeFile(d / "kernel_mtk_header", "short"); },
       "must be 512 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    writeFile(t / "boot.img", image);
    // The unpack has to succeed first, so that a later failure can only come from the edit.
    ASSERT_EQ(run({binTool("bootimg.exe").string(), "--unpack-bootimg"}, t.path()).exitCode, 0);
    c.edit(t.path());
    auto r = run({binTool("bootimg.exe").string(), "--repack-bootimg"}, t.path());
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err.rfind("bootimg.exe: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The repack writes boot-new.img when it succeeds, so even an incomplete one must not be left
    // behind.
    EXPECT_FALSE(fs::exists(t / "boot-new.img"));
  }
}

TEST(BootimgHostile, WrongUsageExitsTwo) {
  // No arguments, an unknown option and too many paths are the three kinds of misuse tried.
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"--unpack"}, {"--repack-bootimg", "a", "b", "c"}}) {
    // args is a copy of each list, so the program's own path can be put in front of it.
    args.insert(args.begin(), binTool("bootimg.exe").string());
    auto r = run(args);
    // Exit code 2 is kept apart from 1, which the tests above expect for bad input.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage: bootimg.exe"), std::string::npos);
  }
  // Help that was asked for is no error: it goes to stdout and exits 0, while the usage text after
  // a mistake goes to stderr.
  auto r = run({binTool("bootimg.exe").string(), "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("--unpack-bootimg"), std::string::npos);
}
