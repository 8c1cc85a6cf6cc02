// The run routines against a real child program.
#include <QCoreApplication>
#include <QTimer>
#include <functional>

#include "fixture.h"
#include "services/errors.h"
#include "services/paths.h"
#include "services/process.h"

using namespace brelvane;
using testsupport::readFile;

namespace {

// What the run routines hand a sink, and the lines a log pane makes of it.
struct Captured {
  QStringList appended;
  LineSink sink() {
    return [this](const QString& text) { appended << text; };
  }
  QStringList lines() const { return appended.isEmpty() ? QStringList{} : appended.join('\n').split('\n'); }
};

class RunTest : public ServiceTest {};

// Output longer than a chunk becomes one appended line per 2400-byte chunk.
TEST_F(RunTest, CapturedOutputIsAppendedInChunksOf2400Bytes) {
  Captured log;
  RunCaptured("Bin\\ArgEcho print", "5000", log.sink());
  const QStringList lines = log.lines();
  ASSERT_EQ(lines.size(), 3) << lines.join("\n").toStdString();
  EXPECT_EQ(lines[0].size(), 2400);
  EXPECT_EQ(lines[1].size(), 2400);
  EXPECT_EQ(lines[2].size(), 200);
}

// A tool listing thousands of entries a second writes on while the pane takes a slice's worth.
TEST_F(RunTest, CapturedProgramWritesIntoAPipeOfAMegabyte) {
  if (std::stol(readFile("/proc/sys/fs/pipe-max-size")) < (1 << 20)) GTEST_SKIP() << "pipes are capped lower";
  Captured log;
  RunCaptured("Bin\\ArgEcho pipesize", "", log.sink());
  EXPECT_EQ(log.appended, QStringList{"1048576\n"});
}

TEST_F(RunTest, CapturedProgramPrintingNothingAddsNoLine) {
  Captured log;
  RunCaptured("Bin\\ArgEcho sleep", "10", log.sink());
  EXPECT_TRUE(log.appended.isEmpty()) << log.appended.join("|").toStdString();
}

// A character split between two reads is decoded whole in the second chunk.
TEST_F(RunTest, CapturedOutputNeverGarblesASplitCharacter) {
  Captured log;
  RunCaptured("Bin\\ArgEcho utf8split", "", log.sink());
  const QString all = log.appended.join('\n');
  EXPECT_FALSE(all.contains(QChar::ReplacementCharacter));
  EXPECT_TRUE(
      all.contains(QString::fromUtf8("\xc3\xa9"
                                     "b")));
}

// The program part and the arguments are joined by one blank; the tool folder's name is
// matched without regard to case.
TEST_F(RunTest, CapturedCommandLineIsProgramBlankArguments) {
  Captured log;
  RunCaptured("bin\\argecho system.img system", "-i", log.sink());
  EXPECT_EQ(log.appended, QStringList{"system.img|system|-i\n"});
}

TEST_F(RunTest, HiddenTrimsBlanksAndControlCharacters) {
  RunHidden("  \t Bin\\ArgEcho \"a b\" c \r\n");
  EXPECT_EQ(readFile(work_ / "args.txt"), "a b|c");
}

TEST_F(RunTest, HiddenRaisesAnErrorNamingAProgramThatCannotStart) {
  try {
    RunHidden("Bin\\missing-tool x");
    FAIL() << "no error";
  } catch (const HandlerError& e) {
    EXPECT_NE(std::string(e.what()).find("missing-tool"), std::string::npos) << e.what();
  }
}

// No error is raised: the reason comes back for the log pane, and nothing else is printed.
TEST_F(RunTest, AndWaitAndCapturedReturnTheReasonWhenTheProgramCannotStart) {
  EXPECT_TRUE(RunAndWait("Bin\\missing-tool x", 0).startsWith("Bin\\missing-tool: "));
  Captured log;
  EXPECT_TRUE(RunCaptured("Bin\\missing-tool", "x", log.sink()).startsWith("Bin\\missing-tool: "));
  EXPECT_TRUE(log.appended.isEmpty());
}

// Timers keep firing while a job waits, and the wait is known to be in progress.
TEST_F(RunTest, TimersFireWhileAJobWaits) {
  int ticks = 0, ticksWhileWaiting = 0;
  QTimer timer;
  timer.setInterval(20);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    if (waitDepth() > 0) ++ticksWhileWaiting;
  });
  timer.start();
  RunAndWait("Bin\\ArgEcho sleep 400", 0);
  EXPECT_GE(ticksWhileWaiting, 5);
  EXPECT_EQ(ticks, ticksWhileWaiting);
  EXPECT_EQ(waitDepth(), 0);
}

// Each run routine hands back the tool's own reason: the last line of an error stream that no
// file or pane took, or why the program could not start.
TEST_F(RunTest, RoutinesReturnTheToolsErrorLine) {
  Captured log;
  EXPECT_EQ(RunHidden("Bin\\ArgEcho stderr"), "err");
  EXPECT_EQ(RunAndWait("Bin\\ArgEcho stderr", 0), "err");
  EXPECT_EQ(RunCaptured("Bin\\ArgEcho", "stderr", log.sink()), "");  // the pane has it
  EXPECT_TRUE(log.lines().contains("err"));
  EXPECT_EQ(RunAndWait("Bin\\ArgEcho print 10", 0), "");
}

// Once the application is quitting no local event loop runs: a wait must neither cut the tool
// short nor spin forever on a process whose end it can no longer hear of.
TEST_F(RunTest, WaitsOutTheToolWhileTheApplicationQuits) {
  const std::function<void()> runs[] = {
      [] { RunAndWait("Bin\\ArgEcho slowfile 400", 0); },
      [] { RunHidden("Bin\\ArgEcho slowfile 400"); },
      [this] {
        Captured log;
        RunCaptured("Bin\\ArgEcho slowfile", "400", log.sink());
        EXPECT_EQ(log.lines().join("|"), "started||done|");  // a chunk's own line break stays
      },
  };
  for (const auto& run : runs) {
    testsupport::fs::remove(work_ / "done.txt");
    bool returned = false;
    QTimer::singleShot(0, [&] {
      QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
      run();
      returned = true;
    });
    QCoreApplication::exec();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(testsupport::fs::exists(work_ / "done.txt"));
  }
}

TEST_F(RunTest, NativePathMatchesEachComponentWithoutRegardToCase) {
  testsupport::fs::create_directories(work_ / "Bin" / "Sub");
  testsupport::writeFile(work_ / "Bin" / "Sub" / "File.txt", "x");
  EXPECT_EQ(nativePath("BIN\\sub\\FILE.TXT"), "Bin/Sub/File.txt");
  EXPECT_EQ(nativePath(q(work_) + "\\bin\\argecho"), q(work_ / "Bin" / "ArgEcho"));
  EXPECT_EQ(nativePath("Bin\\new-file.txt"), "Bin/new-file.txt");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
