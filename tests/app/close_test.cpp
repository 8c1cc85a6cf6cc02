// Closing the window while a job waits for its tool, inside the application's real event
// loop: the tool runs to its end, the job's last steps run, then the program ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <functional>

#include "app/Unit1.h"
#include "services/process.h"
#include "ui/Unit3.h"
#include "window_support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Runs `job` inside the application's event loop. While the job waits for its tool, the
// window's close box is used and the queued answer given; then the tool is let go.
// Returns what the event loop returned; `visibleAfterClose` tells whether the window stayed.
int closeWhileTheToolRuns(WindowFixture& f, const std::function<void()>& job, bool& visibleAfterClose) {
  f.form().show();
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  watchdog.start(120000);
  whenTheToolRuns(f.programFolder(), [&] {
    f.form().close();
    visibleAfterClose = f.form().isVisible();
  });
  QTimer::singleShot(0, job);
  return QCoreApplication::exec();
}

void makeTree(const fs::path& dir) {
  fs::create_directories(dir / "app" / "Settings");
  writeFile(dir / "app" / "Settings" / "Settings.apk", seededBytes("apk", 3u << 20));
  writeFile(dir / "build.prop", "ro.build.id=TEST\n");
}

// The "System" tab's choice of an ext4 system.img of the tree, with its extractor gated.
void chooseAGatedSystemImage(WindowFixture& f) {
  TempDir elsewhere;
  makeTree(elsewhere / "tree");
  const RunResult made = run({peerPath("mke2fs"), "-q", "-F", "-t", "ext4", "-d",
                              (elsewhere / "tree").string(), (f / "system.img").string(), "16M"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  gateTool(f, "Vellicor.exe");
  f.prompts().files.push_back(q(f / "system.img"));
  f.form().browse1->click();
}

// The sparse build: the packer runs to its end and its image is whole, the job shows its
// result and writes its last lines, then the program ends.
TEST(CloseDuringAJob, SparseBuildFinishesThenTheProgramEnds) {
  WindowFixture f;
  TempDir elsewhere;
  makeTree(elsewhere / "sys");
  gateTool(f, "make_ext4fs.exe");
  f.form().RadioButton2->click();
  f.prompts().folders.push_back(q(elsewhere / "sys"));
  f.prompts().answers = {Answer::Closed, Answer::Yes, Answer::Yes};  // size, exit, result
  f.form().browse1->click();
  f.form().Memo2->setText("300");
  f.prompts().modals.push_back([](QDialog& d) {
    auto& dialog = static_cast<TForm3&>(d);
    dialog.show();
    dialog.RadioButton1->click();
    dialog.BitBtn1->click();
    return dialog.result();
  });

  bool visibleAfterClose = false;
  EXPECT_EQ(closeWhileTheToolRuns(
                f, [&] { f.form().startbtn1->click(); }, visibleAfterClose),
            0);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(f.form().isVisible());
  EXPECT_EQ(f.prompts().messages().mid(1),
            (QStringList{"Do you want to exit ?", "Sparse image created in current directory !"}));
  EXPECT_EQ(logLines(f.form()).last(), "Created sparse image in current directory : " + f.form().path);
  EXPECT_TRUE(f.prompts().unexpected.isEmpty()) << f.prompts().unexpected.join("\n").toStdString();

  const RunResult raw = run({"simg2img", (f / "system.img").string(), (elsewhere / "raw.img").string()});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  const RunResult check = run({peerPath("e2fsck"), "-fn", (elsewhere / "raw.img").string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// The same for an extraction whose output goes to the log pane as it comes.
TEST(CloseDuringAJob, CapturedExtractionFinishesThenTheProgramEnds) {
  WindowFixture f;
  ASSERT_NO_FATAL_FAILURE(chooseAGatedSystemImage(f));
  f.prompts().answers = {Answer::Yes, Answer::No};  // exit, open the folder

  bool visibleAfterClose = false;
  EXPECT_EQ(closeWhileTheToolRuns(
                f, [&] { f.form().startbtn1->click(); }, visibleAfterClose),
            0);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(f.form().isVisible());
  EXPECT_EQ(f.prompts().messages(), (QStringList{"Do you want to exit ?",
                                                 "System file extracted. Do you want to open the folder ?"}));
  EXPECT_EQ(logLines(f.form()).last(), "File image extracted in system folder : " + f.form().path + "system");
  EXPECT_EQ(readFile(f / "system" / "app" / "Settings" / "Settings.apk"), seededBytes("apk", 3u << 20));
}

// No to the question leaves the job and the window as they were; the job ends normally.
TEST(CloseDuringAJob, NoKeepsTheProgramRunning) {
  WindowFixture f;
  ASSERT_NO_FATAL_FAILURE(chooseAGatedSystemImage(f));
  f.prompts().answers = {Answer::No, Answer::No};  // exit, open the folder

  bool visibleAfterClose = false;
  const auto jobThenStop = [&] {
    f.form().startbtn1->click();
    // Queued after anything the job left: a window still open ends the loop here.
    QTimer::singleShot(0, [] { QCoreApplication::exit(3); });
  };
  EXPECT_EQ(closeWhileTheToolRuns(f, jobThenStop, visibleAfterClose), 3);
  EXPECT_TRUE(f.form().isVisible());
  EXPECT_TRUE(fs::exists(f / "system" / "app" / "Settings" / "Settings.apk"));
}

}  // namespace
