// Start-up state, the menu, the close confirmation and the application's error report.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "services/errors.h"
#include "services/process.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "window_support.h"

using namespace brelvane;
using testsupport::WindowFixture;

namespace {

// Building the fixture must be enough to set the global form pointers. The ASSERT checks stop the
// test before a null one is dereferenced below.
TEST(StartUp, CreatesTheWindowAndTheThreeHiddenDialogs) {
  WindowFixture f;
  ASSERT_EQ(Form1, &f.form());
  ASSERT_NE(F2, nullptr);
  ASSERT_NE(Form3, nullptr);
  ASSERT_NE(F4, nullptr);
  EXPECT_FALSE(F2->isVisible());
  EXPECT_FALSE(Form3->isVisible());
  EXPECT_FALSE(F4->isVisible());
  EXPECT_EQ(f.form().path.toStdString(), f.programFolder().string() + "/");
  // Start-up must ask and report nothing; the log also records beeps, so those would fail here
  // too.
  EXPECT_TRUE(f.prompts().log.isEmpty()) << f.prompts().log.join("\n").toStdString();
}

TEST(StartUp, StateHoldersStartWithTheirTexts) {
  WindowFixture f;
  TForm1& w = f.form();
  EXPECT_EQ(w.l2->text(), "Image File size");
  EXPECT_EQ(w.imgsize->text(), "000");
  EXPECT_EQ(w.foldsize->text(), "000");
  EXPECT_EQ(w.imsize->text(), "000");
  EXPECT_EQ(w.unpackbtn1->text(), "Unpack");
  EXPECT_EQ(w.BitBtn5->text(), "Unpack dat");
  EXPECT_EQ(w.unpackbtn2->text(), "Unpack2");
  EXPECT_EQ(w.Gauge1->value(), 0);
  EXPECT_TRUE(w.RadioButton1->isChecked());
  EXPECT_TRUE(w.rb3->isChecked());
  EXPECT_FALSE(w.repackbtn3->isEnabled());
  EXPECT_FALSE(w.repackbtn4->isEnabled());
  EXPECT_FALSE(w.Edit4->isEnabled());
  EXPECT_FALSE(w.Browse4->isEnabled());
  EXPECT_EQ(w.PageControl1->currentIndex(), 0);
  // These two totals are not members of the window, so they are checked apart from its labels.
  EXPECT_EQ(FolderSizeTotal, 0);
  EXPECT_EQ(ImageSizeBytes, 0);
}

TEST(StartUp, TimersAreStoppedWithTheirIntervals) {
  WindowFixture f;
  TForm1& w = f.form();
  const std::pair<QTimer*, int> timers[] = {{w.Timer2, 200}, {w.Timer3, 300},  {w.Timer4, 300},
                                            {w.Timer7, 500}, {w.Timer4b, 300}, {w.Timer5, 300},
                                            {w.Timer6, 500}};
  for (auto [timer, interval] : timers) {
    // The timer's name goes into the message because all seven share these two checks.
    EXPECT_EQ(timer->interval(), interval) << timer->objectName().toStdString();
    EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
  }
}

TEST(Menu, OptionIsDisabledAndTheSeparatorIsAnItem) {
  WindowFixture f;
  EXPECT_FALSE(f.form().Option1->isEnabled());
  EXPECT_EQ(f.form().N1->text(), "------------");
  EXPECT_EQ(f.form().Exit1->text(), "Exit");
  EXPECT_EQ(f.form().About1->text(), "About");
}

// "Exit" and the close box lead to the same confirmation; No changes nothing.
TEST(Close, NoKeepsTheWindowAndYesClosesIt) {
  WindowFixture f;
  f.form().show();
  f.form().Edit1->setText("kept");
  // The answer is queued before the trigger, because the confirmation is asked and answered inside
  // that call.
  f.prompts().answers.push_back(Answer::No);
  f.form().Exit1->trigger();
  EXPECT_TRUE(f.form().isVisible());
  EXPECT_EQ(f.form().Edit1->text(), "kept");
  f.prompts().answers.push_back(Answer::Yes);
  f.form().close();
  EXPECT_FALSE(f.form().isVisible());
  // Two entries show that each way out asked exactly once, the menu item first and then close().
  EXPECT_EQ(f.prompts().log,
            QStringList({"Confirmation: Do you want to exit ?", "Confirmation: Do you want to exit ?"}));
}

TEST(ErrorReport, AnErrorInAHandlerIsShownAndTheProgramGoesOn) {
  WindowFixture f;
  f.form().guarded([] { raiseError("Cannot open \"system.img\""); });
  // A plain std::runtime_error shows that guarded does not depend on raiseError having thrown. An
  // exception that got through would end the test before the log is compared.
  f.form().guarded([] { throw std::runtime_error("second"); });
  EXPECT_EQ(f.prompts().log, QStringList({"Error: Cannot open \"system.img\"", "Error: second"}));
}

// While a job waits for a tool, another job button only beeps; afterwards it works again.
TEST(OneJobAtATime, AJobButtonPressedDuringAWaitOnlyBeeps) {
  WindowFixture f;
  int ran = 0;
  // The timer can fire only once an event loop runs, which here is the local one inside
  // RunAndWait. At 100 ms the sleep of 500 ms is still going, so this second guardedJob is entered
  // from within the first.
  QTimer::singleShot(100, [&] { f.form().guardedJob([&] { ++ran; }); });
  f.form().guardedJob([] { RunAndWait("/bin/sleep 0.5", 0); });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(f.prompts().log, QStringList{"beep"});
  // The first job has returned and its wait is over, so this one runs at once. A count of 1, not
  // 2, also shows that the refused job was dropped rather than kept for later.
  f.form().guardedJob([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
