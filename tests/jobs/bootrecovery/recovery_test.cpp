// The "Recovery" tab driven as a user would, with the real bootimg.exe.
#include <QTimer>

#include "bootrecovery_fixture.h"

using brelvane::Answer;

namespace bootrecoverytest {
namespace {

const QString kUnpackScript =
    "@echo off\nren recovery.img boot.img\n..\\bin\\bootimg.exe --unpack-bootimg >> log.txt 2<&1";
const QString kRepackScript =
    "@echo off\n..\\bin\\bootimg.exe --repack-bootimg >> log.txt 2<&1\necho back output: recovery-new.img >> "
    "log.txt\nren boot-new.img recovery-new.img";

class RecoveryTab : public BootRecoveryTest {
 protected:
  QStringList unpackSeeingLog() {
    QStringList during;
    QTimer::singleShot(0, [&] { during = log(); });
    form().unpackbtn4->click();
    return during;
  }
  void repack(Answer rename) {
    prompts().answers.push_back(rename);
    form().repackbtn4->click();
  }
  void expectButtons(bool unpack, bool repack) {
    EXPECT_EQ(form().unpackbtn4->isEnabled(), unpack);
    EXPECT_EQ(form().repackbtn4->isEnabled(), repack);
  }
  QString done() { return "recovery image extracted in : " + path() + "recovery"; }
  QString created() { return "Created new recovery in : " + path() + "recovery"; }
};

// The whole cycle, with an earlier recovery-old.img that the tidy-up replaces.
TEST_F(RecoveryTab, CopyUnpackTidyRepackAndRename) {
  const MadeImage img = makeBootImage(sources.path(), "twrp.img", "first");
  const ToolLines tool = toolLines(img.file);
  fs::create_directories(recovery());
  writeFile(recovery() / "recovery-old.img", "an earlier unpack's image");

  choose(form().Browse6, q(img.file));
  EXPECT_EQ(prompts().lastOpenDialog.Filter, "Recovery IMG|recovery.img|Tous les fichiers|*.*");
  EXPECT_EQ(prompts().lastOpenDialog.InitialDir, path());
  EXPECT_EQ(form().Edit6->text(), q(img.file));
  EXPECT_EQ(form().Memod->text(), QString::number(fs::file_size(img.file) / 1024));
  EXPECT_TRUE(form().CheckBox4->isChecked());
  expectButtons(true, false);

  EXPECT_EQ(unpackSeeingLog(),
            (QStringList{"Please wait while unpacking recovery image ..", "Coping file to recovery folder"}));
  EXPECT_EQ(log(), tool.unpack + QStringList({" ", done()}));
  EXPECT_EQ(prompts().log,
            (QStringList{"openFile: " + prompts().lastOpenDialog.Filter + " | " + path(), "beep"}));
  EXPECT_EQ(form().Memo3->toPlainText(), kUnpackScript);
  EXPECT_EQ(readFile(recovery() / "kernel"), img.kernel);
  EXPECT_EQ(readFile(recovery() / "recovery-old.img"), img.bytes);
  for (const char* gone : {"recovery.img", "boot.img", "boot-old.img", "log.txt", "unpkreco.bat"})
    EXPECT_FALSE(fs::exists(recovery() / gone)) << gone;
  expectButtons(false, true);
  EXPECT_EQ(form().Edit6->text(), q(sources.path()) + "/");

  repack(Answer::Yes);
  QStringList expected = tool.repack;
  expected.removeLast();  // with the script's echo, the two lines the job drops
  expected << "output: recovery-new.img"
           << " " << created() << "output recovery-new.img was renamed to recovery.img";
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(prompts().messages(), QStringList{"New recovery created . Rename it to recovery.img ?"});
  EXPECT_EQ(form().Memo3->toPlainText(), kRepackScript);
  EXPECT_EQ(readFile(recovery() / "recovery.img"), img.bytes);
  for (const char* gone : {"recovery-new.img", "boot-new.img", "log.txt", "repkreco.bat"})
    EXPECT_FALSE(fs::exists(recovery() / gone)) << gone;
  expectButtons(true, false);
  EXPECT_EQ(form().Edit6->text(), q(sources.path()) + "/recovery.img");

  // The renamed image, left in the folder, is the next unpack's input: the copy is refused.
  EXPECT_EQ(unpackSeeingLog(),
            (QStringList{"Please wait while unpacking recovery image ..", "Coping file to recovery folder"}));
  EXPECT_EQ(readFile(recovery() / "recovery-old.img"), img.bytes);
  EXPECT_FALSE(fs::exists(recovery() / "recovery.img"));
}

// A recovery-new.img kept from an earlier repack blocks the script's rename: the new image
// still takes the name recovery-new.img, which the log names and a Yes installs.
TEST_F(RecoveryTab, EarlierRecoveryNewImgGivesWayToTheNewImage) {
  const MadeImage img = makeBootImage(sources.path(), "recovery.img", "first");
  choose(form().Browse6, q(img.file));
  unpackSeeingLog();
  writeFile(recovery() / "recovery-new.img", "an older build");
  repack(Answer::Yes);
  const QStringList lines = log();
  EXPECT_EQ(lines.mid(lines.size() - 4),
            (QStringList{"output: recovery-new.img", " ", created(),
                         "output recovery-new.img was renamed to recovery.img"}));
  EXPECT_EQ(readFile(recovery() / "recovery.img"), img.bytes);
  for (const char* gone : {"recovery-new.img", "boot-new.img"})
    EXPECT_FALSE(fs::exists(recovery() / gone)) << gone;
}

// A source that is the folder's own recovery.img is not copied.
TEST_F(RecoveryTab, SourceInTheRecoveryFolderIsNotCopied) {
  const MadeImage img = makeBootImage(recovery(), "recovery.img", "first");
  choose(form().Browse6, path() + "recovery/recovery.img");
  EXPECT_EQ(unpackSeeingLog(), QStringList{"Please wait while unpacking recovery image .."});
  EXPECT_EQ(readFile(recovery() / "kernel"), img.kernel);
  EXPECT_EQ(readFile(recovery() / "recovery-old.img"), img.bytes);
}

// Unlike the boot tab, a new choice after an unpack does not offer Unpack again.
TEST_F(RecoveryTab, NewChoiceAfterUnpackKeepsTheButtons) {
  const MadeImage first = makeBootImage(sources.path(), "recovery.img", "first");
  choose(form().Browse6, q(first.file));
  unpackSeeingLog();
  const fs::path second = sources / "other.img";
  writeFile(second, std::string(5000, 'x'));
  choose(form().Browse6, q(second));
  EXPECT_EQ(form().Edit6->text(), q(second));
  EXPECT_EQ(form().Memod->text(), "4");
  expectButtons(false, true);
  choose(form().Browse6, "");
  expectButtons(false, true);
}

TEST_F(RecoveryTab, OpenFolderAsksTheShellOnly) {
  form().BitBtn1->click();
  EXPECT_EQ(prompts().log, QStringList{"openFolder: " + path() + "recovery"});
  EXPECT_FALSE(fs::exists(recovery()));
}

// A damaged image: reported with the tool's reason; the input is put back as it was (a copy
// of ours removed, an image that was in the folder renamed back) and no backup is lost.
TEST_F(RecoveryTab, DamagedImageIsReportedAndTheFolderKept) {
  for (const bool copied : {true, false}) {
    SCOPED_TRACE(copied ? "copied" : "already in the folder");
    fs::remove_all(recovery());
    fs::create_directories(recovery());
    writeFile(recovery() / "recovery-old.img", "the last good image");
    const std::string damaged = "ANDROID!" + seededBytes("damaged", 3000);
    const fs::path source = copied ? sources / "recovery.img" : recovery() / "recovery.img";
    writeFile(source, damaged);
    choose(form().Browse6, q(source));
    form().unpackbtn4->click();
    EXPECT_TRUE(prompts().log.last().startsWith("Error: Recovery image not extracted from \"" + path() +
                                                "recovery/recovery.img\".\nbootimg.exe: "))
        << prompts().log.last().toStdString();
    EXPECT_FALSE(prompts().log.contains("beep"));
    EXPECT_TRUE(log().last().startsWith("bootimg.exe: "));
    EXPECT_EQ(readFile(recovery() / "recovery-old.img"), "the last good image");
    const std::vector<std::string> left = copied
                                              ? std::vector<std::string>{"recovery-old.img"}
                                              : std::vector<std::string>{"recovery-old.img", "recovery.img"};
    EXPECT_EQ(filesIn(recovery()), left);
    if (!copied) {
      EXPECT_EQ(readFile(recovery() / "recovery.img"), damaged);
    }
    expectButtons(true, false);
  }
}

}  // namespace
}  // namespace bootrecoverytest
