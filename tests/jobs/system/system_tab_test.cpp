// The "System" tab driven as a user would: unpack, source and size, the build option
// dialog, and sparse and raw repacks, with the real extractor, packer and converter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QStorageInfo>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <map>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "tree_contents.h"
#include "ui/Unit3.h"
#include "window_support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A small system tree: an app folder, nested files, a symlink, a name with blanks and UTF-8.
void makeTree(const fs::path& dir, bool withApp = true) {
  fs::create_directories(dir / "etc");
  writeFile(dir / "etc" / "hosts", "127.0.0.1 localhost\n");
  writeFile(dir / "etc" / "résumé de test.txt", seededBytes("resume", 5000));
  fs::create_directories(dir / "lib" / "deep" / "er");
  writeFile(dir / "lib" / "deep" / "er" / "libx.so", seededBytes("libx", 70000));
  fs::create_symlink("/system/etc/hosts", dir / "hosts.link");
  if (withApp) {
    fs::create_directories(dir / "app" / "Settings");
    writeFile(dir / "app" / "Settings" / "Settings.apk", seededBytes("apk", 123457));
  }
}

void mke2fs(const fs::path& tree, const fs::path& image) {
  const RunResult r = run({"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree.string(), image.string(), "16M"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void e2fsckPasses(const fs::path& raw) {
  const RunResult r = run({"e2fsck", "-fn", raw.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

int answerWith(QDialog& dialog, QPushButton* TForm3::*button, QRadioButton* TForm3::*choose = nullptr) {
  auto& d = static_cast<TForm3&>(dialog);
  d.show();
  if (choose) (d.*choose)->click();
  (d.*button)->click();
  return d.result();
}

struct State {
  bool browse, start, unpackMode, timer2, timer3;
  int gauge;
  bool operator==(const State&) const = default;
};
std::ostream& operator<<(std::ostream& o, const State& s) {
  return o << "browse=" << s.browse << " start=" << s.start << " RadioButton1=" << s.unpackMode
           << " Timer2=" << s.timer2 << " Timer3=" << s.timer3 << " gauge=" << s.gauge;
}

class SystemTab : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Bin of our own: the job's batch file and log must not meet another test's.
    const fs::path bin = window / "Bin";
    fs::remove_all(bin);
    fs::create_directory(bin);
    for (const auto& e : fs::directory_iterator(BRELVANE_BIN_DIR))
      fs::create_symlink(e.path(), bin / e.path().filename());
  }

  TForm1& form() { return window.form(); }
  ScriptedPrompts& prompts() { return window.prompts(); }
  QString path() { return q(window.programFolder()) + "/"; }
  State state() {
    TForm1& f = form();
    return {f.browse1->isEnabled(), f.startbtn1->isEnabled(), f.RadioButton1->isEnabled(),
            f.Timer2->isActive(),   f.Timer3->isActive(),     f.Gauge1->value()};
  }
  QStringList script() { return form().Memo3->toPlainText().split('\n'); }

  // The extractor, wrapped to note the arguments it was given, one run a line.
  fs::path recordExtractorArguments() {
    const fs::path wrapper = window / "Bin" / "Vellicor.exe";
    const fs::path record = elsewhere / "arguments.txt";
    fs::remove(wrapper);
    writeFile(wrapper, "#!/bin/sh\nfor a; do printf '[%s]' \"$a\" >> '" + record.string() +
                           "'; done\necho >> '" + record.string() + "'\nexec '" +
                           binTool("Vellicor.exe").string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return record;
  }

  void pickImage(const fs::path& image) {
    prompts().files.push_back(q(image));
    form().browse1->click();
  }
  void unpack(Answer openFolder) {
    prompts().answers.push_back(openFolder);
    form().startbtn1->click();
  }
  // Repack mode, the folder picked and its size confirmed (manual) or not (auto).
  void pickFolder(const fs::path& folder, bool confirm) {
    if (!form().RadioButton2->isChecked()) form().RadioButton2->click();
    prompts().folders.push_back(q(folder));
    prompts().answers.push_back(confirm ? Answer::Yes : Answer::Closed);
    form().browse1->click();
  }
  void startWith(QPushButton* TForm3::*button, QRadioButton* TForm3::*choose = nullptr) {
    prompts().modals.push_back([=](QDialog& d) { return answerWith(d, button, choose); });
    form().startbtn1->click();
  }
  void expectNothingUnexpected() {
    EXPECT_TRUE(prompts().unexpected.isEmpty()) << prompts().unexpected.join("\n").toStdString();
  }

  WindowFixture window;
  TempDir elsewhere;
};

const State kUnchanged{true, true, true, false, false, 0};

// ---- Unpack ----

// Three runs: the first fills "system", the second moves it to "system_old", the third
// cleans the older one first; .journal goes, and the answer decides Browse.
TEST_F(SystemTab, UnpackKeepsOnlyTheCurrentAndThePreviousExtraction) {
  const fs::path tree = elsewhere / "tree";
  makeTree(tree);
  writeFile(tree / ".journal", "journal bytes");
  mke2fs(tree, window / "system.img");
  fs::remove(tree / ".journal");
  const fs::path arguments = recordExtractorArguments();

  pickImage(window / "system.img");
  EXPECT_EQ(prompts().log.first(), "openFile: System IMG|system.img|Tous les fichiers|*.* | " + path());
  EXPECT_EQ(form().Memo2->text(), "16");
  EXPECT_EQ(form().imgsize->text(), "16");
  unpack(Answer::No);
  QStringList log = logLines(form());
  EXPECT_EQ(log.first(), "Starting to extract the system file .. ");
  EXPECT_FALSE(log.contains("Cleaning old system folder .. "));
  EXPECT_EQ(log.last(), "File image extracted in system folder : " + path() + "system");
  EXPECT_EQ(treeOf(window / "system"), treeOf(tree));
  EXPECT_FALSE(fs::exists(window / "system" / ".journal"));
  EXPECT_FALSE(fs::exists(window / "system_old"));
  EXPECT_FALSE(form().browse1->isEnabled());
  EXPECT_FALSE(form().startbtn1->isEnabled());
  EXPECT_TRUE(form().RadioButton2->isEnabled());

  // START stays disabled after a job; the off-screen button still runs it.
  writeFile(window / "system" / "first-run", "1");
  prompts().answers.push_back(Answer::Yes);
  form().unpackbtn1->click();
  log = logLines(form());
  EXPECT_FALSE(log.contains("Cleaning old system folder .. "));
  EXPECT_TRUE(fs::exists(window / "system_old" / "first-run"));
  EXPECT_FALSE(fs::exists(window / "system" / "first-run"));
  EXPECT_EQ(treeOf(window / "system"), treeOf(tree));
  EXPECT_EQ(prompts().log.last(), "openFolder: " + path() + "system");
  EXPECT_TRUE(form().browse1->isEnabled());

  writeFile(window / "system" / "second-run", "2");
  prompts().answers.push_back(Answer::No);
  form().BitBtn5->click();
  log = logLines(form());
  EXPECT_EQ(log.mid(0, 2),
            QStringList({"Starting to extract the system file .. ", "Cleaning old system folder .. "}));
  EXPECT_TRUE(fs::exists(window / "system_old" / "second-run"));
  EXPECT_FALSE(fs::exists(window / "system_old" / "first-run"));
  EXPECT_EQ(prompts().messages(), QStringList(3, "System file extracted. Do you want to open the folder ?"));
  // The image in the program folder goes by its short name, every time.
  const std::string shortForm = "[system.img][system][-i]\n";
  EXPECT_EQ(readFile(arguments), shortForm + shortForm + shortForm);
  expectNothingUnexpected();
}

// An image from another folder, with blanks in its path, reaches the extractor whole.
TEST_F(SystemTab, UnpackFromAnotherFolderWithBlanks) {
  const fs::path tree = elsewhere / "tree";
  makeTree(tree);
  fs::create_directories(elsewhere / "my images");
  mke2fs(tree, elsewhere / "my images" / "system.img");
  const fs::path arguments = recordExtractorArguments();
  pickImage(elsewhere / "my images" / "system.img");
  unpack(Answer::No);
  EXPECT_EQ(treeOf(window / "system"), treeOf(tree));
  EXPECT_EQ(readFile(arguments), "[" + (elsewhere / "my images" / "system.img").string() + "][system][-i]\n");
  expectNothingUnexpected();
}

TEST_F(SystemTab, UnpackOfAnImageWithoutAppFails) {
  const fs::path tree = elsewhere / "tree";
  makeTree(tree, false);
  mke2fs(tree, window / "system.img");
  pickImage(window / "system.img");
  form().startbtn1->click();
  EXPECT_EQ(prompts().messages(), QStringList{"Something went wrong .. Check then retry please !"});
  EXPECT_TRUE(form().browse1->isEnabled());
  EXPECT_FALSE(form().startbtn1->isEnabled());
  EXPECT_TRUE(form().RadioButton2->isEnabled());
  EXPECT_TRUE(fs::exists(window / "system" / "etc" / "hosts"));  // what could be extracted was
}

// Only a file named exactly system.img is unpacked; anything else leaves a prompt and no trace.
TEST_F(SystemTab, UnpackNeedsAFileNamedSystemImg) {
  for (const QString& chosen : {QString(), q(window / "System.img"), q(window / "system.img.bak")}) {
    SCOPED_TRACE(chosen.toStdString());
    form().Memo1->setPlainText("earlier log");
    form().Edit1->setText(chosen);
    form().BitBtn5->click();
    EXPECT_EQ(form().Edit1->text(), "Please, Select the system file !");
    EXPECT_EQ(form().Memo1->toPlainText(), "earlier log");
    EXPECT_TRUE(form().RadioButton2->isEnabled());
    EXPECT_TRUE(form().browse1->isEnabled());
    EXPECT_FALSE(fs::exists(window / "system"));
  }
  EXPECT_TRUE(prompts().log.isEmpty());
}

// A path the command line cannot carry is refused before anything changes.
TEST_F(SystemTab, UnpackRefusesAPathWithAQuote) {
  const QString image = q(elsewhere / "say \"hi\"" / "system.img");
  form().Edit1->setText(image);
  form().unpackbtn1->click();
  ASSERT_EQ(prompts().messages().size(), 1);
  EXPECT_TRUE(prompts().messages()[0].contains(image)) << prompts().messages()[0].toStdString();
  EXPECT_TRUE(form().RadioButton2->isEnabled());
  EXPECT_FALSE(fs::exists(window / "system"));
}

// ---- Source and size ----

TEST_F(SystemTab, ImageSizeInWholeMegabytes) {
  const std::pair<int64_t, QString> cases[] = {
      {0, "0"}, {1048575, "0"}, {1048576, "1"}, {int64_t(3) << 30, "3072"}};
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(bytes);
    const fs::path image = elsewhere / "image.bin";
    fs::remove(image);
    writeFile(image, "");
    fs::resize_file(image, bytes);  // holes: no disk used
    pickImage(image);
    EXPECT_EQ(form().Edit1->text(), q(image));
    EXPECT_EQ(form().Memo2->text(), shown);
    EXPECT_EQ(form().imgsize->text(), shown);
    EXPECT_TRUE(form().Memo2->isReadOnly());
    EXPECT_TRUE(form().CheckBox1->isChecked());
    EXPECT_TRUE(form().startbtn1->isEnabled());
  }
  // Cancel changes nothing.
  prompts().files.push_back("");
  form().browse1->click();
  EXPECT_EQ(form().Memo2->text(), "3072");
  expectNothingUnexpected();
}

TEST_F(SystemTab, UnreadableImageIsReportedAndChangesNoSize) {
  const fs::path fifo = elsewhere / "system.img";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pickImage(fifo);
  EXPECT_EQ(form().Edit1->text(), q(fifo));
  EXPECT_EQ(form().Memo2->text(), "000");
  ASSERT_EQ(prompts().log.size(), 2);
  EXPECT_TRUE(prompts().log[1].startsWith("Error: Cannot open file \"" + q(fifo) + "\"."));
}

TEST_F(SystemTab, FolderPickChecksAndConfirmsItsSize) {
  form().RadioButton2->click();
  EXPECT_EQ(form().Edit1->text(), "Select the system folder, please !");

  // Cancel, the root of the current volume and a folder without app: nothing taken.
  prompts().folders.push_back("");
  form().browse1->click();
  EXPECT_EQ(form().Edit1->text(), "Select the system folder, please !");
  form().Edit1->setText("kept");
  prompts().folders.push_back(QStorageInfo(QDir::currentPath()).rootPath());
  form().browse1->click();
  const fs::path noApp = elsewhere / "noapp";
  makeTree(noApp, false);
  prompts().folders.push_back(q(noApp));
  form().browse1->click();
  EXPECT_EQ(prompts().messages(), QStringList({"You've selected a drive. Please select the system folder !",
                                               "Please select the system folder !"}));
  EXPECT_EQ(form().Edit1->text(), "kept");

  // 2 MiB less one byte in all: the size truncates to 1.
  const fs::path folder = elsewhere / "sys";
  fs::create_directories(folder / "app" / "a" / "b");
  writeFile(folder / "app" / "x", std::string(1048576, 'x'));
  writeFile(folder / "app" / "a" / "b" / "y", std::string(1048575, 'y'));
  pickFolder(folder, true);
  EXPECT_EQ(prompts().messages().last(), "Total system folder size is  2097151 bytes .");
  EXPECT_EQ(prompts().log[prompts().log.size() - 2], "selectFolder: Select a folder");
  EXPECT_TRUE(prompts().log.last().startsWith("Information: "));
  EXPECT_EQ(form().Edit1->text(), q(folder));
  EXPECT_EQ(form().Memo2->text(), "1");
  EXPECT_EQ(form().foldsize->text(), "1");
  EXPECT_FALSE(form().Memo2->isReadOnly());
  EXPECT_FALSE(form().CheckBox1->isChecked());
  EXPECT_FALSE(form().RadioButton1->isEnabled());
  EXPECT_TRUE(form().startbtn1->isEnabled());

  // The box closed without Yes: back to auto with the last image size.
  form().imgsize->setText("42");
  form().RadioButton1->setEnabled(true);
  pickFolder(folder, false);
  EXPECT_EQ(form().Memo2->text(), "42");
  EXPECT_TRUE(form().Memo2->isReadOnly());
  EXPECT_TRUE(form().CheckBox1->isChecked());
  EXPECT_TRUE(form().RadioButton1->isEnabled());
  EXPECT_EQ(form().foldsize->text(), "1");
  expectNothingUnexpected();
}

// "app" is found in any letter case, as on the platform the program comes from.
TEST_F(SystemTab, FolderWithAppInAnotherLetterCase) {
  const fs::path folder = elsewhere / "sys";
  fs::create_directories(folder / "APP");
  writeFile(folder / "APP" / "a.apk", "apk");
  pickFolder(folder, true);
  EXPECT_EQ(prompts().messages(), QStringList{"Total system folder size is  3 bytes ."});
  EXPECT_EQ(form().Edit1->text(), q(folder));
  expectNothingUnexpected();
}

TEST_F(SystemTab, ModeButtonsActOnlyWhenTheyBecomeChecked) {
  form().startbtn1->setEnabled(false);
  form().browse1->setEnabled(false);
  form().Memo1->setPlainText("log");
  form().RadioButton1->click();  // already checked
  EXPECT_EQ(form().Memo1->toPlainText(), "log");
  EXPECT_FALSE(form().browse1->isEnabled());

  form().RadioButton2->click();
  EXPECT_EQ(form().Memo1->toPlainText(), "");
  EXPECT_EQ(form().Edit1->text(), "Select the system folder, please !");
  EXPECT_TRUE(form().browse1->isEnabled());
  EXPECT_TRUE(form().startbtn1->isEnabled());
  form().Edit1->setText("chosen");
  form().RadioButton2->click();
  EXPECT_EQ(form().Edit1->text(), "chosen");

  form().startbtn1->setEnabled(false);
  form().browse1->setEnabled(false);
  form().RadioButton1->click();
  EXPECT_EQ(form().Edit1->text(), "Please, Select the system file !");
  EXPECT_TRUE(form().browse1->isEnabled());
  EXPECT_FALSE(form().startbtn1->isEnabled());
  EXPECT_EQ(form().Memo2->text(), "000");
}

TEST_F(SystemTab, DoubleClickTogglesAutoAndManualSize) {
  emit form().Memo2->doubleClicked();
  EXPECT_EQ(form().Memo2->text(), "000");
  EXPECT_FALSE(form().Memo2->isReadOnly());
  EXPECT_FALSE(form().CheckBox1->isChecked());
  form().imgsize->setText("700");
  form().foldsize->setText("300");
  emit form().Memo2->doubleClicked();
  EXPECT_EQ(form().Memo2->text(), "700");
  EXPECT_TRUE(form().Memo2->isReadOnly());
  EXPECT_TRUE(form().CheckBox1->isChecked());
  emit form().Memo2->doubleClicked();
  EXPECT_EQ(form().Memo2->text(), "300");
}

// ---- Build option dialog ----

TEST_F(SystemTab, BuildOptionDialogAnswersThroughL2) {
  TForm3& d = *Form3;
  QLabel* l2 = form().l2;
  EXPECT_EQ(d.RadioButton1->text(), "Pack to SPARSE image");
  EXPECT_EQ(d.RadioButton2->text(), "Pack to RAW image Ext4");
  EXPECT_EQ(d.BitBtn1->text(), "Start");
  EXPECT_EQ(d.BitBtn2->text(), "Cancel");
  EXPECT_EQ(d.RadioGroup1->title(), "Build Option");
  EXPECT_EQ(d.size(), QSize(310, 208));

  d.show();
  d.RadioButton1->click();  // already checked: writes nothing
  d.BitBtn1->click();
  EXPECT_EQ(l2->text(), "Image File size");
  EXPECT_FALSE(d.isVisible());

  d.show();
  d.RadioButton2->click();
  d.BitBtn1->click();
  EXPECT_EQ(l2->text(), "raw");
  d.show();
  EXPECT_TRUE(d.RadioButton2->isChecked());
  d.BitBtn2->click();
  EXPECT_EQ(l2->text(), "");
  d.show();
  d.BitBtn1->click();
  EXPECT_EQ(l2->text(), "");
  d.show();
  d.RadioButton1->click();
  d.close();  // the close box leaves the answer
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(l2->text(), "sparse");
  d.show();
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(l2->text(), "");
}

TEST_F(SystemTab, BuildOptionDialogFollowsTheWindowAndTheSizeMode) {
  form().move(100, 50);
  Form3->show();
  Form3->move(0, 0);  // moved away by the user
  Form3->hide();
  Form3->show();
  EXPECT_EQ(Form3->pos(), QPoint(form().x() + 124, form().y() + 70));
  EXPECT_EQ(Form3->CheckBox1->text(), "Auto calc size");
  EXPECT_TRUE(Form3->CheckBox1->isChecked());
  EXPECT_FALSE(Form3->CheckBox1->isEnabled());
  Form3->hide();
  emit form().Memo2->doubleClicked();
  Form3->show();
  EXPECT_EQ(Form3->CheckBox1->text(), "Manual size");
  EXPECT_FALSE(Form3->CheckBox1->isChecked());
  Form3->hide();
}

// ---- Repack ----

// Every check at START ends it before the dialog, with the controls as they were.
TEST_F(SystemTab, StartChecksComeBeforeTheDialog) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  struct Case {
    QString edit, size, message, editAfter;
  } cases[] = {
      {"", "500", "", "Select the system folder, please !"},
      {"Select the system folder, please !", "500", "", "Select the system folder, please !"},
      {q(folder), "", "Plain: Please enter a correct size in Mbytes or use auto calculate.", q(folder)},
      {q(folder), "260", "Plain: Selected size seems too small !", q(folder)},
      {q(folder), "12a", "Error: '12a' is not a valid integer value", q(folder)},
      {q(folder), "99999999999999999", "Error: The size 99999999999999999 Mb is too large.", q(folder)},
      {q(folder), "99999999999999999999", "Error: '99999999999999999999' is not a valid integer value",
       q(folder)},
  };
  form().RadioButton2->click();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit.toStdString() + " / " + c.size.toStdString());
    prompts().log.clear();
    form().Edit1->setText(c.edit);
    form().Memo2->setText(c.size);
    form().startbtn1->click();
    EXPECT_EQ(prompts().log.join("\n"), c.message);
    EXPECT_EQ(form().Edit1->text(), c.editAfter);
    EXPECT_EQ(state(), kUnchanged);
    EXPECT_EQ(form().Memo2->text(), c.size);
  }
  EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));
}

// The packer's line as run: the size (plus 100 in manual state) and the folder, bare only
// when it is exactly the program folder's "system"; each sparse image is a sound ext4.
TEST_F(SystemTab, SparseBuildsWithTheirPackerLines) {
  const fs::path other = elsewhere / "my system";
  makeTree(other);
  makeTree(window / "system");
  struct Case {
    fs::path folder;
    bool manual;
    QString size, folderWord;
    int packed;
  } cases[] = {
      {other, false, "500", "\"" + q(other) + "\"", 500},
      {other, true, "500", "\"" + q(other) + "\"", 600},
      {window / "system", false, "261", "system", 261},
      {window.programFolder() / "system" / "", false, "300", "\"" + path() + "system/\"", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + c.size.toStdString());
    prompts().log.clear();
    form().RadioButton1->setEnabled(true);
    pickFolder(c.folder, c.manual);
    form().Edit1->setText(q(c.folder));
    form().Memo2->setText(c.size);
    writeFile(window / "system.img", "an older image");
    // The dialog as it opens after start-up: l2 keeps its first caption, which means sparse.
    prompts().answers.push_back(Answer::Yes);
    startWith(&TForm3::BitBtn1);
    EXPECT_EQ(form().l2->text(), "Image File size");
    EXPECT_EQ(script(),
              QStringList({"@echo off", "Bin\\make_ext4fs.exe -s -l " + QString::number(c.packed) +
                                            "M system.img " + c.folderWord + " >> Bin\\sizelog.txt"}));
    EXPECT_EQ(prompts().messages().last(), "Sparse image created in current directory !");
    const int64_t bytes = int64_t(fs::file_size(window / "system.img"));
    EXPECT_EQ(logLines(form()), QStringList({"Android 4.x System Easy Brelvane by Varnholm", "",
                                             "Please wait while packing System folder .. ",
                                             "Creating sparse image : " + QString::number(bytes) + " Octets",
                                             " ", "Created sparse image in current directory : " + path()}));
    EXPECT_EQ(form().Memo2->text(), QString::number(bytes / 1048576));
    EXPECT_EQ(form().Memo2->isReadOnly(), !c.manual);
    EXPECT_EQ(state(), (State{true, false, true, false, false, 0}));
    // Vertical only while the job showed the packer's log; sideways again once it ended.
    EXPECT_EQ(form().Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));
    EXPECT_FALSE(fs::exists(window / "Bin" / "sizelog.txt"));

    const RunResult r = run({"simg2img", (window / "system.img").string(), (elsewhere / "raw.img").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(int64_t(fs::file_size(elsewhere / "raw.img")), int64_t(c.packed) << 20);
    e2fsckPasses(elsewhere / "raw.img");
  }
  expectNothingUnexpected();
}

// A raw build: a sound ext4 image of the packed size that unpacks to the same folder; the
// dialog keeps "raw" for the next build.
TEST_F(SystemTab, RawBuildUnpacksToTheSameFolder) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  pickFolder(folder, true);
  form().Memo2->setText("300");
  form().Memo1->setPlainText("before");
  const Qt::ScrollBarPolicy horizontal = form().Memo1->horizontalScrollBarPolicy();
  prompts().answers.push_back(Answer::Yes);
  startWith(&TForm3::BitBtn1, &TForm3::RadioButton2);
  EXPECT_EQ(form().l2->text(), "raw");
  EXPECT_EQ(prompts().messages().last(), "Raw image created and saved in application folder !");
  EXPECT_EQ(int64_t(fs::file_size(window / "system.img")), int64_t(400) << 20);
  EXPECT_FALSE(fs::exists(window / "system_raw.img"));
  e2fsckPasses(window / "system.img");
  const QStringList log = logLines(form());
  ASSERT_GE(log.size(), 5);
  EXPECT_EQ(log.mid(log.size() - 5),
            QStringList({"", "Size required in system partition : 419430400 Bytes = 400 Mbytes.",
                         "Please wait while converting system to raw image ..", " ",
                         "Created RAW image in current directory " + path()}));
  EXPECT_EQ(form().Memo2->text(), "400");
  EXPECT_FALSE(form().Memo2->isReadOnly());
  EXPECT_EQ(state(), (State{true, false, true, false, false, 0}));
  EXPECT_EQ(form().Memo1->horizontalScrollBarPolicy(), horizontal);  // left as it was
  EXPECT_EQ(Form3->RadioButton2->isChecked(), true);

  // Unpacking the result gives the folder back.
  form().RadioButton1->click();
  pickImage(window / "system.img");
  unpack(Answer::No);
  EXPECT_EQ(treeOf(window / "system"), treeOf(folder));

  // Start alone builds raw again (auto size now, from the unpack's pick); closing the last
  // box without Yes leaves Browse disabled.
  form().RadioButton2->click();
  form().Edit1->setText(q(folder));
  form().Memo2->setText("280");
  prompts().answers.push_back(Answer::Closed);
  startWith(&TForm3::BitBtn1);
  EXPECT_EQ(int64_t(fs::file_size(window / "system.img")), int64_t(280) << 20);
  EXPECT_EQ(state(), (State{false, false, true, false, false, 0}));
  EXPECT_EQ(form().Memo2->text(), "280");
  expectNothingUnexpected();
}

TEST_F(SystemTab, CancelBuildsNothing) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  pickFolder(folder, false);
  form().Memo2->setText("400");
  writeFile(window / "system.img", "older");
  form().Memo1->setPlainText("log");
  startWith(&TForm3::BitBtn2);
  EXPECT_EQ(form().l2->text(), "");
  EXPECT_EQ(readFile(window / "system.img"), "older");
  EXPECT_EQ(form().Memo1->toPlainText(), "log");
  EXPECT_EQ(state(), (State{true, true, true, false, false, 0}));
  EXPECT_EQ(prompts().messages(),
            QStringList{"Total system folder size is  " + QString::number(FolderSizeTotal) + " bytes ."});
  // The next showing still has the sparse button checked, but START ends again.
  startWith(&TForm3::BitBtn1);
  EXPECT_EQ(readFile(window / "system.img"), "older");
  expectNothingUnexpected();
}

// A folder larger than the size: the packer's own log stays in the pane, the old image is gone.
TEST_F(SystemTab, PackerFailureOnASizeTooSmall) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  {
    // Written data: a hole would take no room in the image.
    std::ofstream big(folder / "app" / "big.bin", std::ios::binary);
    const std::string mib(1 << 20, 'b');
    for (int i = 0; i < 350; ++i) big << mib;
  }
  const std::pair<QRadioButton * TForm3::*, QString> builds[] = {
      {&TForm3::RadioButton2, "Something went wrong, Please add more size in Megabytes !"},
      {&TForm3::RadioButton1, "Please choose a correct size !"}};
  for (const auto& [button, message] : builds) {
    SCOPED_TRACE(message.toStdString());
    pickFolder(folder, false);
    form().Memo2->setText("300");
    writeFile(window / "system.img", "older");
    startWith(&TForm3::BitBtn1, button);
    EXPECT_EQ(prompts().messages().last(), message);
    EXPECT_FALSE(fs::exists(window / "system.img"));
    const QString log = form().Memo1->toPlainText();
    EXPECT_TRUE(log.contains("Packing")) << log.toStdString();
    EXPECT_TRUE(log.contains("Error: ")) << log.toStdString();
    EXPECT_TRUE(logLines(form()).last().startsWith("make_ext4fs.exe: ")) << log.toStdString();  // its stderr
    // A long reason can be scrolled to once the job has ended.
    EXPECT_EQ(form().Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(state(), (State{true, false, true, false, false, 0}));
    EXPECT_EQ(form().Memo2->text(), "300");
    EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));
    EXPECT_FALSE(fs::exists(window / "Bin" / "sizelog.txt"));
  }
}

// The converter cannot write its output: the sparse image stays. A converter that cannot
// be started ends the job through the error report, with no watcher left running.
TEST_F(SystemTab, ConverterFailures) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  pickFolder(folder, false);
  form().Memo2->setText("300");
  fs::create_directory(window / "system_raw.img");
  startWith(&TForm3::BitBtn1, &TForm3::RadioButton2);
  EXPECT_EQ(prompts().messages().last(), "Something goes wrong or the data is not supported !");
  EXPECT_TRUE(logLines(form()).last().startsWith("simg2img: ")) << logLines(form()).join("\n").toStdString();
  EXPECT_EQ(state(), (State{true, false, true, false, false, 0}));
  EXPECT_EQ(run({"simg2img", (window / "system.img").string(), (elsewhere / "raw.img").string()}).exitCode,
            0);
  e2fsckPasses(elsewhere / "raw.img");

  fs::remove(window / "system_raw.img");
  fs::remove(window / "Bin" / "simg2img");
  form().startbtn1->setEnabled(true);
  form().Memo2->setText("300");  // a watcher may have shown the sparse image's size
  startWith(&TForm3::BitBtn1);
  EXPECT_TRUE(prompts().log.last().startsWith("Error: Cannot start Bin"))
      << prompts().log.last().toStdString();
  // The job could not run: the controls it locked are back as they were.
  EXPECT_EQ(state(), (State{true, true, true, false, false, 0}));
  EXPECT_TRUE(fs::exists(window / "system.img"));
  pickFolder(folder, false);
  EXPECT_TRUE(form().startbtn1->isEnabled());
}

// A packer stopped by a signal halfway leaves no image: the job takes the failure path, the
// window stays usable, and the next build runs its own script to success.
TEST_F(SystemTab, KilledPackerLeavesTheWindowUsable) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  writeFile(folder / "app" / "big.bin", seededBytes("big", 96u << 20));
  const fs::path packer = window / "Bin" / "make_ext4fs.exe";
  fs::remove(packer);
  writeFile(
      packer,
      "#!/bin/sh\n'" + binTool("make_ext4fs.exe").string() +
          "' \"$@\" &\npid=$!\nwhile [ ! -s system.img ]; do sleep 0.01; done\nkill -TERM $pid\nwait $pid\n");
  fs::permissions(packer, fs::perms::owner_all);
  pickFolder(folder, false);
  form().Memo2->setText("300");
  startWith(&TForm3::BitBtn1, &TForm3::RadioButton1);
  EXPECT_EQ(prompts().messages().last(), "Please choose a correct size !");
  EXPECT_FALSE(fs::exists(window / "system.img"));
  EXPECT_EQ(state(), (State{true, false, true, false, false, 0}));
  EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));

  fs::remove(packer);
  fs::create_symlink(binTool("make_ext4fs.exe"), packer);
  pickFolder(folder, false);
  form().Memo2->setText("300");
  prompts().answers.push_back(Answer::Yes);
  startWith(&TForm3::BitBtn1, &TForm3::RadioButton1);
  EXPECT_EQ(prompts().messages().last(), "Sparse image created in current directory !");
  EXPECT_TRUE(fs::exists(window / "system.img"));
  EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));
  expectNothingUnexpected();
}

// A batch file left by a killed run never runs in place of the job's; a left log is shown.
TEST_F(SystemTab, LeftoversInBinDoNotReplaceTheJob) {
  const fs::path folder = elsewhere / "sys";
  makeTree(folder);
  writeFile(window / "Bin" / "manusize.bat", "@echo off\r\necho leftover ran >> Bin\\sizelog.txt\r\n");
  writeFile(window / "Bin" / "sizelog.txt", "old packer line\r\n");
  pickFolder(folder, false);
  form().Memo2->setText("300");
  prompts().answers.push_back(Answer::Yes);
  prompts().modals.push_back(
      [](QDialog& d) { return answerWith(d, &TForm3::BitBtn1, &TForm3::RadioButton2); });
  form().startbtn1->click();
  const QStringList log = logLines(form());
  EXPECT_EQ(log.first(), "old packer line");
  EXPECT_FALSE(log.contains("leftover ran"));
  EXPECT_TRUE(fs::exists(window / "system.img"));
  EXPECT_FALSE(fs::exists(window / "Bin" / "manusize.bat"));
  EXPECT_FALSE(fs::exists(window / "Bin" / "sizelog.txt"));
}

TEST_F(SystemTab, FolderPathsTheBatchLineCannotCarryAreRefused) {
  for (const std::string name : {"say \"hi\"", "two\nlines", "back\\slash"}) {
    SCOPED_TRACE(name);
    const fs::path folder = elsewhere / name;
    makeTree(folder);
    prompts().log.clear();
    pickFolder(folder, false);
    form().Memo2->setText("300");
    form().startbtn1->click();
    ASSERT_EQ(prompts().messages().size(), 2);
    EXPECT_TRUE(prompts().messages()[1].contains(q(folder)));
    EXPECT_FALSE(prompts().log.join("\n").contains("modal:"));
    EXPECT_TRUE(form().startbtn1->isEnabled());
  }
}

// ---- Watchers ----

TEST_F(SystemTab, WatchersMoveTheGaugeAndTheSizeBox) {
  TForm1& f = form();
  QDir::setCurrent(path());
  SizeRecord.PackSizeMb = 4000;
  const QColor background = f.Memo1->palette().color(QPalette::Base);
  struct Case {
    int64_t bytes;
    int gauge;
    QString mb;
  } cases[] = {{0, 0, "0"},
               {int64_t(1000) << 20, 25, "1000"},
               {int64_t(3) << 30, 76, "3072"},
               {int64_t(5000) << 20, 100, "5000"}};
  for (const auto& [file, timer] :
       {std::pair{"system.img", &TForm1::Timer2Timer}, std::pair{"system_raw.img", &TForm1::Timer3Timer}}) {
    f.Memo1->setPlainText("log");
    f.Memo2->setText("600");
    (f.*timer)();  // no file yet: only the bar and the colour
    EXPECT_EQ(f.Memo2->text(), "600");
    EXPECT_TRUE(f.ProgressBar1->isHidden());
    EXPECT_FALSE(f.Gauge1->isHidden());
    EXPECT_EQ(f.Gauge1->palette().color(QPalette::Highlight),
              timer == &TForm1::Timer2Timer ? background : QColor(128, 128, 128));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + std::to_string(c.bytes));
      writeFile(window / file, "");
      fs::resize_file(window / file, c.bytes);
      (f.*timer)();
      EXPECT_EQ(f.Gauge1->value(), c.gauge);
      EXPECT_EQ(f.Memo2->text(), c.mb);
      EXPECT_EQ(ImageSizeBytes, c.bytes);
      if (timer == &TForm1::Timer2Timer)
        EXPECT_EQ(logLines(f),
                  QStringList({"Android System Brelvane by Varnholm", "",
                               "Please wait while packing system folder .. ",
                               "Creating sparse image : " + QString::number(c.bytes) + " Octets"}));
      else
        EXPECT_EQ(f.Memo1->toPlainText(), "log");
    }
    // The busy bar follows the size box one tick late: "0" shows it, anything else the gauge.
    f.Memo2->setText("0");
    (f.*timer)();
    EXPECT_FALSE(f.ProgressBar1->isHidden());
    EXPECT_TRUE(f.Gauge1->isHidden());
    (f.*timer)();
    EXPECT_TRUE(f.ProgressBar1->isHidden());
    EXPECT_FALSE(f.Gauge1->isHidden());
    // A file that cannot be measured skips the tick.
    fs::remove(window / file);
    ASSERT_EQ(mkfifo((window / file).c_str(), 0600), 0);
    f.Memo2->setText("7");
    (f.*timer)();
    EXPECT_EQ(f.Memo2->text(), "7");
    fs::remove(window / file);
  }
  EXPECT_TRUE(prompts().log.isEmpty()) << prompts().log.join("\n").toStdString();
}

}  // namespace
