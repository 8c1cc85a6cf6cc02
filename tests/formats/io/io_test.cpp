// The pieces a byte source reports, and the tree writer every extractor writes through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/tree_writer.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// Runs byte sources and TreeWriter on real files in temporary folders. pieceKinds() sums up a
// range as one letter a piece: d for data, f for a fill, m for the remaining kind. The writer
// tests open a root folder and keep its descriptor open while the writer is used; calls then take
// a parent descriptor and a name, and the label given with them starts the error message.
std::string pieceKinds(const ByteSource& src, uint64_t offset, uint64_t len) {
  std::string kinds;
  uint64_t at = offset;
  src.forEachPiece(offset, len, [&](const SourcePiece& p) {
    EXPECT_EQ(p.offset, at);
    at += p.length;
    kinds += p.kind == SourcePiece::Kind::Data ? 'd' : p.kind == SourcePiece::Kind::Fill ? 'f' : 'm';
  });
  EXPECT_EQ(at, offset + len);
  return kinds;
}

std::string readLink(const fs::path& p) {
  // readlink() adds no terminator, so the string is built from the returned length. A failed call
  // gives an empty string, and a target over 256 bytes would be cut.
  char buf[256];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

}  // namespace

// A file's holes come as zero fills where the file system tells them; the pieces tile the
// range asked for exactly.
TEST(ByteSourcePieces, FileHolesAreZeroFills) {
  TempDir t;
  {
    int fd = ::open((t / "holey").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "a", 1, 0), 1);
    // Makes the file 8388609 bytes long with a gap between its two written bytes, hence data,
    // fill, data.
    ASSERT_EQ(::pwrite(fd, "b", 1, 8 << 20), 1);
    ::close(fd);
  }
  FileSource f((t / "holey").string());
  const std::string kinds = pieceKinds(f, 0, f.size());
  // Some file systems keep no holes; then it is all data.
  EXPECT_TRUE(kinds == "dfd" || kinds == "d") << kinds;
  // With 4 KiB blocks, bytes 100 to 1099 lie inside the first one, so the piece must be cut to the
  // range at both ends.
  EXPECT_EQ(pieceKinds(f, 100, 1000).size(), 1u);
  // Starts on the last byte and asks for one more than there is; the range is refused, not
  // shortened.
  EXPECT_THROW(f.forEachPiece(f.size() - 1, 2, [](const SourcePiece&) {}), FormatError);
  MemorySource m("m", std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(pieceKinds(m, 1, 2), "m");
}

TEST(TreeWriter, NamePolicy) {
  // A null result means the name is allowed.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_NE(badEntryName(bad), nullptr) << bad;
  // The length of 3 keeps the NUL; without it the string would be just "a", a good name.
  EXPECT_NE(badEntryName(std::string("a\0b", 3)), nullptr);
  for (const char* good : {"a", "...", ".hidden", "a\\b", "a b", "\xc3\xa9"})
    EXPECT_EQ(badEntryName(good), nullptr);
}

// Leftovers of an earlier run are replaced; nothing is created or written through a link.
TEST(TreeWriter, ReplacesLeftoversWithoutFollowingLinks) {
  TempDir t, outside;
  fs::create_directories(t / "root");
  Fd root(::open((t / "root").c_str(), O_RDONLY | O_DIRECTORY));
  TreeWriter w(root.get());
  writeFile(outside / "victim", "keep");
  fs::create_symlink(outside.path(), t / "root" / "dirlink");
  fs::create_symlink(outside / "victim", t / "root" / "filelink");
  writeFile(t / "root" / "oldfile", "old");
  ASSERT_EQ(::mkfifo((t / "root" / "fifo").c_str(), 0644), 0);

  Fd d = w.folder(root.get(), "dirlink", 0755, "dirlink");
  // symlink_status() does not follow links; a leftover link to the outside folder would otherwise
  // pass as a folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "root" / "dirlink")));
  w.folder(root.get(), "oldfile", 0755, "oldfile");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "root" / "oldfile")));
  Fd f = w.file(root.get(), "filelink", 0644, "filelink");
  ASSERT_EQ(::write(f.get(), "new", 3), 3);
  EXPECT_EQ(readFile(outside / "victim"), "keep");
  EXPECT_EQ(readFile(t / "root" / "filelink"), "new");
  // Opening a fifo for writing can block until a reader comes, so the leftover must be replaced,
  // not opened.
  w.file(root.get(), "fifo", 0644, "fifo");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "root" / "fifo")));
  // oldfile became a folder above. A file does not replace a folder, while a folder did replace
  // the old file.
  try {
    w.file(root.get(), "oldfile", 0644, "label");
    FAIL() << "a file made in a folder's place";
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()), "label: a folder of that name already exists");
  }
  w.symlink(d.get(), "s", "../x", "s");
  w.symlink(d.get(), "s", "../y", "s");  // a leftover link is replaced
  EXPECT_EQ(readLink(t / "root" / "dirlink" / "s"), "../y");
}

TEST(TreeWriter, HardLinksSpecialsAndTheBudget) {
  TempDir t;
  Fd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  TreeWriter w(root.get(), 10);
  Fd sub = w.folder(root.get(), "d", 0755, "d");
  w.file(sub.get(), "first", 0644, "first");
  EXPECT_TRUE(w.hardLink("d/first", S_IFREG, root.get(), "second", "second"));
  EXPECT_EQ(fs::hard_link_count(t / "d" / "first"), 2u);
  // A link that cannot be made is reported as false, not thrown, and leaves nothing under the new
  // name.
  EXPECT_FALSE(w.hardLink("d/missing", S_IFREG, root.get(), "third", "third"));
  EXPECT_FALSE(w.hardLink("d/first", S_IFLNK, root.get(), "third", "third"));  // not of that kind
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "third")));
  EXPECT_FALSE(w.hardLink("../outside", S_IFREG, root.get(), "fourth", "fourth"));
  // Device nodes need privilege, so an ordinary user gets false; a fifo needs none.
  if (::geteuid() != 0) {
    EXPECT_FALSE(w.special(root.get(), "dev", S_IFCHR | 0600, 0x0101));
  } else {
    EXPECT_TRUE(w.special(root.get(), "dev", S_IFCHR | 0600, 0x0101));
    EXPECT_TRUE(fs::is_character_file(t / "dev"));
  }
  EXPECT_TRUE(w.special(root.get(), "pipe", S_IFIFO | 0600, 0));
  EXPECT_TRUE(fs::is_fifo(t / "pipe"));
  // The budget is 10: 6 + 4 fill it exactly and are accepted, and one byte more throws.
  w.charge(6, "a");
  w.charge(4, "b");
  try {
    w.charge(1, "c");
    FAIL() << "budget exceeded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("c: the files written add up to more"), std::string::npos)
        << e.what();
  }
}
