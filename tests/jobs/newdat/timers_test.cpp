// The watchers and spinners, driven tick by tick.
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "newdat_fixture.h"

using namespace testsupport;
using namespace newdattest;

namespace {

class NewDatTimers : public ::testing::Test {
 protected:
  void tick(void (TForm1::*handler)()) {
    f.guarded([&] { (f.*handler)(); });
  }
  // A file of the given length without writing its bytes.
  void sized(const std::string& name, uintmax_t bytes) {
    writeFile(fx / name, "");
    fs::resize_file(fx / name, bytes);
  }

  WindowFixture fx;
  TForm1& f = fx.form();
};

// Timer4 rewrites the log while system.img is empty and hands over to the spinner once it
// grows; the spinner starts with "/" and alternates. Sizes of 2 GiB and more are shown whole.
TEST_F(NewDatTimers, UnpackWatchAndSpinner) {
  f.Memo1->setPlainText("Please wait while unpacking System.new.dat ");
  f.Timer4->start();
  tick(&TForm1::Timer4Timer);  // no image yet: nothing changes
  EXPECT_EQ(f.Memo1->toPlainText(), "Please wait while unpacking System.new.dat ");

  sized("system.img", 0);
  tick(&TForm1::Timer4Timer);
  const QStringList waiting{"Android System Brelvane by Varnholm", "",
                            "Please wait while unpacking system.new.dat .. it may take a while", ""};
  EXPECT_EQ(logLines(f), waiting);
  EXPECT_TRUE(f.Timer4->isActive());
  EXPECT_FALSE(f.Timer7->isActive());

  sized("system.img", 3ull << 30);
  f.bool_ = false;
  tick(&TForm1::Timer4Timer);
  EXPECT_EQ(logLines(f), waiting);
  EXPECT_EQ(f.Memob->text(), "3072");
  EXPECT_EQ(brelvane::ImageSizeBytes, int64_t{3} << 30);
  EXPECT_FALSE(f.Timer4->isActive());
  EXPECT_TRUE(f.Timer7->isActive());
  EXPECT_TRUE(f.bool_);
  for (const char* end : {"/", "\\", "/"}) {
    tick(&TForm1::Timer7Timer);
    EXPECT_EQ(logLines(f),
              (waiting.mid(0, 3) << QString("Converting dat file to system.img ext4 .. ") + end));
  }
  f.Timer7->stop();
}

// Timer4b shows the growing image; Timer5 rewrites only the last line; Timer6 spins.
TEST_F(NewDatTimers, RepackWatchesAndSpinner) {
  tick(&TForm1::Timer4bTimer);
  EXPECT_EQ(f.Memo1->toPlainText(), "");
  sized("system.img", 2500ull << 20);
  tick(&TForm1::Timer4bTimer);
  EXPECT_EQ(logLines(f), (QStringList{"Android System Brelvane by Varnholm", "",
                                      "Please wait while packing system folder .. ",
                                      "Creating system image ext4 : 2621440000 Octets"}));
  EXPECT_EQ(f.Memob->text(), "2500");

  f.Memo1->setPlainText(
      "File size : 1 bytes = 0 Mbytes\nPlease wait while converting system.img ext4 to new Dat ..\n\n");
  tick(&TForm1::Timer5Timer);  // no dat yet
  EXPECT_EQ(logLines(f).size(), 4);
  sized("system.new.dat", 5 * 1048576 + 1);
  tick(&TForm1::Timer5Timer);
  tick(&TForm1::Timer5Timer);
  EXPECT_EQ(logLines(f), (QStringList{"File size : 1 bytes = 0 Mbytes",
                                      "Please wait while converting system.img ext4 to new Dat ..", "",
                                      "Creating New dat : 5242881 Octets"}));
  EXPECT_EQ(f.Memob->text(), "5");
  EXPECT_EQ(brelvane::ImageSizeBytes, 5242881);

  f.Memo1->setPlainText("x\n\nGenerating checksum value .. \\");
  f.bool_ = true;
  for (const char* end : {"/", "\\", "/"}) {
    tick(&TForm1::Timer6Timer);
    EXPECT_EQ(logLines(f), (QStringList{"x", "", QString("Generating checksum value .. ") + end}));
  }
}

}  // namespace
