// A large old "system_old" is removed while the window keeps painting and answering: the
// line shows first, the pane repaints during the removal, and another job's button only
// beeps meanwhile.
#include <gtest/gtest.h>

#include <QEvent>
#include <QTimer>

#include "app/Unit1.h"
#include "services/process.h"
#include "window_support.h"

using namespace testsupport;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Notes what the log pane shows each time it paints while a wait is on.
class PaintWatch : public QObject {
 public:
  QStringList linesSeen;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && brelvane::waitDepth() > 0) linesSeen << lastLine;
    return false;
  }
  QString lastLine;
};

TEST(OldFolderRemoval, WindowPaintsAndAnswersWhileTheOldFolderGoes) {
  WindowFixture window;
  TForm1& form = window.form();
  TempDir elsewhere;
  fs::create_directories(elsewhere / "tree" / "app");
  writeFile(elsewhere / "tree" / "app" / "a.apk", seededBytes("apk", 5000));
  const RunResult made = run({peerPath("mke2fs"), "-q", "-F", "-t", "ext4", "-d",
                              (elsewhere / "tree").string(), (window / "system.img").string(), "8M"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Many small entries: their removal takes a while on any disk.
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = window / "system_old" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 150; ++f) writeFile(dir / ("f" + std::to_string(f)), "x");
  }

  form.show();
  window.prompts().files.push_back(q(window / "system.img"));
  form.browse1->click();
  PaintWatch watch;
  form.Memo1->viewport()->installEventFilter(&watch);
  QObject::connect(form.Memo1, &TLogPane::textChanged,
                   [&] { watch.lastLine = form.Memo1->toPlainText().split('\n').last(); });
  bool pressed = false;
  QTimer other;
  other.setInterval(0);
  QObject::connect(&other, &QTimer::timeout, [&] {
    if (pressed || brelvane::waitDepth() == 0 || !fs::exists(window / "system_old")) return;
    pressed = true;
    form.startbtn2->click();  // another tab's job while this one waits
  });
  other.start();
  window.prompts().answers.push_back(brelvane::Answer::No);
  form.startbtn1->click();
  other.stop();

  ASSERT_FALSE(watch.linesSeen.isEmpty()) << "the pane did not paint during the removal";
  EXPECT_EQ(watch.linesSeen.first(), "Cleaning old system folder .. ");
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(window.prompts().log.contains("beep")) << window.prompts().log.join("\n").toStdString();
  EXPECT_FALSE(fs::exists(window / "system_old"));
  EXPECT_TRUE(fs::exists(window / "system" / "app" / "a.apk"));
  EXPECT_EQ(window.prompts().messages().last(), "System file extracted. Do you want to open the folder ?");
}

}  // namespace
