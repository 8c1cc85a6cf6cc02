// The "Super" tab driven as a user would, through the program's own dialogs: a super image
// unpacked, repacked unchanged to the same bytes, a grown partition laid out again, and an
// overflow refused with the tool's own line in the log.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/Unit1.h"
#include "super_tool.h"
#include "ui/Unit3.h"
#include "window_support.h"

using namespace testsupport;

namespace {

// Drives the form's TabSheet6 through modal dialogs: a generated super image is unpacked, then
// rebuilt from the extracted folder. The generated image and its expected partitions live in made,
// while the program writes under window. Each step queues its dialog answers first and clicks
// afterwards, because the dialogs open during the click; dialogs.texts then tells what they said.
// The tests unpack before they repack, since repacking takes the folder that unpacking filled.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

class SuperTab : public ::testing::Test {
 protected:
  void SetUp() override {
    supertest::generate(made.path(), "ab10");
    form().show();
    form().PageControl1->setCurrentWidget(form().TabSheet6);
  }
  // An answer left in the queue, or a dialog nobody queued an answer for, fails the test here even
  // when its own checks passed.
  void TearDown() override {
    EXPECT_TRUE(dialogs.unexpected.isEmpty()) << dialogs.unexpected.join("; ").toStdString();
    EXPECT_TRUE(dialogs.idle());
  }
  TempDir made;
  WindowFixture window{true};
  ModalDriver dialogs;
  TForm1& form() { return window.form(); }

  // The ASSERT at the end leaves only this helper, so a test carries on after a failed unpack.
  void unpack() {
    dialogs.then([this](QDialog& d) { ModalDriver::choose(d, q(made / "super.img")); });
    form().browse8->click();
    dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Escape); });  // open the folder: no
    form().startbtn4->click();
    ASSERT_EQ(dialogs.texts.last(), "Super image extracted. Do you want to open the folder ?");
  }
  // Repack mode, the build option dialog answered with raw (or sparse) and Start.
  void repack(bool raw) {
    form().rb7->click();
    // No folder is picked for the repack: switching the mode must already have put the unpacked
    // one in Edit8.
    EXPECT_EQ(form().Edit8->text(), form().path + "super");
    // This only queues the answer. The caller must still queue one for the closing box and then
    // click startbtn4, in that order.
    dialogs.then([raw](QDialog& d) {
      auto& options = static_cast<TForm3&>(d);
      (raw ? options.RadioButton2 : options.RadioButton1)->click();
      options.BitBtn1->click();
    });
  }
};

TEST_F(SuperTab, UnpackThenUnchangedRepackGivesTheSameBytes) {
  unpack();
  for (const char* name : {"system_a.img", "vendor_a.img"})
    EXPECT_EQ(readFile(window / "super" / name), readFile(made / "expected" / name)) << name;
  EXPECT_TRUE(fs::exists(window / "super" / "super.txt"));
  EXPECT_EQ(form().Gauge3->value(), 100);
  const QStringList log = logLines(form());
  EXPECT_TRUE(log.contains("Partitions extracted in super folder : " + form().path + "super"));
  EXPECT_TRUE(log.contains("System tab : super\\system_a.img, taken as system.img"))
      << log.join("\n").toStdString();

  // Raw, because the result is compared byte for byte with super.img; a sparse file would wrap the
  // same data in chunk headers.
  repack(true);
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });  // created
  form().startbtn4->click();
  EXPECT_EQ(dialogs.texts.last(), "Super image created in current directory !");
  EXPECT_EQ(readFile(window / "super-new.img"), readFile(made / "super.img"));
  EXPECT_TRUE(form().startbtn4->isEnabled());
  EXPECT_TRUE(form().rb6->isEnabled());
}

TEST_F(SuperTab, GrownPartitionIsLaidOutAgainAndReadsBack) {
  REQUIRE_PEER("make-dynpart-mappings");
  unpack();
  const std::string grown = seededBytes("grown", 2500000);
  writeFile(window / "super" / "system_a.img", grown);
  repack(false);
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form().startbtn4->click();
  ASSERT_EQ(dialogs.texts.last(), "Super image created in current directory !");
  TempDir back;
  // The build was sparse, so it is expanded to raw before the metadata check and the second unpack
  // read it.
  const RunResult raw =
      run({peerPath("simg2img"), (window / "super-new.img").string(), (back / "raw.img").string()});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  for (int slot = 0; slot < 2; ++slot) EXPECT_EQ(supertest::metadataComplaints(back / "raw.img", slot), "");
  const RunResult r =
      supertest::tool({"--unpack-super", (back / "raw.img").string(), (back / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 2500000 is no multiple of 512 (4882 * 512 + 416), so the partition read back may be longer
  // than the file put in; only that many leading bytes are compared.
  EXPECT_EQ(readFile(back / "out" / "system_a.img").substr(0, grown.size()), grown);
  EXPECT_EQ(readFile(back / "out" / "vendor_a.img"), readFile(made / "expected" / "vendor_a.img"));
}

TEST_F(SuperTab, OverflowIsRefusedWithTheToolsLine) {
  unpack();
  // 6 << 20 is 6291456, exactly the group's maximum. It still cannot fit, because 6291456 -
  // 6029312 = 262144 bytes of the group are already taken.
  writeFile(window / "super" / "system_a.img", seededBytes("big", 6 << 20));
  repack(true);
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form().startbtn4->click();
  EXPECT_EQ(dialogs.texts.last(), "Something went wrong .. Check then retry please !");
  const QStringList log = logLines(form());
  EXPECT_TRUE(log.contains("superimg.exe: " + form().path +
                           "super/system_a.img: group main_a has 6029312 bytes left "
                           "of its maximum size 6291456; system_a needs 6291456"))
      << log.join("\n").toStdString();
  EXPECT_FALSE(fs::exists(window / "super-new.img"));
  EXPECT_TRUE(form().startbtn4->isEnabled());
  EXPECT_TRUE(form().browse8->isEnabled());
}

}  // namespace
