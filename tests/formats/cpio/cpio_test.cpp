// The cpio reader, writer and the ramdisk folder: exact round trips, metadata that the
// folder cannot hold, and hostile archives that must not write outside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "cpio_entry.h"
#include "formats/cpio/cpio.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// The trailer is an entry like the others and has to be added by hand, because the tests hand
// cpio::write the complete list.
cpio::Entry trailer() { return cpioEntry(cpio::kTrailerName, 0, "", 0, 1); }

// A ramdisk with every kind of entry: folders, files, a link, hard links (bytes on the
// last name, as newc stores them), a device node and a fifo.
std::vector<cpio::Entry> sampleEntries() {
  // Tests address these entries by position, such as 1 for init, 5 and 6 for the hard links and 8
  // for dev/console, so new entries belong at the end. The two links share inode 6 and a link
  // count of 2, which is what ties them together.
  std::vector<cpio::Entry> v = {
      cpioEntry(".", 040755, "", 1, 2),
      cpioEntry("init", 0100750, seededBytes("init", 5000), 2),
      cpioEntry("sbin", 040750, "", 3, 2),
      cpioEntry("sbin/sh", 0120777, "/system/bin/sh", 4),
      cpioEntry("bin", 040755, "", 5, 2),
      cpioEntry("bin/a", 0100755, "", 6, 2),
      cpioEntry("bin/b", 0100755, "hard linked bytes", 6, 2),
      cpioEntry("dev", 040755, "", 7, 2),
      cpioEntry("dev/console", 020600, "", 8),
      cpioEntry("dev/fifo", 010644, "", 9),
      cpioEntry("name with space%", 0100644, "x", 10),
  };
  // Entry 8 is dev/console, a character device. Its numbers 5 and 1 have no place in a plain
  // folder and must survive through the metadata.
  v[8].rdevMajor = 5;
  v[8].rdevMinor = 1;
  v.push_back(trailer());
  // Bytes after the trailer are part of the archive too, and a rebuild has to reproduce them.
  v.back().padAfter = 400;
  return v;
}

std::vector<cpio::Entry> parseBytes(const std::string& bytes) {
  // The name given here starts the error messages, which the hostile cases check.
  return cpio::parse("test.cpio", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string archiveOf(const cpio::BuildResult& built) {
  StringSink out;
  cpio::writeArchive(built, out);
  // The size is worked out without writing, so each use of this helper also checks that the
  // forecast agrees with the bytes written.
  EXPECT_EQ(out.bytes.size(), cpio::archiveSize(built));
  return out.bytes;
}

}  // namespace

TEST(Cpio, WriteThenParseKeepsEveryFieldAndByte) {
  auto entries = sampleEntries();
  // One entry in the checksum format among plain ones makes a mixed archive, so the format has to
  // be kept per entry. The first entry stays plain, which is why the archive still begins with
  // 070701.
  entries[1].crcFormat = true;
  std::string bytes = cpio::write(entries);
  EXPECT_EQ(bytes.substr(0, 6), "070701");
  auto back = parseBytes(bytes);
  ASSERT_EQ(back.size(), entries.size());
  EXPECT_TRUE(back[1].crcFormat);
  // The check value is the sum of the file's bytes, and the writer fills it in without the test
  // setting it.
  EXPECT_EQ(back[1].check, cpio::byteSum(entries[1].data));
  EXPECT_EQ(back[8].rdevMajor, 5u);
  EXPECT_EQ(back.back().padAfter, 400u);
  // Writing the parsed entries again compares all the fields at once, including those not checked
  // one by one above.
  EXPECT_EQ(cpio::write(back), bytes);
}

TEST(Cpio, FolderAndMetadataRebuildTheSameArchive) {
  TempDir t;
  auto entries = sampleEntries();
  entries[1].crcFormat = true;  // its check goes in the header, before the bytes
  std::string original = cpio::write(entries);
  fs::create_directory(t / "rd");
  cpio::extract("test.cpio", (t / "rd").string(), parseBytes(original));
  EXPECT_EQ(readFile(t / "rd/bin/a"), "hard linked bytes");  // both names show the bytes
  EXPECT_EQ(readFile(t / "rd/bin/b"), "hard linked bytes");
  EXPECT_EQ(fs::read_symlink(t / "rd/sbin/sh"), "/system/bin/sh");
  EXPECT_TRUE(fs::is_regular_file(t / "rd/dev/console"));  // placeholder

  cpio::Meta meta;
  meta.entries = cpio::metaOf(parseBytes(original));
  // The metadata goes through its text form and back, so a field lost in formatting or parsing
  // would show in the rebuilt bytes.
  cpio::Meta reread = cpio::parseMeta("meta", cpio::formatMeta(meta));
  auto rebuilt = cpio::build((t / "rd").string(), reread);
  // Nothing may count as added or removed, even though dev/console is only a placeholder on disk.
  EXPECT_EQ(rebuilt.added, 0u);
  EXPECT_EQ(rebuilt.removed, 0u);
  EXPECT_EQ(archiveOf(rebuilt), original);
}

TEST(Cpio, EditsAdditionsAndRemovalsReachTheArchive) {
  TempDir t;
  fs::create_directory(t / "rd");
  auto entries = sampleEntries();
  cpio::extract("test.cpio", (t / "rd").string(), entries);
  cpio::Meta meta;
  meta.entries = cpio::metaOf(entries);
  writeFile(t / "rd/init", "new init");
  fs::remove(t / "rd/dev/fifo");
  fs::create_directory(t / "rd/etc");
  writeFile(t / "rd/etc/new.rc", "on boot");
  auto built = cpio::build((t / "rd").string(), meta);
  // The two additions are the folder etc and the file in it, and the removal is dev/fifo. The
  // edited init counts as neither.
  EXPECT_EQ(built.added, 2u);
  EXPECT_EQ(built.removed, 1u);
  auto back = parseBytes(archiveOf(built));
  std::map<std::string, cpio::Entry> byName;
  for (auto& e : back) byName[e.name] = e;
  EXPECT_EQ(byName["init"].data, "new init");
  EXPECT_EQ(byName["init"].mode, 0100750u);  // recorded mode, not the desktop's
  EXPECT_EQ(byName["init"].gid, 2000u);
  EXPECT_EQ(byName.count("dev/fifo"), 0u);
  EXPECT_EQ(byName["etc/new.rc"].data, "on boot");
  EXPECT_EQ(byName["etc"].type(), cpio::kDirectory);
  EXPECT_TRUE(back.back().isTrailer());
  // New entries come before the trailer, parents before children.
  size_t etc = 0, rc = 0;
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].name == "etc") etc = i;
    if (back[i].name == "etc/new.rc") rc = i;
  }
  EXPECT_LT(etc, rc);
}

TEST(Cpio, MetadataFileChangesReachTheArchive) {
  TempDir t;
  fs::create_directory(t / "rd");
  auto entries = sampleEntries();
  cpio::extract("test.cpio", (t / "rd").string(), entries);
  cpio::Meta meta;
  meta.entries = cpio::metaOf(entries);
  std::string text = cpio::formatMeta(meta);
  // The text is the octal mode, uid and gid of init. Its mode occurs once in the sample, so the
  // first match is the right line, and the spaces around it keep it from matching inside another
  // number.
  auto at = text.find(" 100750 0 2000 ");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 15 characters long, counting the spaces at each end, so exactly the three
  // fields are replaced.
  text.replace(at, 15, " 100700 0 1000 ");
  auto back = parseBytes(archiveOf(cpio::build((t / "rd").string(), cpio::parseMeta("m", text))));
  EXPECT_EQ(back[1].mode, 0100700u);
  EXPECT_EQ(back[1].gid, 1000u);
  EXPECT_EQ(back[4 + 0].name, "bin");
  EXPECT_EQ(back[5].data, "");  // hard link keeps its bytes on one name only
  EXPECT_EQ(back[6].data, "hard linked bytes");
}

// Raw archive bytes for hostile headers.
std::string rawHeader(const char* magic, uint32_t mode, uint32_t filesize, uint32_t namesize) {
  // The extra byte is for the NUL that snprintf adds. The header itself is a 6-character magic and
  // 13 fields of 8 hex digits, 110 bytes in all.
  char h[cpio::kHeaderSize + 1];
  // The fields are inode, mode, uid, gid, link count, time, file size, two pairs of device
  // numbers, name size and check. The sizes are written as given, so a header can claim more than
  // the archive holds.
  std::snprintf(h, sizeof h, "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic, 1u, mode, 0u,
                0u, 1u, 0u, filesize, 0u, 0u, 0u, 0u, namesize, 0u);
  // Only the header is returned. Callers append the name, its padding and the data themselves.
  return std::string(h, cpio::kHeaderSize);
}

struct HostileCase {
  const char* label;
  std::string archive;
  const char* message;  // part of the expected error
};

TEST(CpioHostile, RefusedWithAClearErrorAndNothingOutside) {
  // The writer has to let bad names through, because a throw here would come before the try block
  // that expects the refusal.
  auto arch = [](std::vector<cpio::Entry> v) {
    v.push_back(trailer());
    return cpio::write(v);
  };
  // The name is 8 bytes with a NUL in the middle, so the length is passed explicitly or the
  // literal would end at "ab". Header and name make 118 bytes, and two zeros pad them to 120, a
  // multiple of four.
  std::string nulName =
      rawHeader("070701", 0100644, 0, 8) + std::string("ab\0cdef\0", 8) + std::string(2, '\0');
  // The huge sizes guard against sums that wrap. With file size 0xfffffff0 the data starts at 110
  // + 2 = 112, and 112 + 4294967280 in 32 bits would come to 96, which lies inside the 115-byte
  // archive, so the end has to be worked out in a wider type.
  std::vector<HostileCase> cases = {
      {"dot-dot", arch({cpioEntry("../escape", 0100644, "x")}), "component \"..\" is a dot name"},
      {"inner dot-dot", arch({cpioEntry("a/../../escape", 0100644, "x")}), "component \"..\" is a dot name"},
      {"absolute", arch({cpioEntry("/tmp/escape", 0100644, "x")}), "absolute name"},
      {"empty component", arch({cpioEntry("a//b", 0100644, "x")}), "component \"\" is empty"},
      {"dot component", arch({cpioEntry("a/./b", 0100644, "x")}), "component \".\" is a dot name"},
      {"through a link", arch({cpioEntry("link", 0120777, ".."), cpioEntry("link/escape", 0100644, "x")}),
       "not a folder"},
      {"through an absolute link",
       arch({cpioEntry("l", 0120777, "/tmp"), cpioEntry("l/escape", 0100644, "x")}), "not a folder"},
      {"unknown type", arch({cpioEntry("odd", 0170644, "")}), "unknown file type"},
      {"NUL in name", nulName, "name holds a NUL"},
      {"name size 4 GiB", rawHeader("070701", 0100644, 0, 0xffffffff) + "x", "name size 4294967295"},
      {"name size zero", rawHeader("070701", 0100644, 0, 0), "name size 0"},
      {"file size past end", rawHeader("070701", 0100644, 0xfffffff0, 2) + std::string("a\0", 2) + "xyz",
       "runs past the end"},
      {"bad hex", std::string("070701") + std::string(104, 'z'), "not hexadecimal"},
      {"odc magic", std::string("070707") + std::string(104, '0'), "unsupported cpio format"},
      {"truncated header", std::string("0707010000"), "truncated header"},
      {"garbage", std::string("hello world"), "no header at offset 0"},
      {"crc mismatch",
       [] {
         auto e = cpioEntry("f", 0100644, "data");
         e.crcFormat = true;
         std::string s = cpio::write({e, trailer()});
         // The check is the 13th field, so it starts at 6 + 8 * 12 = 102 and its last digit is at
         // 109. The bytes of "data" add up to 410, or 0x19A, so the last digit changes from A to 0
         // and no longer matches.
         s[6 + 8 * 12 + 7] = '0';  // break the check field
         return s;
       }(),
       "checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    fs::create_directory(t / "out");
    // The target folder lies two levels down, so a name that climbs one level lands in out, where
    // the scan below still finds it.
    fs::create_directory(t / "out/rd");
    try {
      // Some cases are refused by the parser and others only by extraction, so both calls share
      // one try block and both errors must begin with the archive name.
      auto entries = parseBytes(c.archive);
      cpio::extract("test.cpio", (t / "out/rd").string(), entries);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("test.cpio", 0), 0u) << e.what();
    }
    // The scan covers the target folder as well, so a refused entry may not even be written inside
    // it.
    for (const auto& p : fs::recursive_directory_iterator(t.path()))
      EXPECT_EQ(p.path().filename().string().find("escape"), std::string::npos) << p.path();
    // An absolute name would land outside t, where the scan cannot see it, so that path is checked
    // directly.
    EXPECT_FALSE(fs::exists("/tmp/escape"));
  }
}

// Names are held to the one policy of every extractor: a backslash or a control byte is an
// ordinary byte of one name, which lands inside the folder.
TEST(CpioHostile, OddBytesStayInsideOneName) {
  TempDir t;
  fs::create_directory(t / "rd");
  std::vector<cpio::Entry> v = {cpioEntry("..\\escape", 0100644, "x"), cpioEntry("a\nb", 0100644, "y"),
                                trailer()};
  cpio::extract("test.cpio", (t / "rd").string(), parseBytes(cpio::write(v)));
  EXPECT_EQ(readFile(t / "rd" / "..\\escape"), "x");
  EXPECT_EQ(readFile(t / "rd" / "a\nb"), "y");
  // A count of one means that rd is still the only thing in t, so neither name created anything
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

TEST(CpioHostile, BrokenMetadataFileIsRefused) {
  const char* header = "brelvane-ramdisk-meta 1\n";
  // All but the first case start with a valid header line, so the error comes from the entry line.
  // Each entry is a valid line spoiled at one point: a digit, a missing name, a second word, a
  // number above 32 bits or a broken escape. A space separates fields, so a name that holds one
  // must be written with an escape.
  std::vector<std::pair<std::string, const char*>> cases = {
      {"not meta\n", "not a ramdisk metadata file"},
      {std::string(header) + "070701 1 9x9 0 0 1 0 0 0 0 0 0 1 0 a\n", "mode is not an octal number"},
      {std::string(header) + "070701 1 100644 0 0 1 0 0 0 0 0 0 1 0\n", "malformed entry line"},
      {std::string(header) + "070701 1 100644 0 0 1 0 0 0 0 0 0 1 0 a b\n", "extra text"},
      {std::string(header) + "070701 99999999999 100644 0 0 1 0 0 0 0 0 0 1 0 a\n", "out of range"},
      {std::string(header) + "070701 1 100644 0 0 1 0 0 0 0 0 0 1 0 a%zz\n", "bad %XX escape"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      cpio::parseMeta("ramdisk.meta", text);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(CpioHostile, BuildNeverFollowsALinkPlantedInTheFolder) {
  TempDir t;
  fs::create_directory(t / "rd");
  fs::create_directory(t / "outside");
  writeFile(t / "outside/secret", "secret");
  // The metadata below records dir as a folder, but on disk it is now a link to a folder outside.
  // Reading dir/secret by its plain path would pass through the link and pack the outside file.
  fs::create_directory_symlink(t / "outside", t / "rd/dir");
  cpio::Meta meta;
  meta.entries = cpio::metaOf({cpioEntry("dir", 040755), cpioEntry("dir/secret", 0100644, "old"), trailer()});
  // The test does not fix what becomes of the two entries, only that the outside content is in
  // none of them.
  for (const auto& e : parseBytes(archiveOf(cpio::build((t / "rd").string(), meta))))
    EXPECT_NE(e.data, "secret") << e.name;
}

// The archive is written after the folder was listed: a file that changed meanwhile must
// be refused with its path, never packed cut or padded.
TEST(CpioHostile, FileChangedAfterListingIsRefused) {
  struct Case {
    const char* label;
    // In the checksum format the header carries the sum of the bytes, so the writer needs the
    // file's content before it can write the header. That makes it a case of its own.
    bool crc;
    std::function<void(const fs::path&)> change;
    const char* message;
  };
  // init starts at 5000 bytes, so the first case grows it by a single byte. The link points at a
  // file that exists and can normally be read, so the open fails only if links are not followed.
  std::vector<Case> cases = {
      {"grown", false, [](const fs::path& f) { writeFile(f, seededBytes("init", 5001)); }, "changed size"},
      {"shrunk", false, [](const fs::path& f) { writeFile(f, "cut"); }, "changed size"},
      {"crc format, grown", true, [](const fs::path& f) { writeFile(f, seededBytes("init", 9000)); },
       "changed size"},
      {"made a folder", false, [](const fs::path& f) { fs::remove(f), fs::create_directory(f); },
       "no longer a regular file"},
      {"made a link", false, [](const fs::path& f) { fs::remove(f), fs::create_symlink("/etc/passwd", f); },
       "cannot open"},
      {"removed", false, [](const fs::path& f) { fs::remove(f); }, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    fs::create_directory(t / "rd");
    auto entries = sampleEntries();
    entries[1].crcFormat = c.crc;
    cpio::extract("test.cpio", (t / "rd").string(), entries);
    cpio::Meta meta;
    meta.entries = cpio::metaOf(entries);
    auto built = cpio::build((t / "rd").string(), meta);
    // The change falls between build, which lists the folder, and archiveOf, which reads the
    // content. Made any earlier, it would be an ordinary edit and be packed.
    c.change(t / "rd/init");
    try {
      // The writer is expected to throw, so the size check inside archiveOf is not reached.
      archiveOf(built);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      // The error must begin with the file's full path on disk rather than the archive name, since
      // it is the folder that changed.
      EXPECT_EQ(std::string(e.what()).rfind((t / "rd/init").string() + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}
