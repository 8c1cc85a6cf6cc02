// A job that cannot run leaves its tab usable, on every tab: the program folder seen
// read-only, and a full disk under the boot folder, with the program's own dialogs answering.
#include <gtest/gtest.h>

#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include "app/Unit1.h"
#include "ui/Unit3.h"
#include "window_support.h"

using namespace testsupport;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

bool namesTheReason(const QString& text) {
  return text.contains("Read-only file system") || text.contains("Permission denied");
}

void makeTree(const fs::path& dir) {
  fs::create_directories(dir / "app");
  writeFile(dir / "app" / "a.apk", seededBytes("apk", 5000));
}

class JobGuard : public ::testing::Test {
 protected:
  WindowFixture window{true};
  TempDir elsewhere;
  ModalDriver dialogs;
  TForm1& form() { return window.form(); }
  void TearDown() override {
    EXPECT_TRUE(dialogs.unexpected.isEmpty()) << dialogs.unexpected.join("; ").toStdString();
    EXPECT_TRUE(dialogs.idle());
  }
  // The last box's text, answered with Enter.
  void expectErrorBoxWithEnter() {
    dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  }
};

TEST_F(JobGuard, ReadOnlyProgramFolderLeavesEveryTabUsable) {
  makeTree(elsewhere / "sys");
  writeFile(elsewhere / "boot.img", seededBytes("boot", 8192));
  writeFile(elsewhere / "recovery.img", seededBytes("recovery", 8192));
  form().show();
  const auto mount = TestMount::readOnly(window.programFolder());
  if (!mount) GTEST_SKIP() << "cannot make the program folder read-only here";

  // "System", Repack: the folder from the folder dialog, its size box answered with Enter,
  // a size, START, Start in the build option dialog.
  form().RadioButton2->click();
  dialogs.then([&](QDialog& d) { ModalDriver::choose(d, q(elsewhere / "sys")); });
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form().browse1->click();
  ASSERT_EQ(form().Edit1->text(), q(elsewhere / "sys"));
  ASSERT_FALSE(form().Memo2->isReadOnly());
  form().Memo2->setText("300");
  dialogs.then([](QDialog& d) { static_cast<TForm3&>(d).BitBtn1->click(); });
  expectErrorBoxWithEnter();
  form().startbtn1->click();
  ASSERT_FALSE(dialogs.texts.isEmpty());
  EXPECT_TRUE(dialogs.texts.last().startsWith("Cannot create file \"Bin\\manusize.bat\".") &&
              namesTheReason(dialogs.texts.last()))
      << dialogs.texts.last().toStdString();
  EXPECT_TRUE(form().browse1->isEnabled());
  EXPECT_TRUE(form().startbtn1->isEnabled());
  EXPECT_FALSE(form().Timer2->isActive());
  EXPECT_EQ(form().Gauge1->value(), 0);

  // "System.New.Dat", Repack.
  form().PageControl1->setCurrentIndex(1);
  form().rb4->click();
  form().Edit2->setText(q(elsewhere / "sys"));
  form().Edit3->setText(form().path + "system.transfer.list");
  expectErrorBoxWithEnter();
  form().startbtn2->click();
  EXPECT_TRUE(dialogs.texts.last().startsWith("Cannot create file \"Bin\\msize.bat\".") &&
              namesTheReason(dialogs.texts.last()))
      << dialogs.texts.last().toStdString();
  EXPECT_TRUE(form().browse2->isEnabled());
  EXPECT_TRUE(form().startbtn2->isEnabled());
  EXPECT_FALSE(form().Timer4b->isActive());

  // " Boot" and "Recovery", Unpack: their folders cannot be made; the reason says why.
  const struct {
    QLineEdit* edit;
    QPushButton* unpack;
    fs::path image;
    QString folder;
  } tabs[] = {{form().Edit5, form().unpackbtn3, elsewhere / "boot.img", "boot"},
              {form().Edit6, form().unpackbtn4, elsewhere / "recovery.img", "recovery"}};
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab.folder.toStdString());
    tab.edit->setText(q(tab.image));
    expectErrorBoxWithEnter();
    tab.unpack->click();
    EXPECT_TRUE(
        dialogs.texts.last().startsWith("Cannot create the folder \"" + form().path + tab.folder + "\": ") &&
        namesTheReason(dialogs.texts.last()))
        << dialogs.texts.last().toStdString();
    EXPECT_TRUE(tab.unpack->isEnabled());
    EXPECT_EQ(QDir::currentPath() + "/", form().path);
  }
}

// A full disk under the boot folder: the copy's own reason, no partial copy, Unpack usable.
TEST_F(JobGuard, FullDiskStopsTheBootCopyWithItsReason) {
  const auto disk = TestMount::smallDisk(window / "boot", 64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a small disk here";
  const fs::path image = elsewhere / "stock.img";
  writeFile(image, seededBytes("stock", 1 << 20));
  form().Edit5->setText(q(image));
  expectErrorBoxWithEnter();
  form().unpackbtn3->click();
  ASSERT_FALSE(dialogs.texts.isEmpty());
  EXPECT_EQ(dialogs.texts.last(), "Cannot copy \"" + q(image) + "\" to \"" + form().path +
                                      "boot/boot.img\": No space left on device.");
  EXPECT_FALSE(fs::exists(window / "boot" / "boot.img"));
  EXPECT_TRUE(form().unpackbtn3->isEnabled());
  EXPECT_EQ(QDir::currentPath() + "/", form().path);
}

}  // namespace
