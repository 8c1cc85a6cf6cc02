// The new-dat unpack with the real converter and extractor.
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "newdat_fixture.h"

using namespace testsupport;
using namespace newdattest;
using brelvane::Answer;

namespace {

class NewDatUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    binWithout(fx, {});  // a Bin of this test's own: the job writes its scripts there
    REQUIRE_PEER("mke2fs");
    makeTree(tree.path());
    makeImage(tree.path(), work / "original.img");
  }
  QString path() const { return q(fx.programFolder()) + "/"; }
  // Chooses the pair through browse2 (the list beside it is found) and presses START.
  void unpack(const fs::path& dat) {
    p.files.push_back(q(dat));
    f.browse2->click();
    f.startbtn2->click();
  }
  void expectTabUsable() {
    EXPECT_TRUE(f.browse2->isEnabled());
    EXPECT_TRUE(f.startbtn2->isEnabled());
    EXPECT_TRUE(f.rb4->isEnabled());
    EXPECT_FALSE(f.Timer4->isActive());
    EXPECT_FALSE(f.Timer7->isActive());
    EXPECT_FALSE(fs::exists(fx / "Bin/dat2img.bat"));
  }

  TempDir tree, work;
  WindowFixture fx;
  TForm1& f = fx.form();
  ScriptedPrompts& p = fx.prompts();
};

// A pair in the program's folder: the short converter line, the exact image back, and
// (with the extractor) the tree in "system"; a second and third run keep one older copy.
TEST_F(NewDatUnpack, PairInProgramFolder) {
  makePair(work / "original.img", fx / "system.new.dat", fx / "system.transfer.list");
  p.answers.push_back(Answer::No);
  unpack(fx / "system.new.dat");
  EXPECT_EQ(scriptLines(f),
            (QStringList{"@echo off", "bin\\sdat2img.exe system.transfer.list system.new.dat system.img"}));
  ASSERT_TRUE(fs::exists(fx / "system.img"));
  EXPECT_TRUE(readFile(fx / "system.img") == readFile(work / "original.img"));
  EXPECT_EQ(p.messages(), QStringList{"System New Dat extracted. Do you want to open the folder ?"});
  EXPECT_EQ(readFile(fx / "system/app/Settings/Settings.apk"), seededBytes("Settings.apk", 300000));
  EXPECT_FALSE(fs::exists(fx / "system/.journal"));
  const QStringList log = logFrom(f, "Converting dat file to system.img ext4 .. Done");
  ASSERT_GE(log.size(), 4) << s(f.Memo1->toPlainText());
  EXPECT_EQ(log[1], " ");
  EXPECT_EQ(log[2], "Extracting file system ext4 .. ");
  EXPECT_EQ(log.last(), "File Dat extracted in system folder : " + path() + "system");
  EXPECT_EQ(f.imsize->text(), "8");
  EXPECT_EQ(brelvane::ImageSizeBytes, 8 * 1048576);
  EXPECT_FALSE(f.ProgressBar1->isVisible());
  expectTabUsable();

  // Second run: the first extraction moves to system_old; no cleaning line yet.
  writeFile(fx / "system/app/marker", "first");
  p.answers.push_back(Answer::Yes);
  f.startbtn2->click();
  EXPECT_EQ(p.log.last(), "openFolder: " + path() + "system");
  EXPECT_TRUE(fs::exists(fx / "system_old/app/marker"));
  EXPECT_FALSE(fs::exists(fx / "system/app/marker"));
  EXPECT_FALSE(logLines(f).contains("Cleaning old system folder .. Ok"));

  // Third run: the older copy is removed first.
  p.answers.push_back(Answer::No);
  f.startbtn2->click();
  EXPECT_FALSE(fs::exists(fx / "system_old/app/marker"));
  const QStringList log3 = logFrom(f, "Converting dat file to system.img ext4 .. Done");
  ASSERT_GE(log3.size(), 3);
  EXPECT_EQ(log3[1], " ");
  EXPECT_EQ(log3[2], "Cleaning old system folder .. Ok");
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// A pair elsewhere (a folder name with a blank): both full paths quoted, list first.
TEST_F(NewDatUnpack, PairElsewhereQuotedLine) {
  fs::create_directory(work / "my pair");
  makePair(work / "original.img", work / "my pair/system.new.dat", work / "my pair/system.transfer.list");
  p.answers.push_back(Answer::No);
  unpack(work / "my pair/system.new.dat");
  EXPECT_EQ(scriptLines(f),
            (QStringList{"@echo off", "bin\\sdat2img.exe \"" + q(work / "my pair/system.transfer.list") +
                                          "\" \"" + q(work / "my pair/system.new.dat") + "\" system.img"}));
  ASSERT_TRUE(fs::exists(fx / "system.img"));
  EXPECT_TRUE(readFile(fx / "system.img") == readFile(work / "original.img"));
  expectTabUsable();
}

QString unfit(const QString& path) {
  return "The path \"" + path +
         "\" cannot be passed to the tools: it holds a double quote, a backslash or a line break. "
         "Rename it, then choose it again.";
}

// Refusals before anything starts: names that differ (letter case too) and unsafe paths.
TEST_F(NewDatUnpack, Refusals) {
  struct Case {
    QString dat, list, message;
  } cases[] = {
      {"/a/System.new.dat", "/a/system.transfer.list", "Please, select system.new.dat file !"},
      {"/a/system.new.dat", "/a/system.transfer", "Please, select transfer list"},
      {"/a/system.new.dat", "Select transfer list !", "Please, select transfer list"},
      {"/a\"b/system.new.dat", "/a/system.transfer.list", unfit("/a\"b/system.new.dat")},
      {"/a/system.new.dat", "/a\nb/system.transfer.list", unfit("/a\nb/system.transfer.list")},
  };
  for (const Case& c : cases) {
    p.log.clear();
    f.Memo1->setPlainText("old");
    f.Edit2->setText(c.dat);
    f.Edit3->setText(c.list);
    f.startbtn2->click();
    EXPECT_EQ(p.log, QStringList{"Plain: " + c.message});
    EXPECT_EQ(f.Memo1->toPlainText(), "");
    expectTabUsable();
  }
}

// Each failing step ends with its message and the tab usable again.
TEST_F(NewDatUnpack, FailingSteps) {
  makePair(work / "original.img", fx / "system.new.dat", fx / "system.transfer.list");
  // A short dat file: the converter refuses it and leaves no image (a stale one is gone).
  std::string dat = readFile(fx / "system.new.dat");
  fs::create_directories(work / "short");
  writeFile(work / "short/system.new.dat", dat.substr(0, dat.size() / 2));
  fs::copy_file(fx / "system.transfer.list", work / "short/system.transfer.list");
  writeFile(fx / "system.img", "stale");
  unpack(work / "short/system.new.dat");
  EXPECT_EQ(p.messages(), QStringList{"Something went wrong .. !"});
  EXPECT_TRUE(logLines(f).last().startsWith("sdat2img.exe: "))
      << s(f.Memo1->toPlainText());  // the tool's reason
  EXPECT_FALSE(fs::exists(fx / "system.img"));
  EXPECT_FALSE(logLines(f).contains("Converting dat file to system.img ext4 .. Done"));
  expectTabUsable();

  // No converter in Bin.
  binWithout(fx, {"sdat2img.exe"});
  p.log.clear();
  unpack(fx / "system.new.dat");
  EXPECT_EQ(p.messages(), QStringList{"Something went wrong .. !"});
  EXPECT_EQ(logLines(f).last(),
            "'bin\\sdat2img.exe' is not recognized as an internal or external command, "
            "operable program or batch file.");
  expectTabUsable();

  // No extractor: the image stays, imsize is not updated.
  binWithout(fx, {"Vellicor.exe"});
  p.log.clear();
  f.ProgressBar1->show();
  p.files.push_back(q(fx / "system.new.dat"));
  f.browse2->click();
  f.imsize->setText("000");
  f.startbtn2->click();
  EXPECT_EQ(p.messages(), QStringList{"Something went wrong !"});
  EXPECT_TRUE(fs::exists(fx / "system.img"));
  EXPECT_EQ(f.imsize->text(), "000");
  EXPECT_FALSE(f.ProgressBar1->isVisible());
  EXPECT_EQ(logFrom(f, "Converting dat file to system.img ext4 .. Done").mid(1, 2),
            (QStringList{" ", "Extracting file system ext4 .. "}));
  EXPECT_TRUE(logLines(f).last().startsWith("bin\\Vellicor.exe: ")) << s(f.Memo1->toPlainText());
  expectTabUsable();
}

// A transfer list spelled in another letter case is found beside the dat file and reaches the
// converter under its own name.
TEST_F(NewDatUnpack, ListInAnotherLetterCase) {
  TempDir src;
  makePair(work / "original.img", src / "system.new.dat", src / "System.Transfer.List");
  p.answers.push_back(Answer::No);
  unpack(src / "system.new.dat");
  EXPECT_EQ(f.Edit3->text(), q(src / "System.Transfer.List"));
  EXPECT_EQ(scriptLines(f).last(), "bin\\sdat2img.exe \"" + q(src / "System.Transfer.List") + "\" \"" +
                                       q(src / "system.new.dat") + "\" system.img");
  EXPECT_TRUE(readFile(fx / "system.img") == readFile(work / "original.img"));
  EXPECT_EQ(p.messages(), QStringList{"System New Dat extracted. Do you want to open the folder ?"});
  EXPECT_EQ(readFile(fx / "system/app/Settings/Settings.apk"), seededBytes("Settings.apk", 300000));
}

// browse3, CheckBox5 and Browse4 stay usable while the converter runs: choosing starts no
// job, and the running job keeps the inputs it read when it started.
TEST_F(NewDatUnpack, ChoicesStayUsableWhileTheConverterRuns) {
  TempDir datDir, listDir;
  makePair(work / "original.img", datDir / "system.new.dat", listDir / "system.transfer.list");
  p.files.push_back(q(listDir / "system.transfer.list"));
  f.browse3->click();
  p.files.push_back(q(datDir / "system.new.dat"));
  f.browse2->click();
  gateTool(fx, "sdat2img.exe");
  whenTheToolRuns(fx.programFolder(), [&] {
    p.files.push_back("/elsewhere/system.transfer.list");
    f.browse3->click();
    f.CheckBox5->click();
    f.Browse4->click();  // does nothing in Unpack mode, and does not beep
  });
  p.answers.push_back(Answer::No);
  f.startbtn2->click();
  EXPECT_EQ(f.Edit3->text(), "/elsewhere/system.transfer.list");
  EXPECT_TRUE(f.Browse4->isEnabled());
  EXPECT_FALSE(p.log.contains("beep"));
  EXPECT_EQ(p.messages(), QStringList{"System New Dat extracted. Do you want to open the folder ?"});
  EXPECT_TRUE(readFile(fx / "system.img") == readFile(work / "original.img"));
}

// A script left by an interrupted run is replaced, never run.
TEST_F(NewDatUnpack, LeftoverScriptNeverRuns) {
  makePair(work / "original.img", fx / "system.new.dat", fx / "system.transfer.list");
  binWithout(fx, {"Vellicor.exe"});  // Bin is now a folder of our own: the leftover goes in it
  writeFile(fx / "Bin/dat2img.bat", "@echo off\r\necho stale >> stale.txt\r\n");
  unpack(fx / "system.new.dat");
  EXPECT_FALSE(fs::exists(fx / "stale.txt"));
  EXPECT_TRUE(readFile(fx / "system.img") == readFile(work / "original.img"));
  EXPECT_FALSE(fs::exists(fx / "Bin/dat2img.bat"));
}

}  // namespace
