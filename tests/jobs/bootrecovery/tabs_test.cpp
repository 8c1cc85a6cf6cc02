// What the " Boot" and "Recovery" tabs do alike, tried on each with the real bootimg.exe.
#include <tuple>

#include "bootrecovery_fixture.h"

using brelvane::Answer;

namespace bootrecoverytest {
namespace {

// Member pointers let one test body drive either tab: `form().*tab().browse` is Browse5 for Boot
// and Browse6 for Recovery. The remaining fields hold the texts and file names in which the tabs
// differ.
struct Tab {
  const char* name;
  QPushButton* TForm1::*browse;
  QPushButton* TForm1::*unpack;
  QPushButton* TForm1::*repack;
  QLineEdit* TForm1::*edit;
  std::string folder;
  std::string image;     // what the rename installs
  std::string newImage;  // what the repack leaves
  QString askSource;     // Edit's text when Unpack has no source
  QString created;       // the log's last line after a repack, before the folder
  QString notCreated;    // the error report of a failed repack, before the folder
  // An answer is queued only where this is true; for Recovery it would stay queued ahead of the
  // answer meant for the repack.
  bool unpackAsks;       // a finished unpack offers to open the folder
};

const Tab kTabs[] = {
    {"Boot", &TForm1::Browse5, &TForm1::unpackbtn3, &TForm1::repackbtn3, &TForm1::Edit5, "boot", "boot.img",
     "boot-new.img", "Please, select boot image",
     "Created new boot file in current folder : ", "Error: New boot image not created in \"", true},
    {"Recovery", &TForm1::Browse6, &TForm1::unpackbtn4, &TForm1::repackbtn4, &TForm1::Edit6, "recovery",
     "recovery.img", "recovery-new.img", "Please, select recovery image",
     "Created new recovery in : ", "Error: New recovery image not created in \"", false},
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Tab's namespace. Failures
// then show "Boot" or "Recovery".
void PrintTo(const Tab& t, std::ostream* os) { *os << t.name; }

class TabTest : public BootRecoveryTest {
 protected:
  // The helpers below reach the tab only through this, because the two suites carry different
  // parameters: a plain Tab, and a tuple whose first element is one.
  virtual const Tab& tab() const = 0;
  fs::path folder() { return window / tab().folder; }
  QString folderPath() { return path() + QString::fromStdString(tab().folder); }
  // The answer is queued before the click, as the prompt it is for comes up while the unpack runs.
  void chooseAndUnpack(const fs::path& image) {
    choose(form().*tab().browse, q(image));
    if (tab().unpackAsks) prompts().answers.push_back(Answer::No);
    (form().*tab().unpack)->click();
  }
  void expectButtons(bool unpack, bool repack) {
    EXPECT_EQ((form().*tab().unpack)->isEnabled(), unpack);
    EXPECT_EQ((form().*tab().repack)->isEnabled(), repack);
  }
};

class BothTabs : public TabTest, public ::testing::WithParamInterface<Tab> {
 protected:
  const Tab& tab() const override { return GetParam(); }
};

TEST_P(BothTabs, UnpackWithoutSourceOnlyAsks) {
  // The second click finds the request itself in Edit, so it proves that this text is not taken
  // for a source path.
  for (int i = 0; i < 2; ++i) {
    (form().*tab().unpack)->click();
    EXPECT_EQ((form().*tab().edit)->text(), tab().askSource);
  }
  EXPECT_FALSE(fs::exists(folder()));
  // The request appears in Edit alone; no prompt may open for it.
  EXPECT_TRUE(prompts().log.isEmpty());
  expectButtons(true, false);
}

// A repack whose parts are gone: the tool's reason, no success line, Repack usable again.
TEST_P(BothTabs, FailedRepackIsReportedNotCelebrated) {
  const MadeImage img = makeBootImage(sources.path(), tab().image, "first");
  chooseAndUnpack(img.file);
  // Removed only after a finished unpack, so the repack starts normally and fails for want of this
  // file.
  fs::remove(folder() / "bootimg.txt");
  (form().*tab().repack)->click();
  const QString report = prompts().log.last();
  // notCreated ends with an opening quote, which the text after the folder closes. Only the start
  // is compared, since the tool's own reason follows "bootimg.exe: ".
  EXPECT_TRUE(report.startsWith(tab().notCreated + folderPath() + "\".\nbootimg.exe: "))
      << report.toStdString();
  EXPECT_FALSE(log().join('\n').contains(tab().created));
  EXPECT_FALSE(fs::exists(folder() / tab().newImage));
  // The reverse of a successful repack, which leaves Unpack enabled and Repack disabled.
  expectButtons(false, true);
  EXPECT_EQ((form().*tab().edit)->text(), q(sources.path()) + "/");
}

// The name function gives readable test names such as
// Tabs/BothTabs.UnpackWithoutSourceOnlyAsks/Boot; GoogleTest needs these suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(Tabs, BothTabs, ::testing::ValuesIn(kTabs),
                         [](const auto& info) { return std::string(info.param.name); });

// The rename never replaces, and No keeps the new image under its own name.
struct RenameCase {
  Answer answer;
  bool imageThere;
};
void PrintTo(const RenameCase& c, std::ostream* os) {
  *os << (c.answer == Answer::Yes ? "Yes" : "No") << (c.imageThere ? ", image there" : ", no image");
}

class Rename : public TabTest, public ::testing::WithParamInterface<std::tuple<Tab, RenameCase>> {
 protected:
  const Tab& tab() const override { return std::get<0>(GetParam()); }
};

TEST_P(Rename, KeepsEveryFileUnlessYesFindsNoImage) {
  const auto& [answer, imageThere] = std::get<1>(GetParam());
  const MadeImage img = makeBootImage(sources.path(), tab().image, "first");
  chooseAndUnpack(img.file);
  // Written after the unpack and before the repack, so the name is already taken when the rename
  // is offered.
  if (imageThere) writeFile(folder() / tab().image, "the user's own image");
  prompts().answers.push_back(answer);
  (form().*tab().repack)->click();
  EXPECT_EQ(log().last(), tab().created + folderPath());
  // Unchanged parts must give back the source image byte for byte, still under the new image's
  // name, even after Yes.
  EXPECT_EQ(readFile(folder() / tab().newImage), img.bytes);
  if (imageThere) {
    EXPECT_EQ(readFile(folder() / tab().image), "the user's own image");
  } else {
    EXPECT_FALSE(fs::exists(folder() / tab().image));
  }
  expectButtons(true, false);
}

// Two tabs times three cases make six tests, such as Boot_No_NoImage. Yes without an image is left
// out, because there the rename goes ahead and the expectations above would not hold.
INSTANTIATE_TEST_SUITE_P(Answers, Rename,
                         ::testing::Combine(::testing::ValuesIn(kTabs),
                                            ::testing::Values(RenameCase{Answer::No, false},
                                                              RenameCase{Answer::No, true},
                                                              RenameCase{Answer::Yes, true})),
                         [](const auto& info) {
                           const RenameCase& c = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (c.answer == Answer::Yes ? "_Yes" : "_No") +
                                  (c.imageThere ? "_ImageThere" : "_NoImage");
                         });

}  // namespace
}  // namespace bootrecoverytest
