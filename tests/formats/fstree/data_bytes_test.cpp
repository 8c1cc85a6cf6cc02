// The file data and the metadata file an extraction will write, counted before it starts so
// that an output without room for them is refused before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "formats/erofs/view.h"
#include "formats/ext4/read_extract.h"
#include "formats/fstree/extract.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// 10 000 bytes of data; 4 KiB of data after a 1 MiB hole; 5 000 bytes under two names.
void makeTree(const fs::path& t) {
  fs::create_directories(t / "d");
  writeFile(t / "d" / "plain", seededBytes("plain", 10000));
  int fd = ::open((t / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string tail = seededBytes("tail", 4096);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 1 << 20), ssize_t(tail.size()));
  ::close(fd);
  writeFile(t / "linked", seededBytes("linked", 5000));
  fs::create_hard_link(t / "linked", t / "d" / "second name");
  fs::create_symlink("d/plain", t / "link");
}

}  // namespace

TEST(DataBytes, HolesLeftOutLinkedDataCountedOnceAndMetadataFileCounted) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("mkfs.erofs");
  TempDir t;
  makeTree(t / "tree");
  const std::string tree = (t / "tree").string();
  struct Case {
    const char* label;
    std::vector<std::string> make;
    uint64_t cheap, exact;
  };
  const std::string ext = (t / "ext.img").string(), ero = (t / "ero.img").string();
  const uint64_t data = 10000 + 4096 + 5000, withHole = data + (1 << 20);
  std::vector<Case> cases = {
      {"ext4", {peerPath("mke2fs"), "-F", "-q", "-t", "ext4", "-d", tree, ext, "16M"}, data, data},
      // mkfs.erofs stores the hole as zeros, which are then written as data.
      {"erofs", {peerPath("mkfs.erofs"), "--quiet", ero, tree}, withHole, withHole},
      {"erofs lz4", {peerPath("mkfs.erofs"), "--quiet", "-zlz4", ero, tree}, withHole, withHole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult r = run(c.make);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto quiet = [](const std::string&) {};
    const fs::path out = t / (std::string("out ") + c.label);
    for (bool exact : {false, true}) {
      const uint64_t expected = exact ? c.exact : c.cheap;
      fstree::Written w;
      if (c.make[0] == peerPath("mke2fs")) {
        ext4::Reader fs(std::make_unique<FileSource>(ext), quiet);
        w = fstree::bytesWritten(ext4::View(fs), exact);
        if (exact) fstree::extractAll(ext4::View(fs), out.string(), {});
      } else {
        erofs::Reader fs(std::make_unique<FileSource>(ero), quiet);
        w = fstree::bytesWritten(erofs::View(fs, quiet), exact);
        if (exact) fstree::extractAll(erofs::View(fs, quiet), out.string(), {});
      }
      EXPECT_EQ(w.data, expected) << exact;
      // The metadata file as the extraction then writes it, to the byte.
      if (exact) {
        EXPECT_EQ(w.metadata, fs::file_size(out / fsmeta::kFileName));
      }
    }
  }
}
