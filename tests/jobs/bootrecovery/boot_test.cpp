// The " Boot" tab driven as a user would, with the real bootimg.exe.
#include <QTimer>

#include "app/unitvalues.h"
#include "bootrecovery_fixture.h"

using brelvane::Answer;

namespace bootrecoverytest {
namespace {

const QString kUnpackScript = "@echo off\n..\\bin\\bootimg.exe --unpack-bootimg >> log.txt 2<&1";
const QString kRepackScript = "@echo off\n..\\bin\\bootimg.exe --repack-bootimg >> log.txt 2<&1";

class BootTab : public BootRecoveryTest {
 protected:
  // Clicks Unpack and notes the log pane as it is while the tool runs.
  QStringList unpackSeeingLog(Answer openFolder = Answer::No) {
    QStringList during;
    QTimer::singleShot(0, [&] { during = log(); });
    prompts().answers.push_back(openFolder);
    form().unpackbtn3->click();
    return during;
  }
  void expectButtons(bool unpack, bool repack) {
    EXPECT_EQ(form().unpackbtn3->isEnabled(), unpack);
    EXPECT_EQ(form().repackbtn3->isEnabled(), repack);
  }
};

// The whole cycle: copy, unpack, repack, rename; the image comes back byte for byte.
TEST_F(BootTab, CopyUnpackRepackAndRenameGiveTheSameImage) {
  const MadeImage img = makeBootImage(sources.path(), "stock-boot.img", "first");
  const ToolLines tool = toolLines(img.file);

  choose(form().Browse5, q(img.file));
  EXPECT_EQ(prompts().lastOpenDialog.Filter, "Boot IMG|boot.img|Tous les fichiers|*.*");
  EXPECT_EQ(prompts().lastOpenDialog.InitialDir, path());
  EXPECT_EQ(form().Edit5->text(), q(img.file));
  const QString kb = QString::number(fs::file_size(img.file) / 1024);
  EXPECT_EQ(form().Memoc->text(), kb);
  EXPECT_EQ(form().imgsize->text(), kb);
  EXPECT_TRUE(form().Memoc->isReadOnly());
  EXPECT_TRUE(form().CheckBox3->isChecked());
  expectButtons(true, false);

  const QStringList during = unpackSeeingLog(Answer::Yes);
  EXPECT_EQ(during, (QStringList{"Please wait while unpacking boot image ..", "Coping file to boot folder"}));
  QStringList expected = tool.unpack;
  expected.removeLast();  // the tool's closing line
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(prompts().messages(), QStringList{"Boot image extracted. Open the folder ?"});
  EXPECT_TRUE(prompts().log.contains("openFolder: " + path() + "boot"));
  EXPECT_EQ(form().Memo3->toPlainText(), kUnpackScript);
  EXPECT_EQ(readFile(boot() / "kernel"), img.kernel);
  EXPECT_EQ(readFile(boot() / "dtb"), img.dtb);
  EXPECT_EQ(readFile(boot() / "boot-old.img"), img.bytes);  // the tool moved its input aside
  for (const char* gone : {"boot.img", "log.txt", "unpkboot.bat"})
    EXPECT_FALSE(fs::exists(boot() / gone)) << gone;
  expectButtons(false, true);
  EXPECT_EQ(form().Edit5->text(), q(sources.path()) + "/");

  prompts().answers.push_back(Answer::Yes);
  form().repackbtn3->click();
  expected = tool.repack;
  expected << " "
           << "Created new boot file in current folder : " + path() + "boot"
           << "output boot-new.img was renamed to boot.img";
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(prompts().messages().last(), "New boot image created . Rename it to boot.img ? ");
  EXPECT_EQ(form().Memo3->toPlainText(), kRepackScript);
  EXPECT_EQ(readFile(boot() / "boot.img"), img.bytes);
  for (const char* gone : {"boot-new.img", "log.txt", "repkboot.bat"})
    EXPECT_FALSE(fs::exists(boot() / gone)) << gone;
  expectButtons(true, false);
  EXPECT_EQ(form().Edit5->text(), q(sources.path()) + "/boot.img");
}

// A source that is already the folder's boot.img is not copied; earlier log.txt lines stay.
TEST_F(BootTab, SourceInTheBootFolderIsNotCopied) {
  const MadeImage img = makeBootImage(boot(), "boot.img", "first");
  const ToolLines tool = toolLines(img.file);
  writeFile(boot() / "log.txt", "earlier one\r\nearlier two\r\n");
  choose(form().Browse5, path() + "boot/boot.img");
  EXPECT_EQ(unpackSeeingLog(), QStringList{"Please wait while unpacking boot image .."});
  EXPECT_EQ(log(), QStringList({"earlier one", "earlier two"}) + tool.unpack.mid(0, tool.unpack.size() - 1));
  EXPECT_EQ(readFile(boot() / "kernel"), img.kernel);
  EXPECT_EQ(form().Edit5->text(), path() + "boot/");
}

// A boot.img already in the folder is the one unpacked; the new choice is not copied over it.
TEST_F(BootTab, ImageAlreadyInTheFolderIsUnpackedInsteadOfTheChoice) {
  const MadeImage there = makeBootImage(boot(), "boot.img", "first");
  const MadeImage chosen = makeBootImage(sources.path(), "boot.img", "second");
  choose(form().Browse5, q(chosen.file));
  EXPECT_EQ(unpackSeeingLog(),
            (QStringList{"Please wait while unpacking boot image ..", "Coping file to boot folder"}));
  EXPECT_EQ(readFile(boot() / "kernel"), there.kernel);
  EXPECT_EQ(readFile(boot() / "boot-old.img"), there.bytes);
}

TEST_F(BootTab, CancelledBrowseAfterUnpackOffersUnpackAgain) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  choose(form().Browse5, q(img.file));
  unpackSeeingLog();
  expectButtons(false, true);
  choose(form().Browse5, "");
  expectButtons(true, false);
  EXPECT_EQ(form().Edit5->text(), q(sources.path()) + "/");
}

// The first backup is the stock image: a second unpack keeps it and puts its own input
// beside it, and the log says so.
TEST_F(BootTab, SecondUnpackKeepsTheFirstBackup) {
  const MadeImage stock = makeBootImage(sources.path(), "stock.img", "first");
  const MadeImage other = makeBootImage(sources.path(), "other.img", "second");
  choose(form().Browse5, q(stock.file));
  unpackSeeingLog();
  EXPECT_EQ(log().last(), "boot.img moved to boot-old.img");
  choose(form().Browse5, q(other.file));
  unpackSeeingLog();
  EXPECT_EQ(log().last(), "boot.img moved to boot-old-2.img (boot-old.img, the first backup, is kept)");
  EXPECT_EQ(readFile(boot() / "boot-old.img"), stock.bytes);
  EXPECT_EQ(readFile(boot() / "boot-old-2.img"), other.bytes);
  EXPECT_EQ(readFile(boot() / "kernel"), other.kernel);
}

// Browse stays usable while the tool runs and enables Unpack again; Unpack pressed then only
// beeps, and the running job unpacks the image it had copied.
TEST_F(BootTab, BrowseDuringTheUnpack) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  const MadeImage other = makeBootImage(sources.path(), "other.img", "second");
  choose(form().Browse5, q(img.file));
  gateTool(window, "bootimg.exe");
  bool unpackEnabled = false;
  whenTheToolRuns(boot(), [&] {
    choose(form().Browse5, q(other.file));
    unpackEnabled = form().unpackbtn3->isEnabled();
    form().unpackbtn3->click();
  });
  prompts().answers.push_back(Answer::No);
  form().unpackbtn3->click();
  EXPECT_TRUE(unpackEnabled);
  const QString open = "openFile: Boot IMG|boot.img|Tous les fichiers|*.* | " + path();
  EXPECT_EQ(prompts().log,
            (QStringList{open, open, "beep", "Confirmation: Boot image extracted. Open the folder ?"}));
  EXPECT_EQ(readFile(boot() / "kernel"), img.kernel);
  EXPECT_EQ(form().Edit5->text(), q(sources.path()) + "/");
  expectButtons(true, true);
}

// Kilobytes truncated, and 64-bit: an image past 2 GiB still shows its size.
TEST_F(BootTab, SizeBoxShowsKilobytes) {
  const struct {
    uintmax_t bytes;
    const char* shown;
  } cases[] = {{1023, "0"}, {16777216, "16384"}, {uintmax_t{3} << 30, "3145728"}};
  for (const auto& c : cases) {
    const fs::path file = sources / ("size-" + std::to_string(c.bytes));
    writeFile(file, "");
    fs::resize_file(file, c.bytes);  // sparse
    choose(form().Browse5, q(file));
    EXPECT_EQ(form().Memoc->text(), c.shown);
    EXPECT_EQ(form().imgsize->text(), c.shown);
    EXPECT_EQ(brelvane::ImageSizeBytes, int64_t(c.bytes));
  }
}

// A file that cannot be measured: the error report, and nothing but Edit5 changes.
TEST_F(BootTab, UnmeasurableChoiceReportsAndKeepsStates) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  choose(form().Browse5, q(img.file));
  unpackSeeingLog();
  const QString size = form().Memoc->text();
  const QString missing = q(sources / "gone.img");
  choose(form().Browse5, missing);
  ASSERT_EQ(prompts().messages().size(), 2);
  EXPECT_TRUE(prompts().log.last().startsWith("Error: Cannot open file \"" + missing + "\". "))
      << prompts().log.last().toStdString();
  EXPECT_EQ(form().Edit5->text(), missing);
  EXPECT_EQ(form().Memoc->text(), size);
  expectButtons(false, true);
}

// A script left behind by an interrupted run never runs in place of the job's own.
TEST_F(BootTab, LeftoverScriptIsReplaced) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  fs::create_directories(boot());
  writeFile(boot() / "unpkboot.bat", "@echo off\r\necho not ours >> stray.txt\r\n");
  choose(form().Browse5, q(img.file));
  unpackSeeingLog();
  EXPECT_FALSE(fs::exists(boot() / "stray.txt"));
  EXPECT_FALSE(fs::exists(boot() / "unpkboot.bat"));
  EXPECT_EQ(readFile(boot() / "kernel"), img.kernel);
}

// A damaged image: the tool's reason in the error report and in the log, no success prompt,
// the copy gone (so it cannot stand in for the next choice), Unpack usable again.
TEST_F(BootTab, DamagedImageFailsLoudlyAndLeavesTheTabUsable) {
  const fs::path bad = sources / "boot.img";
  writeFile(bad, "ANDROID!" + seededBytes("damaged", 3000));
  choose(form().Browse5, q(bad));
  form().unpackbtn3->click();
  ASSERT_EQ(prompts().log.size(), 2);
  const QString error = prompts().log.last();
  EXPECT_TRUE(error.startsWith("Error: Boot image not extracted from \"" + path() +
                               "boot/boot.img\".\nbootimg.exe: "))
      << error.toStdString();
  EXPECT_TRUE(log().last().startsWith("bootimg.exe: ")) << log().join('|').toStdString();
  EXPECT_EQ(filesIn(boot()), std::vector<std::string>{});
  expectButtons(true, false);
  EXPECT_EQ(form().Edit5->text(), q(bad));

  // The same choice, once good, unpacks.
  const MadeImage good = makeBootImage(sources.path(), "boot.img", "first");
  unpackSeeingLog();
  EXPECT_EQ(readFile(boot() / "kernel"), good.kernel);
}

TEST_F(BootTab, MissingToolIsNamed) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  fs::remove_all(window / "Bin");
  fs::create_directory(window / "Bin");
  choose(form().Browse5, q(img.file));
  form().unpackbtn3->click();
  EXPECT_EQ(prompts().log.last(), "Error: Boot image not extracted from \"" + path() +
                                      "boot/boot.img\".\nThe tool \"" + path() +
                                      "Bin/bootimg.exe\" is missing.");
  expectButtons(true, false);
}

// A repack whose folder is gone: reported, Repack usable again.
TEST_F(BootTab, RepackOfAGoneFolderIsReported) {
  const MadeImage img = makeBootImage(sources.path(), "boot.img", "first");
  choose(form().Browse5, q(img.file));
  unpackSeeingLog();
  fs::remove_all(boot());
  form().repackbtn3->click();
  EXPECT_EQ(prompts().log.last(),
            "Error: Cannot open the folder \"" + path() + "boot\": No such file or directory.");
  for (const char* stray : {"repkboot.bat", "log.txt"}) EXPECT_FALSE(fs::exists(window / stray)) << stray;
  expectButtons(false, true);
}

}  // namespace
}  // namespace bootrecoverytest
