// The metadata file: lossless round trips of hostile names and binary values, and clear
// errors for damaged files.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "formats/fsmeta/metafile.h"
#include "formats/io/error.h"
#include "support.h"

using namespace testsupport;
namespace fsmeta = brelvane::fsmeta;

namespace {

// Checks the metadata text format in both directions. sample() builds records full of awkward
// values, which are saved and loaded, parsed again with CRLF line ends, and compared with fixed
// text byte by byte. expectEqual() judges the round trips, while damaged texts go straight to
// parse() and must fail with the file, the line and the cause. The fixed-text cases pick entries
// by position, so the order in which sample() adds them matters.
fsmeta::Metadata sample() {
  fsmeta::Metadata m;
  m.image.present = true;
  m.image.blockSize = 4096;
  // 2^33 blocks do not fit in 32 bits; times 4096 they give the size=35184372088832 of the
  // expected head.
  m.image.blockCount = 1ull << 33;
  m.image.sizeBytes = m.image.blockCount * 4096;
  m.image.featureIncompat = 0x2c2;
  // A blank separates fields, '=' ends a field's name and '%' starts an escape, so all three must
  // be escaped in a value: sys%20tem%3D%25.
  m.image.volumeLabel = "sys tem=%";
  m.image.uuid[0] = 0xAB;
  m.image.hashSeed[15] = 0x01;
  m.image.createdTime = -5;
  m.erofs.present = true;
  m.erofs.blockSize = 4096;
  m.erofs.compression = "lz4";
  m.erofs.pclusterBytes = 65536;
  m.erofs.tailPacking = true;
  m.erofs.uuid[3] = 0x7F;
  m.erofs.buildTime = 1700000000;
  m.erofs.buildNs = 5;
  m.erofs.volumeLabel = "a b";
  fsmeta::Entry root;
  root.type = 'd';
  root.mode = 0755;
  m.entries.push_back(root);
  fsmeta::Entry f;
  // Holds a newline, which would end the record, a literal %41 that must not come back as "A", and
  // the bytes FF FE, which are not UTF-8. The percent sign is itself escaped, giving %2541.
  f.path = "names with blanks/été\n%41=\x01\xff\xfe";
  f.mode = 06755;
  f.uid = 1000;
  f.gid = 4294967295u;
  // Seconds and nanoseconds are written side by side, not as one decimal number: this pair becomes
  // -1.999999999 though it means one nanosecond before 1970.
  f.mtime = -1;
  f.mtimeNs = 999999999;
  f.crtime = 1ll << 40;
  f.flags = 0x10;
  // The explicit lengths keep NUL bytes that a plain literal would lose. 26 counts the \0 written
  // at the end, and 10 counts nine written bytes plus the literal's own terminator, so both values
  // end in %00.
  f.xattrs = {{"security.selinux", std::string("u:object_r:system_file:s0\0", 26)},
              {"security.capability", std::string("\x01\x00\x00\x02\xff\x00 =%", 10)},
              {"user.empty", ""}};
  m.entries.push_back(f);
  fsmeta::Entry l;
  l.path = "link";
  l.type = 'l';
  l.linkTarget = "../a b/\x7f";
  m.entries.push_back(l);
  fsmeta::Entry h;
  h.path = "hard";
  // Names the target by its path as stored, without a leading slash; the text form adds the slash
  // to both path and hardlink.
  h.hardLinkOf = f.path;
  m.entries.push_back(h);
  fsmeta::Entry c;
  c.path = "null";
  c.type = 'c';
  c.devMajor = 1;
  c.devMinor = 3;
  m.entries.push_back(c);
  return m;
}

// Equal serialized text covers what the writer emits; the field checks after it show which field
// differs, and catch one that the writer would leave out on both sides.
void expectEqual(const fsmeta::Metadata& a, const fsmeta::Metadata& b) {
  EXPECT_EQ(fsmeta::serialize(a), fsmeta::serialize(b));
  // Fatal, because the loop below indexes b by a's count and would run past a shorter list.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].path, b.entries[i].path);
    EXPECT_EQ(a.entries[i].xattrs, b.entries[i].xattrs);
    EXPECT_EQ(a.entries[i].linkTarget, b.entries[i].linkTarget);
    EXPECT_EQ(a.entries[i].mtime, b.entries[i].mtime);
  }
  EXPECT_EQ(a.image.volumeLabel, b.image.volumeLabel);
  EXPECT_EQ(a.image.uuid, b.image.uuid);
  EXPECT_EQ(a.image.blockCount, b.image.blockCount);
  EXPECT_EQ(a.erofs.present, b.erofs.present);
  EXPECT_EQ(a.erofs.compression, b.erofs.compression);
  EXPECT_EQ(a.erofs.pclusterBytes, b.erofs.pclusterBytes);
  EXPECT_EQ(a.erofs.tailPacking, b.erofs.tailPacking);
  EXPECT_EQ(a.erofs.uuid, b.erofs.uuid);
  EXPECT_EQ(a.erofs.buildNs, b.erofs.buildNs);
  EXPECT_EQ(a.erofs.volumeLabel, b.erofs.volumeLabel);
}

TEST(Metafile, RoundTripsHostileNamesAndBinaryValues) {
  TempDir d;
  fsmeta::Metadata m = sample();
  fsmeta::save(d.path().string(), m);
  // The eleven line ends counted below are the version line, the image and erofs lines, five
  // entries and three xattrs.
  std::string text = readFile(d / fsmeta::kFileName);
  // One record a line, whatever the names hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 + 5 + 3);
  EXPECT_NE(text.find("été"), std::string::npos);  // valid UTF-8 stays readable
  expectEqual(m, fsmeta::load(d.path().string()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

// The exact text, which the packer and files written by earlier builds depend on.
TEST(Metafile, EntryLinesKeepTheirExactForm) {
  const fsmeta::Metadata m = sample();
  fsmeta::Entry odd;  // nanoseconds a damaged inode may claim, times before 1970, all mode bits
  odd.path = "odd";
  odd.type = 'b';
  odd.mode = 07777;
  odd.atime = -1;
  // Must be padded to nine digits: with -1 seconds it reads -1.000000005, not -1.5.
  odd.atimeNs = 5;
  // 2^30 - 1 is more than a second and has ten digits; it is written as it stands, neither cut nor
  // carried into the seconds.
  odd.ctimeNs = 1073741823;
  // Has no positive counterpart in int64_t, so a writer that negates the value to print its digits
  // would overflow here.
  odd.crtime = INT64_MIN;
  odd.flags = 0xffffffff;
  odd.devMajor = 4294967295u;
  const std::pair<const fsmeta::Entry*, const char*> cases[] = {
      {&m.entries[0],
       "entry path=/ type=d mode=0755 uid=0 gid=0 atime=0.000000000 mtime=0.000000000 ctime=0.000000000 "
       "crtime=0.000000000\n"},
      {&m.entries[1],
       "entry path=/names%20with%20blanks/été%0A%2541%3D%01%FF%FE type=f mode=6755 uid=1000 gid=4294967295 "
       "atime=0.000000000 mtime=-1.999999999 ctime=0.000000000 crtime=1099511627776.000000000 flags=0x10\n"
       "xattr name=security.selinux value=u:object_r:system_file:s0%00\n"
       "xattr name=security.capability value=%01%00%00%02%FF%00%20%3D%25%00\n"
       "xattr name=user.empty value=\n"},
      {&m.entries[2],
       "entry path=/link type=l mode=0000 uid=0 gid=0 atime=0.000000000 mtime=0.000000000 ctime=0.000000000 "
       "crtime=0.000000000 link=../a%20b/%7F\n"},
      {&m.entries[3],
       "entry path=/hard type=f mode=0000 uid=0 gid=0 atime=0.000000000 mtime=0.000000000 ctime=0.000000000 "
       "crtime=0.000000000 hardlink=/names%20with%20blanks/été%0A%2541%3D%01%FF%FE\n"},
      {&m.entries[4],
       "entry path=/null type=c mode=0000 uid=0 gid=0 atime=0.000000000 mtime=0.000000000 ctime=0.000000000 "
       "crtime=0.000000000 dev=1,3\n"},
      {&odd,
       "entry path=/odd type=b mode=7777 uid=0 gid=0 atime=-1.000000005 mtime=0.000000000 "
       "ctime=0.1073741823 crtime=-9223372036854775808.000000000 flags=0xffffffff dev=4294967295,0\n"},
  };
  for (const auto& [entry, text] : cases) {
    EXPECT_EQ(fsmeta::entryText(*entry), text);
    // The bound may exceed the real length but not fall below it, whatever escapes and extreme
    // numbers make the line longer.
    EXPECT_GE(fsmeta::entryTextBound(*entry), std::string(text).size()) << text;
  }
  const std::string head =
      "brelvane-fsmeta 1\nimage block_size=4096 block_count=8589934592 size=35184372088832 inode_count=0 "
      "inode_size=0 blocks_per_group=0 inodes_per_group=0 compat=0x0 incompat=0x2c2 ro_compat=0x0 "
      "label=sys%20tem%3D%25 last_mounted= uuid=AB000000000000000000000000000000 "
      "hash_seed=00000000000000000000000000000001 reserved_percent_x100=0 min_extra_isize=0 flex_bg_size=0 "
      "created=-5 journal_blocks=0 reserved_gdt_blocks=0\n";
  // Only the start is compared; the erofs line and the entries follow it.
  EXPECT_EQ(fsmeta::serialize(m).substr(0, head.size()), head);
}

TEST(Metafile, MissingFileIsEmpty) {
  TempDir d;
  // A folder without the file is no error: load() returns an empty Metadata instead of throwing.
  fsmeta::Metadata m = fsmeta::load(d.path().string());
  EXPECT_FALSE(m.image.present);
  EXPECT_TRUE(m.entries.empty());
}

TEST(Metafile, WindowsLineEndingsAccepted) {
  std::string text = fsmeta::serialize(sample());
  std::string crlf;
  // Replacing every '\n' touches record ends only, since a newline inside a name is already
  // written as %0A.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  expectEqual(sample(), fsmeta::parse("x", crlf));
}

struct BadCase {
  const char* text;
  const char* message;
};

TEST(Metafile, DamagedFilesNameFileAndLine) {
  const std::string head = "brelvane-fsmeta 1\n";
  const BadCase cases[] = {
      {"not metadata\n", "line 1: not a metadata file"},
      {"entry path=/ type=d\n", "line 1: not a metadata file"},
      {"#H#entry path=/a/../b type=f\n", "line 2: path has an invalid name component"},
      {"#H#entry path=a type=f\n", "line 2: path must start with '/'"},
      {"#H#entry path=/a%00b type=f\n", "line 2: path has an invalid name component"},
      {"#H#entry path=/a%4 type=f\n", "line 2: bad percent escape in path"},
      {"#H#entry path=/a type=q\n", "line 2: unknown type q"},
      {"#H#entry path=/a mode=017777\n", "line 2: mode 017777 has bits beyond 07777"},
      {"#H#entry path=/a uid=-1\n", "line 2: uid is not a valid number"},
      {"#H#entry path=/a mtime=5.12\n", "line 2: mtime needs 9 digits"},
      {"#H#entry path=/a colour=red\n", "line 2: unknown entry field colour"},
      {"#H#entry path=/a\nentry path=/a\n", "line 3: duplicate entry /a"},
      {"#H#entry path=/a hardlink=/b\n", "line 2: hard link to /b"},
      {"#H#xattr name=user.a value=b\n", "line 2: xattr line before any entry"},
      {"#H#entry path=/a\nxattr name=user.a value=b\nxattr name=user.a value=c\n",
       "line 4: second xattr user.a for /a"},
      {"#H#entry path=/a type=l\n", "line 2: symlink without link target"},
      {"#H#image uuid=12\n", "line 2: uuid needs 32 hex digits"},
      {"#H#erofs compression=zstd\n", "line 2: unknown compression zstd"},
      {"#H#erofs block_size=4096\nerofs block_size=4096\n", "line 3: second erofs line"},
      {"#H#bogus\n", "line 2: unknown record 'bogus'"},
  };
  for (const BadCase& c : cases) {
    std::string text = c.text;
    if (text.rfind("#H#", 0) == 0) text = head + text.substr(3);
    try {
      fsmeta::parse("dir/.brelvane-fsmeta", text);
      // Not fatal, so the remaining cases still run after one damaged text is accepted.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const brelvane::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("dir/.brelvane-fsmeta: ") + c.message),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
