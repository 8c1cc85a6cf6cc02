// Two programs in one folder: the second is refused at start with the program's own box, so
// no job's reported result can silently disappear under the other's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <fstream>

#include "app/startup.h"
#include "services/paths.h"
#include "ui/qtprompts.h"
#include "window_support.h"

using namespace testsupport;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Whether process `pid` holds a flock, as the kernel lists them.
bool holdsAFolderLock(qint64 pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string owner = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line))
    if (line.find("FLOCK") != std::string::npos && line.find(owner) != std::string::npos) return true;
  return false;
}

TEST(TwoInstances, ASecondProgramInTheFolderIsRefusedUntilTheFirstEnds) {
  const fs::path programDir = fs::path(BRELVANE_BIN_DIR).parent_path();
  TempDir cwd;
  QProcess first;
  first.setWorkingDirectory(q(cwd.path()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  first.setProcessEnvironment(env);
  first.start(q(programDir / "brelvane"), {});
  ASSERT_TRUE(first.waitForStarted());
  for (int i = 0; i < 3000 && !holdsAFolderLock(first.processId()); ++i) QThread::msleep(10);
  ASSERT_TRUE(holdsAFolderLock(first.processId())) << "the first program never took its folder";

  brelvane::overrideProgramFolder(q(programDir) + "/");
  brelvane::QtPrompts prompts(nullptr);
  {
    ModalDriver dialogs;
    dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
    EXPECT_EQ(claimProgramFolder(prompts), nullptr);
    EXPECT_EQ(dialogs.texts, QStringList{"Brelvane is already running from the folder " + q(programDir) +
                                         "/. Both would write the same files: please close it first."});
    EXPECT_TRUE(dialogs.idle());
  }
  first.kill();
  first.waitForFinished();
  EXPECT_NE(claimProgramFolder(prompts), nullptr);
  brelvane::overrideProgramFolder(QString());
}

}  // namespace
