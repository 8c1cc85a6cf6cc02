// START in Repack mode: packer line forms, the pair, the checksum file, and each failure.
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "newdat_fixture.h"

using namespace testsupport;
using namespace newdattest;
using brelvane::Answer;

namespace {

// The expected refusal for a path that cannot be quoted in a script line, with the path shown as
// it was given.
QString unfit(const QString& path) {
  return "The path \"" + path +
         "\" cannot be passed to the tools: it holds a double quote, a backslash or a line break. "
         "Rename it, then choose it again.";
}

class NewDatRepack : public ::testing::Test {
 protected:
  void SetUp() override { binWithout(fx, {}); }  // a Bin of this test's own for the scripts
  QString path() const { return q(fx.programFolder()) + "/"; }
  // Repack mode with the folder chosen and its size confirmed (manual size), the transfer
  // list found in the program's folder.
  void chooseFolder(const fs::path& folder) {
    // The list must exist before browse2 is clicked, since that click looks for it and fills
    // Edit3.
    writeFile(fx / "system.transfer.list", "old list\n");
    f.rb4->click();
    p.folders.push_back(q(folder));
    // Yes makes the size manual, so 100 Mb are added to it when the job starts.
    p.answers.push_back(Answer::Yes);
    f.browse2->click();
    ASSERT_EQ(f.Edit2->text(), q(folder));
    ASSERT_EQ(f.Edit3->text(), path() + "system.transfer.list");
  }
  // The click on CheckBox5 unticks the default contexts and so enables Browse4; in the other order
  // Browse4 would still be disabled and its click would do nothing.
  void chooseContexts(const fs::path& file) {
    f.CheckBox5->click();
    p.files.push_back(q(file));
    f.Browse4->click();
  }
  // The state that every ended job must leave, failed or not: browse2 usable, gauge at zero,
  // timers off and the working files gone from Bin. rb3 is not checked here because it depends on
  // the outcome.
  void expectStopped() {
    EXPECT_TRUE(f.browse2->isEnabled());
    EXPECT_EQ(f.Gauge1->value(), 0);
    EXPECT_FALSE(f.Timer4b->isActive());
    EXPECT_FALSE(f.Timer5->isActive());
    EXPECT_FALSE(f.Timer6->isActive());
    for (const char* leftover : {"Bin/msize.bat", "Bin/fciv.bat", "Bin/sizelog.txt"})
      EXPECT_FALSE(fs::exists(fx / leftover)) << leftover;
  }
  void requirePacker() { REQUIRE_PEER("e2fsck"); }

  // Order matters: f and p are references into fx, so fx must be built before them. work comes
  // first and is therefore removed last, after the window is gone.
  TempDir work;
  WindowFixture fx;
  TForm1& f = fx.form();
  ScriptedPrompts& p = fx.prompts();
};

// The four packer lines, with 64-bit byte counts (2048 MB and more) and the manual +100;
// run with no packer in Bin, so each ends at the packing check. A leftover script never runs.
TEST_F(NewDatRepack, PackerLineForms) {
  binWithout(fx, {"make_ext4fs.exe"});
  const fs::path other = work / "my system";
  const fs::path ctx = work / "ctx dir/file_contexts";
  // ownFolder selects the bare name system over a quoted full path, defaultContexts selects the
  // AOSP file over a quoted custom one, and readOnly stands for the automatic size, which gets no
  // extra 100 Mb.
  struct Case {
    bool ownFolder, defaultContexts, readOnly;
    // Sizes become bytes: automatic 1024 gives 1024 * 1048576 = 1073741824, while manual 1024
    // gives 1124 * 1048576 = 1178599424. 2048 gives 2147483648, one more than a signed 32-bit
    // number holds, and manual 5000 gives 5100 * 1048576 = 5347737600, beyond unsigned 32 bits
    // too.
    QString size, line;
  } cases[] = {
      {true, true, true, "1024",
       "Bin\\make_ext4fs.exe -T 0 -S bin\\file_contexts_AOSP -l 1073741824 -a system system.img system >> "
       "Bin\\sizelog.txt"},
      {true, false, false, "1024",
       "Bin\\make_ext4fs.exe -T 0 -S \"" + q(ctx) +
           "\" -l 1178599424 -a system system.img system >> Bin\\sizelog.txt"},
      {false, true, true, "2048",
       "Bin\\make_ext4fs.exe -T 0 -S bin\\file_contexts_AOSP -l 2147483648 -a system system.img \"" +
           q(other) + "\" >> Bin\\sizelog.txt"},
      {false, false, false, "5000",
       "Bin\\make_ext4fs.exe -T 0 -S \"" + q(ctx) + "\" -l 5347737600 -a system system.img \"" + q(other) +
           "\" >> Bin\\sizelog.txt"},
  };
  f.rb4->click();
  for (const Case& c : cases) {
    p.log.clear();
    // If this old script were run instead of being replaced, it would create stale.txt, which is
    // checked for below.
    writeFile(fx / "Bin/msize.bat", "@echo off\r\necho stale >> stale.txt\r\n");
    f.Edit2->setText(c.ownFolder ? path() + "system" : q(other));
    f.Edit3->setText("/lists/system.transfer.list");
    f.CheckBox5->setChecked(c.defaultContexts);
    f.Edit4->setText(c.defaultContexts ? "" : q(ctx));
    f.Memob->setReadOnly(c.readOnly);
    f.Memob->setText(c.size);
    f.startbtn2->click();
    // The whole script buffer is compared, so nothing from an earlier case may remain in it.
    EXPECT_EQ(scriptLines(f), (QStringList{"@echo off", c.line}));
    EXPECT_EQ(p.log, QStringList{"Plain: Something went wrong .. !"});
    const QStringList log = logLines(f);
    // The shell's complaint about the absent packer has to reach the log, as the message box does
    // not give the cause.
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{" ",
                           "'Bin\\make_ext4fs.exe' is not recognized as an internal or "
                           "external command, operable program or batch file."}));
    EXPECT_FALSE(fs::exists(fx / "stale.txt"));
    expectStopped();
  }

  // Without the default contexts file the message says so, whichever file was named.
  binWithout(fx, {"make_ext4fs.exe", "file_contexts_AOSP"});
  p.log.clear();
  // The boxes still hold the last case, with a custom contexts file, yet the message names
  // File_contexts_AOSP.
  f.startbtn2->click();
  EXPECT_EQ(p.log, QStringList{"Plain: Something went wrong . File_contexts_AOSP not found !"});
  expectStopped();
}

// Refusals before anything is disabled or started.
TEST_F(NewDatRepack, Refusals) {
  f.rb4->click();
  f.Edit3->setText("/l/system.transfer.list");
  f.Memob->setText("100");
  // A missing folder or a wrongly named contexts file is answered in its own box, so prompts is
  // empty and edit2After or edit4After changes. The other refusals open a message and leave the
  // boxes alone. Both spellings of the folder request, with and without the comma, count as no
  // folder chosen.
  struct Case {
    QString edit2, edit3;
    bool defaultContexts;
    QString edit4, memob;
    QStringList prompts;
    QString edit2After, edit4After;
  } cases[] = {
      {"Please select the system folder !",
       "/l/system.transfer.list",
       true,
       "",
       "100",
       {},
       "Please, select the system folder !",
       ""},
      {"Please, select the system folder !",
       "/l/system.transfer.list",
       true,
       "",
       "100",
       {},
       "Please, select the system folder !",
       ""},
      {"/s",
       "Please select transfer list ",
       true,
       "",
       "100",
       {"Plain: Please, select transfer list"},
       "/s",
       ""},
      {"/s", "/l/system.transfer.lst", true, "", "100", {"Plain: Please, select transfer list"}, "/s", ""},
      {"/s",
       "/l/system.transfer.list",
       false,
       "/c/file_contexts.txt",
       "100",
       {},
       "/s",
       "Use custom contexts"},
      {"/s\"x", "/l/system.transfer.list", true, "", "100", {"Plain: " + unfit("/s\"x")}, "/s\"x", ""},
      {"/s",
       "/l/system.transfer.list",
       false,
       "/c\"/file_contexts",
       "100",
       {"Plain: " + unfit("/c\"/file_contexts")},
       "/s",
       "/c\"/file_contexts"},
      {"/s",
       "/l/system.transfer.list",
       true,
       "",
       "12a",
       {"Error: '12a' is not a valid integer value"},
       "/s",
       ""},
      {"/s", "/l/system.transfer.list", true, "", "", {"Error: '' is not a valid integer value"}, "/s", ""},
      {"/s",
       "/l/system.transfer.list",
       true,
       "",
       "99999999999999",
       {"Error: The size 99999999999999 Mb is too large."},
       "/s",
       ""},
  };
  for (const Case& c : cases) {
    p.log.clear();
    f.Memo1->setPlainText("earlier");
    f.Edit2->setText(c.edit2);
    f.Edit3->setText(c.edit3);
    f.CheckBox5->setChecked(c.defaultContexts);
    f.Edit4->setText(c.edit4);
    // 99999999999999 Mb is a valid integer, but times 1048576 it is about 1.05e20 bytes, above the
    // 64-bit limit of about 9.2e18. It therefore gets the "too large" message and not the one for
    // "12a" or an empty box.
    f.Memob->setText(c.memob);
    f.startbtn2->click();
    EXPECT_EQ(p.log, c.prompts) << s(c.edit2) << " " << s(c.memob);
    EXPECT_EQ(f.Edit2->text(), c.edit2After);
    EXPECT_EQ(f.Edit4->text(), c.edit4After);
    EXPECT_TRUE(f.browse2->isEnabled());
    // No script on disk shows that the refusal came before the job wrote anything.
    EXPECT_FALSE(fs::exists(fx / "Bin/msize.bat"));
  }
}

// The program's own "system" folder with the default contexts: the pair rebuilds to a clean
// image with the tree, and sha1_system.txt names only the new dat's checksum.
TEST_F(NewDatRepack, OwnFolderDefaultContexts) {
  requirePacker();
  makeTree(fx / "system");
  // An old checksum file of four lines; the exact comparison below proves that none of them
  // survives.
  writeFile(fx / "sha1_system.txt",
            "//\r\n//\r\n//\r\n0123456789012345678901234567890123456789 system.new.dat\r\n");
  writeFile(fx / "system.img", "stale");
  chooseFolder(fx / "system");
  f.startbtn2->click();
  // The four files of makeTree add up to 300000 + 20 + 70000 + 17 = 370037 bytes. That is 0 whole
  // Mb, so the manual size comes to 0 + 100 = 100 Mb, or the 104857600 bytes in the log below.
  EXPECT_EQ(p.messages(), QStringList{"Total system folder is  " + QString::number(300000 + 20 + 70000 + 17) +
                                      " bytes . "});
  EXPECT_FALSE(fs::exists(fx / "system.img"));
  ASSERT_TRUE(fs::exists(fx / "system.new.dat"));
  EXPECT_EQ(readFile(fx / "sha1_system.txt"), sha1sumOf(fx / "system.new.dat") + " system.new.dat\r\n");
  const auto datBytes = static_cast<qint64>(fs::file_size(fx / "system.new.dat"));
  // After the job the size box shows the new dat's size in whole Mb, rounded down.
  EXPECT_EQ(f.Memob->text(), QString::number(datBytes / 1048576));
  const QStringList log = logFrom(f, " ");
  EXPECT_EQ(log.mid(log.size() - 7),
            (QStringList{" ", "File size : 104857600 bytes = 100 Mbytes",
                         "Please wait while converting system.img ext4 to new Dat ..",
                         "Creating New dat : " + QString::number(datBytes) + " bytes .. Done .", "",
                         "Generating checksum value .. Ok",
                         "Dat file and system.transfer.list created in : " + path()}))
      << s(f.Memo1->toPlainText());
  EXPECT_TRUE(f.rb3->isEnabled());
  expectStopped();

  expectPairRebuildsCleanImage(fx / "system.new.dat", fx / "system.transfer.list", work / "rebuilt.img");
  // debugfs reads the file straight out of the image, so nothing has to be mounted. The path
  // starts at app because the image's root is the system folder itself.
  const RunResult r =
      run({peerPath("debugfs"), "-R", "cat /app/Settings/Settings.apk", (work / "rebuilt.img").string()});
  // A plain comparison under EXPECT_TRUE keeps 300000 bytes of binary data out of a failure
  // report.
  EXPECT_TRUE(r.out == seededBytes("Settings.apk", 300000));
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// Unpack a pair, then repack the extracted "system" with the automatic size (the unpacked
// image's): the new pair rebuilds to a clean image holding the same files.
TEST_F(NewDatRepack, UnpackThenRepackAutoSize) {
  requirePacker();
  makeTree(work / "tree");
  // 12 instead of the default 8, so that the size can be followed through imsize, Memob and the
  // log.
  makeImage(work / "tree", work / "original.img", 12);
  makePair(work / "original.img", fx / "system.new.dat", fx / "system.transfer.list");
  p.files.push_back(q(fx / "system.new.dat"));
  f.browse2->click();
  p.answers.push_back(Answer::No);
  f.startbtn2->click();
  ASSERT_TRUE(fs::exists(fx / "system/app/Settings/Settings.apk")) << s(p.log.join("\n"));
  EXPECT_EQ(f.imsize->text(), "12");

  f.rb4->click();
  p.folders.push_back(path() + "system");
  // Closing the box keeps the size automatic: Memob takes the 12 from imsize and is read-only.
  p.answers.push_back(Answer::Closed);
  f.browse2->click();
  EXPECT_EQ(f.Memob->text(), "12");
  EXPECT_TRUE(f.Memob->isReadOnly());
  f.startbtn2->click();
  ASSERT_TRUE(fs::exists(fx / "system.new.dat")) << s(p.log.join("\n"));
  // 12 * 1048576 = 12582912, so the automatic size is used without the extra 100 Mb.
  EXPECT_TRUE(logLines(f).contains("File size : 12582912 bytes = 12 Mbytes")) << s(f.Memo1->toPlainText());
  expectPairRebuildsCleanImage(fx / "system.new.dat", fx / "system.transfer.list", work / "rebuilt.img");
  const RunResult r =
      run({peerPath("debugfs"), "-R", "cat /framework/framework.jar", (work / "rebuilt.img").string()});
  EXPECT_TRUE(r.out == seededBytes("framework.jar", 70000));
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// Another folder (a blank in its name) with a custom contexts file: its labels are in the image.
TEST_F(NewDatRepack, OtherFolderCustomContexts) {
  requirePacker();
  const fs::path folder = work / "my system";
  makeTree(folder);
  fs::create_directories(work / "ctx dir");
  // The apk's path, /system/app/Settings/Settings.apk, matches both patterns; the test expects the
  // label of the narrower one, which the default contexts could not supply.
  writeFile(work / "ctx dir/file_contexts",
            "/system(/.*)?            u:object_r:system_file:s0\n"
            "/system/app(/.*)?        u:object_r:brelvane_test_file:s0\n");
  chooseFolder(folder);
  chooseContexts(work / "ctx dir/file_contexts");
  f.startbtn2->click();
  ASSERT_TRUE(fs::exists(fx / "system.new.dat")) << s(p.log.join("\n"));
  EXPECT_EQ(readFile(fx / "sha1_system.txt"), sha1sumOf(fx / "system.new.dat") + " system.new.dat\r\n");
  EXPECT_EQ(logLines(f).last(), "Dat file and system.transfer.list created in : " + path());
  expectStopped();
  expectPairRebuildsCleanImage(fx / "system.new.dat", fx / "system.transfer.list", work / "rebuilt.img");
  // The label is stored in the security.selinux attribute of the file inside the image.
  const RunResult r = run({peerPath("debugfs"), "-R", "ea_get /app/Settings/Settings.apk security.selinux",
                           (work / "rebuilt.img").string()});
  // Searched for and not compared whole, because debugfs prints more than the bare label.
  EXPECT_NE(r.out.find("u:object_r:brelvane_test_file:s0"), std::string::npos) << r.out << r.err;
}

// A converter that cannot start ends the job with a clear message, browse2 back and Timer5
// off; a stale dat from an earlier run is not left to pass for a result.
TEST_F(NewDatRepack, ConverterCannotStart) {
  requirePacker();
  binWithout(fx, {"rimg2sdat"});
  makeTree(work / "tree");
  writeFile(fx / "system.new.dat", "stale pair");
  chooseFolder(work / "tree");
  f.startbtn2->click();
  // The first message is the folder's size from chooseFolder, the second the converter's error.
  ASSERT_EQ(p.messages().size(), 2);
  EXPECT_TRUE(p.log.last().startsWith(
      "Error: Something went wrong . The converter Bin\\rimg2sdat could not be started !\n"))
      << s(p.log.last());
  EXPECT_FALSE(fs::exists(fx / "system.new.dat"));
  // Packing had succeeded, so its image is kept although no dat came of it.
  EXPECT_TRUE(fs::exists(fx / "system.img"));
  // The Yes in chooseFolder locked rb3, and it stays locked when the job ends without a dat.
  EXPECT_FALSE(f.rb3->isEnabled());
  expectStopped();
}

// A converter that runs but writes nothing: its message, the image kept, browse2 back.
TEST_F(NewDatRepack, ConverterFails) {
  requirePacker();
  binWithout(fx, {"rimg2sdat"});
  // /bin/false starts and exits with an error without writing, unlike the absent tool above. The
  // link can be made only after binWithout has left that name free, since create_symlink throws on
  // an existing one.
  fs::create_symlink("/bin/false", fx / "Bin/rimg2sdat");
  makeTree(work / "tree");
  chooseFolder(work / "tree");
  f.startbtn2->click();
  EXPECT_EQ(p.log.last(), "Plain: Something went wrong !");
  EXPECT_TRUE(fs::exists(fx / "system.img"));
  EXPECT_FALSE(fs::exists(fx / "system.new.dat"));
  EXPECT_FALSE(f.rb3->isEnabled());
  expectStopped();
}

// A checksum tool that writes nothing is reported, not passed off as "Ok"; the old
// checksum does not survive.
TEST_F(NewDatRepack, ChecksumMissing) {
  requirePacker();
  // Only the checksum tool is absent, so packing and conversion finish and the job fails at its
  // last step.
  binWithout(fx, {"fciv"});
  makeTree(work / "tree");
  writeFile(fx / "sha1_system.txt",
            "//\r\n//\r\n//\r\n0123456789012345678901234567890123456789 system.new.dat\r\n");
  chooseFolder(work / "tree");
  f.startbtn2->click();
  EXPECT_EQ(p.log.last(), "Plain: Something went wrong . No checksum of system.new.dat in sha1_system.txt !");
  EXPECT_TRUE(fs::exists(fx / "system.new.dat"));
  // The old digits must be gone, or they would pass for the new dat's checksum.
  EXPECT_EQ(readFile(fx / "sha1_system.txt").find("0123456789"), std::string::npos);
  const QStringList log = logLines(f);
  // The closing "created in" line still follows the failure, because the dat and its list were
  // made.
  EXPECT_EQ(
      log.mid(log.size() - 3),
      (QStringList{"Generating checksum value .. failed",
                   "'bin\\fciv' is not recognized as an internal or external command, operable program or "
                   "batch file.",
                   "Dat file and system.transfer.list created in : " + path()}));
  // Unlike after a failed conversion, rb3 is enabled again: the dat exists and only its checksum
  // is lacking.
  EXPECT_TRUE(f.rb3->isEnabled());
  expectStopped();
}

}  // namespace
