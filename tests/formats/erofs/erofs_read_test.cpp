// The EROFS reader on images mkfs.erofs makes: every file reads back as the tree it was
// made from, plain and compressed, and a damaged superblock fails its checksum.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "formats/erofs/reader.h"
#include "formats/erofs/view.h"
#include "formats/io/error.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// Every regular file of the image, path -> bytes, read through the view's pieces.
std::map<std::string, std::string> filesOf(const erofs::View& v) {
  std::map<std::string, std::string> out;
  // The walker is a std::function because it calls itself by name, which a lambda held in auto
  // cannot do. It starts with an empty rel, so keys come out as "/a/small", the same form as the
  // keys of the expected map.
  std::function<void(const fstree::Node&, const std::string&)> walk = [&](const fstree::Node& dir,
                                                                          const std::string& rel) {
    for (const fstree::DirItem& d : v.list(dir, [](const std::string& e) { ADD_FAILURE() << e; })) {
      fstree::Node n = v.node(d.id);
      const std::string path = rel + "/" + d.name;
      // A directory is descended into and then dropped by the next test, since its type is not
      // S_IFREG. Symlinks and other special nodes are dropped there too, so the map holds regular
      // files alone.
      if ((n.mode & fstree::kTypeMask) == S_IFDIR) walk(n, path);
      if ((n.mode & fstree::kTypeMask) != S_IFREG) continue;
      // The buffer starts as n.size zero bytes, so a range that no piece covers reads as zeros,
      // and forEachPiece may deliver its pieces in any order.
      std::string bytes(n.size, '\0');
      v.forEachPiece(n, [&](const fstree::Piece& p) {
        // A piece with bytes set already holds its data in memory. Otherwise it names a place in
        // the image, and the data is read from the source straight into the buffer at fileOffset.
        if (p.bytes)
          bytes.replace(p.fileOffset, p.length, reinterpret_cast<const char*>(p.bytes), p.length);
        else
          v.source().read(p.imageOffset, bytes.data() + p.fileOffset, p.length);
      });
      out[path] = bytes;
    }
  };
  walk(v.node(v.rootId()), "");
  return out;
}

}  // namespace

TEST(ErofsReader, FilesReadBackAsMkfsErofsWroteThem) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir t;
  // The sizes cover different layouts: one byte, exactly 4096 bytes, a long seeded file, a long
  // zero run with a short tail (100003 bytes), and one repeated letter that compresses well.
  std::map<std::string, std::string> want = {
      {"/a/small", "x"},
      {"/a/page", seededBytes("p", 4096)},
      {"/b/big", seededBytes("b", 300000)},
      {"/b/zeros", std::string(100000, '\0') + "end"},
      {"/text", std::string(50000, 'a')},
  };
  for (const auto& [path, bytes] : want) {
    // substr(1) drops the leading slash. Joining a path with an absolute one discards the left
    // side, so without it the files would land outside the temporary folder.
    fs::create_directories((t / "tree" / path.substr(1)).parent_path());
    writeFile(t / "tree" / path.substr(1), bytes);
  }
  // The same tree is packed three times, uncompressed, with lz4 and with lz4hc, each time into the
  // same e.img.
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, {"-zlz4"}, {"-zlz4hc"}}) {
    std::vector<std::string> argv = {peerPath("mkfs.erofs"), "--quiet"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back((t / "e.img").string());
    argv.push_back((t / "tree").string());
    ASSERT_EQ(run(argv).exitCode, 0) << argv.size();
    erofs::Reader fs(std::make_unique<FileSource>((t / "e.img").string()),
                     [](const std::string& w) { ADD_FAILURE() << w; });
    erofs::View v(fs, [](const std::string& w) { ADD_FAILURE() << w; });
    // Comparing whole maps catches a missing file, an extra file and differing bytes alike.
    EXPECT_EQ(filesOf(v), want) << opts.size();
  }
}

TEST(ErofsReader, DamagedSuperblockFailsItsChecksum) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir t;
  fs::create_directories(t / "tree");
  writeFile(t / "tree" / "f", "data");
  // A fixed UUID gives the superblock a byte sequence the test can find again below.
  ASSERT_EQ(run({peerPath("mkfs.erofs"), "--quiet", "-U01234567-89ab-cdef-0123-456789abcdef",
                 (t / "e.img").string(), (t / "tree").string()})
                .exitCode,
            0);
  std::string img = readFile(t / "e.img");
  {
    // The undamaged image has to open without a warning first, which ties the later warning to the
    // flipped bit. An image without the checksum feature has nothing to verify, so the test is
    // skipped.
    erofs::Reader fs(std::make_unique<MemorySource>("e.img", std::vector<uint8_t>(img.begin(), img.end())),
                     [](const std::string& w) { ADD_FAILURE() << w; });
    if (!(fs.sb().compat & erofs::COMPAT_SB_CHKSUM)) GTEST_SKIP() << "mkfs.erofs wrote no checksum";
  }
  // The EROFS superblock starts at byte 1024, so the search for the first six UUID bytes starts
  // there.
  const size_t name = img.find("\x01\x23\x45\x67\x89\xab", 1024);
  ASSERT_NE(name, std::string::npos);
  // This turns the UUID's first byte from 0x01 into 0x00. The checksum covers it, but no layout
  // field changes, so the checksum is the one thing that can object.
  img[name] ^= 1;
  std::vector<std::string> warnings;
  erofs::Reader fs(std::make_unique<MemorySource>("e.img", std::vector<uint8_t>(img.begin(), img.end())),
                   [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "e.img: superblock checksum does not match");
}
