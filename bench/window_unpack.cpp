// Runs the "System" tab's unpack of the program folder's system.img through the window, as
// START does, so a benchmark can set it beside Vellicor.exe alone. The window is shown
// (offscreen unless a display is given), so the log pane lays out and paints as it would.
// Usage: window_unpack PROGRAM_FOLDER   (the folder holds Bin/ and system.img)
#include <sys/resource.h>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/startup.h"
#include "services/paths.h"
#include "ui/logpane.h"

namespace {
// Answers every question with No (or OK): the unpack runs and nothing else opens.
class NoToAll : public brelvane::Prompts {
 public:
  brelvane::Answer message(brelvane::BoxKind kind, const QString& text) override {
    std::fprintf(stderr, "window_unpack: box: %s\n", qUtf8Printable(text));
    return kind == brelvane::BoxKind::Confirmation ? brelvane::Answer::No : brelvane::Answer::Ok;
  }
  bool openFile(brelvane::OpenDialog&) override { return false; }
  bool selectFolder(const QString&, QString&) override { return false; }
  void openFolder(const QString&) override {}
  void openUrl(const QString&) override {}
  void beep() override {}
  int showModal(QDialog&) override { return 0; }
};
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: window_unpack PROGRAM_FOLDER\n", stderr);
    return 2;
  }
  const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + "/";
  brelvane::overrideProgramFolder(folder);
  QDir::setCurrent(folder);
  TForm1* form = createApplicationForms(std::make_unique<NoToAll>());
  form->show();
  form->Edit1->setText(folder + "system.img");
  QTimer::singleShot(0, [&] {
    form->startbtn1->click();
    QCoreApplication::exit(0);  // quit() would ask the window to close, and it asks first
  });
  app.exec();
  const bool extracted = QFileInfo(folder + "system/app").isDir();
  std::fprintf(stderr, "window_unpack: %d lines in the log pane\n", brelvane::lineCount(form->Memo1));
  // The window's own work, without the extractor's (a child, counted apart).
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::fprintf(stderr, "window_unpack: window process CPU: user %.2f s, system %.2f s\n",
               double(self.ru_utime.tv_sec) + double(self.ru_utime.tv_usec) / 1e6,
               double(self.ru_stime.tv_sec) + double(self.ru_stime.tv_usec) / 1e6);
  destroyApplicationForms();
  if (!extracted) {
    std::fprintf(stderr, "window_unpack: %s: not extracted\n", qUtf8Printable(folder + "system.img"));
    return 1;
  }
  return 0;
}
