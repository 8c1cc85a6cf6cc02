// The tab's inputs: source file or folder, transfer list, contexts, size box, modes.
#include <gtest/gtest.h>

#include <QDir>
#include <QStorageInfo>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "newdat_fixture.h"

using namespace testsupport;
using namespace newdattest;
using brelvane::Answer;

namespace {

class NewDatSource : public ::testing::Test {
 protected:
  WindowFixture fx;
  TForm1& f = fx.form();
  ScriptedPrompts& p = fx.prompts();
  QString path() const { return q(fx.programFolder()) + "/"; }
};

// A dat file beside its transfer list fills both boxes, locks browse3 and shows the size.
TEST_F(NewDatSource, DatFileBesideItsTransferList) {
  TempDir src;
  writeFile(src / "system.new.dat", std::string(3 * 1048576 + 5, 'x'));
  writeFile(src / "system.transfer.list", "4\n");
  f.startbtn2->setEnabled(false);
  p.files.push_back(q(src / "system.new.dat"));
  f.browse2->click();
  EXPECT_EQ(p.log, QStringList{"openFile: File DAT|system.new.dat|Tous les fichiers|*.* | " + path()});
  EXPECT_EQ(f.Edit2->text(), q(src / "system.new.dat"));
  EXPECT_EQ(f.Edit3->text(), q(src / "system.transfer.list"));
  EXPECT_FALSE(f.browse3->isEnabled());
  EXPECT_EQ(f.Memob->text(), "3");
  EXPECT_EQ(f.imsize->text(), "3");
  EXPECT_TRUE(f.startbtn2->isEnabled());
  EXPECT_TRUE(f.Memob->isReadOnly());
  EXPECT_TRUE(f.CheckBox2->isChecked());

  // browse3 stays locked across mode switches.
  f.rb4->click();
  f.rb3->click();
  EXPECT_FALSE(f.browse3->isEnabled());
}

// Clicking the mode button that is ticked already runs nothing: the chosen pair, the list
// filled in automatically and the log stay.
TEST_F(NewDatSource, ModeHandlersRunOnlyWhenAButtonBecomesTicked) {
  TempDir src;
  writeFile(src / "system.new.dat", "x");
  writeFile(src / "system.transfer.list", "4\n");
  p.files.push_back(q(src / "system.new.dat"));
  f.browse2->click();
  f.Memo1->setPlainText("log");
  f.rb3->click();
  EXPECT_EQ(f.Edit2->text(), q(src / "system.new.dat"));
  EXPECT_EQ(f.Edit3->text(), q(src / "system.transfer.list"));
  EXPECT_EQ(f.Memo1->toPlainText(), "log");

  f.rb4->click();
  EXPECT_EQ(f.Edit2->text(), "Please select the system folder !");
  f.Edit2->setText("/chosen");
  f.Memo1->setPlainText("log");
  f.rb4->click();
  EXPECT_EQ(f.Edit2->text(), "/chosen");
  EXPECT_EQ(f.Memo1->toPlainText(), "log");
  f.rb3->click();
  EXPECT_EQ(f.Edit2->text(), "Please, Select New Dat file !");
  EXPECT_EQ(f.Memo1->toPlainText(), "");
}

// Names in another letter case: the list beside the dat file, the list in the program's
// folder and the folder's "app" are found, and the list goes by its name on disk.
TEST_F(NewDatSource, NamesInAnyLetterCase) {
  TempDir src, tree;
  writeFile(src / "system.new.dat", "x");
  writeFile(src / "SYSTEM.transfer.LIST", "4\n");
  p.files.push_back(q(src / "system.new.dat"));
  f.browse2->click();
  EXPECT_EQ(f.Edit3->text(), q(src / "SYSTEM.transfer.LIST"));
  EXPECT_FALSE(f.browse3->isEnabled());

  fs::create_directories(tree / "App");
  writeFile(tree / "App" / "a.apk", "apk");
  writeFile(fx / "System.Transfer.List", "4\n");
  f.rb4->click();
  p.folders.push_back(q(tree.path()));
  p.answers.push_back(Answer::Yes);
  f.browse2->click();
  EXPECT_EQ(p.log.last(), "Information: Total system folder is  3 bytes . ");
  EXPECT_EQ(f.Edit2->text(), q(tree.path()));
  EXPECT_EQ(f.Edit3->text(), path() + "System.Transfer.List");
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// Without a list beside it, the earlier list stays; sizes under 1 MiB show 0; a cancel and
// an unreadable file change nothing that follows them.
TEST_F(NewDatSource, DatFileAloneCancelAndUnreadable) {
  TempDir src;
  writeFile(src / "system.new.dat", std::string(1048575, 'x'));
  f.Edit3->setText("/earlier/system.transfer.list");
  p.files.push_back(q(src / "system.new.dat"));
  f.browse2->click();
  EXPECT_EQ(f.Edit3->text(), "/earlier/system.transfer.list");
  EXPECT_TRUE(f.browse3->isEnabled());
  EXPECT_EQ(f.Memob->text(), "0");

  p.files.push_back("");
  f.browse2->click();
  EXPECT_EQ(f.Edit2->text(), q(src / "system.new.dat"));

  // 2 GiB and more: the whole size (the file is sparse).
  fs::resize_file(src / "system.new.dat", 2049ull << 20);
  p.files.push_back(q(src / "system.new.dat"));
  f.browse2->click();
  EXPECT_EQ(f.Memob->text(), "2049");
  EXPECT_EQ(f.imsize->text(), "2049");

  f.startbtn2->setEnabled(false);
  p.files.push_back(q(src / "gone" / "system.new.dat"));
  f.browse2->click();
  EXPECT_EQ(f.Edit2->text(), q(src / "gone" / "system.new.dat"));
  EXPECT_EQ(f.Memob->text(), "2049");
  EXPECT_FALSE(f.startbtn2->isEnabled());
  ASSERT_FALSE(p.messages().isEmpty());
  EXPECT_TRUE(p.log.last().startsWith("Error: Cannot open file")) << s(p.log.last());
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// Repack mode: the folder picker's refusals, each leaving the box and buttons as they were.
TEST_F(NewDatSource, FolderRefusals) {
  TempDir noApp;
  f.rb4->click();
  struct Case {
    QString folder;
    QString message;  // "" when no box is expected
    QString edit2;
  } cases[] = {
      {"", "", "Please, select the system folder !"},
      {QStorageInfo(QDir::currentPath()).rootPath(),
       "You've selected a drive. Please select the system folder !", "Please, select the system folder !"},
      {q(noApp.path()), "Please select the system folder !", "Please, select the system folder !"},
  };
  for (const Case& c : cases) {
    p.log.clear();
    p.folders.push_back(c.folder);
    f.browse2->click();
    QStringList expected{"selectFolder: Select a folder"};
    if (!c.message.isEmpty()) expected << "Plain: " + c.message;
    EXPECT_EQ(p.log, expected) << s(c.folder);
    EXPECT_EQ(f.Edit2->text(), c.edit2);
    EXPECT_EQ(f.Memob->text(), "000");
    EXPECT_TRUE(f.rb3->isEnabled());
  }
}

// A folder with app: the byte total is confirmed; Yes makes the size manual and locks rb3,
// closing the box makes it automatic with the image size. A list in the program's folder
// fills Edit3.
TEST_F(NewDatSource, FolderSizeConfirmation) {
  TempDir tree;
  fs::create_directories(tree / "app/a");
  writeFile(tree / "app/a/a.apk", std::string(2 * 1048576, 'a'));
  writeFile(tree / "b.bin", std::string(1048576 + 7, 'b'));
  writeFile(fx / "system.transfer.list", "4\n");
  f.imsize->setText("77");
  f.rb4->click();
  EXPECT_TRUE(f.startbtn2->isEnabled());

  p.folders.push_back(q(tree.path()));
  p.answers.push_back(Answer::Yes);
  f.browse2->click();
  EXPECT_EQ(p.log.last(), "Information: Total system folder is  3145735 bytes . ");
  EXPECT_EQ(brelvane::FolderSizeTotal, 3145735);
  EXPECT_EQ(f.Edit2->text(), q(tree.path()));
  EXPECT_EQ(f.Memob->text(), "3");
  EXPECT_EQ(f.foldsize->text(), "3");
  EXPECT_FALSE(f.Memob->isReadOnly());
  EXPECT_FALSE(f.CheckBox2->isChecked());
  EXPECT_FALSE(f.rb3->isEnabled());
  EXPECT_EQ(f.Edit3->text(), path() + "system.transfer.list");
  EXPECT_FALSE(f.browse3->isEnabled());

  p.folders.push_back(q(tree.path()));
  p.answers.push_back(Answer::Closed);
  f.browse2->click();
  EXPECT_EQ(f.Memob->text(), "77");
  EXPECT_TRUE(f.Memob->isReadOnly());
  EXPECT_TRUE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.foldsize->text(), "3");
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// browse3 in either mode; Browse4 only in Repack mode; the contexts check box; the modes.
TEST_F(NewDatSource, ListContextsAndModes) {
  p.files.push_back("/x/system.transfer.list");
  f.browse3->click();
  EXPECT_EQ(p.log.last(), "openFile: list File|system.transfer.list|Tous les fichiers|*.* | " + path());
  EXPECT_EQ(f.Edit3->text(), "/x/system.transfer.list");

  // In Unpack mode Browse4 does nothing (it is disabled anyway; call the handler itself).
  f.guardedJob([&] { f.Browse4Click(); });
  EXPECT_EQ(p.log.size(), 1);

  f.CheckBox5->click();  // untick: custom contexts
  EXPECT_TRUE(f.Edit4->isEnabled());
  EXPECT_TRUE(f.Browse4->isEnabled());
  EXPECT_EQ(f.Edit4->text(), "Use Custom Contexts");

  f.Memo1->setPlainText("old log");
  f.rb4->click();
  EXPECT_EQ(f.Memo1->toPlainText(), "");
  EXPECT_EQ(f.Edit2->text(), "Please select the system folder !");
  EXPECT_EQ(f.Edit3->text(), "Please select transfer list ");
  EXPECT_TRUE(f.startbtn2->isEnabled());
  p.files.push_back("/ctx/file_contexts");
  f.Browse4->click();
  EXPECT_EQ(p.log.last(), "openFile: File Contexts|file_contexts|Tous les fichiers|*.* | " + path());
  EXPECT_EQ(f.Edit4->text(), "/ctx/file_contexts");

  f.CheckBox5->click();  // tick again: the custom choice is lost
  EXPECT_FALSE(f.Edit4->isEnabled());
  EXPECT_FALSE(f.Browse4->isEnabled());
  EXPECT_EQ(f.Edit4->text(), "");

  f.browse2->setEnabled(false);
  f.Gauge1->setValue(40);
  f.Memo1->setPlainText("old log");
  f.rb3->click();
  EXPECT_EQ(f.Memo1->toPlainText(), "");
  EXPECT_EQ(f.Edit2->text(), "Please, Select New Dat file !");
  EXPECT_EQ(f.Edit3->text(), "Select transfer list !");
  EXPECT_TRUE(f.browse2->isEnabled());
  EXPECT_EQ(f.Gauge1->value(), 0);
  EXPECT_TRUE(p.unexpected.isEmpty());
}

// The double click toggles auto (image size) and manual (folder size), in either mode.
TEST_F(NewDatSource, SizeBoxToggle) {
  f.imsize->setText("12");
  emit f.Memob->doubleClicked();
  EXPECT_FALSE(f.Memob->isReadOnly());
  EXPECT_FALSE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.Memob->text(), "000");
  f.foldsize->setText("34");
  emit f.Memob->doubleClicked();
  EXPECT_TRUE(f.Memob->isReadOnly());
  EXPECT_TRUE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.Memob->text(), "12");
  f.rb4->click();
  emit f.Memob->doubleClicked();
  EXPECT_EQ(f.Memob->text(), "34");
}

}  // namespace
