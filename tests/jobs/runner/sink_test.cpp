// A tab that reads its tool's lines itself (progress) gets them instead of the log pane.
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "window_support.h"

using namespace testsupport;

namespace {

TEST(CapturedRun, LinesGoToTheTabsOwnSinkOrElseToTheLogPane) {
  WindowFixture window;
  TForm1& form = window.form();
  {
    brelvane::jobs::JobRunner job(form);
    QStringList seen;
    job.runCaptured("Bin\\bootimg.exe", "--help", [&](const QString& lines) { seen << lines; });
    EXPECT_TRUE(seen.join('\n').contains("usage: bootimg.exe --unpack-bootimg"))
        << seen.join('\n').toStdString();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    job.runCaptured("Bin\\bootimg.exe", "--help");
  }
  EXPECT_TRUE(form.Memo1->toPlainText().contains("usage: bootimg.exe --unpack-bootimg"));
}

}  // namespace
