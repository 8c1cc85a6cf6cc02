// The new-dat unpack: system.new.dat + system.transfer.list -> system.img -> folder "system".
#include <QDir>
#include <QFile>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "jobs/newdat/tabtext.h"
#include "jobs/runner/jobrunner.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::newdat;
using brelvane::jobs::JobRunner;

namespace {
const char* const kBanner = "Android System Brelvane by Varnholm";
// Shared by Timer7Timer, which adds the spinner character, and unpackbtn2Click, which adds "Done",
// so both write the same line.
const char* const kConverting = "Converting dat file to system.img ext4 .. ";
}  // namespace

// Runs the converter and then the extractor, judging each by what it leaves on disk. While the
// converter works, Timer4Timer waits for the image and then starts Timer7's spinner.
void TForm1::unpackbtn2Click() {
  Memo1->clear();
  Memo1->repaint();
  path = programFolder();
  QDir::setCurrent(path);
  const QString datName = fileNamePart(Edit2->text());
  const QString listName = fileNamePart(Edit3->text());
  if (datName != "system.new.dat") {
    prompts().message(BoxKind::Plain, "Please, select system.new.dat file !");
    return;
  }
  if (!isTransferList(listName)) {
    prompts().message(BoxKind::Plain, "Please, select transfer list");
    return;
  }

  // Both sources in the program's folder: the short line; otherwise both full paths quoted.
  QString converter;
  // Both paths must match for the short line. With the list in the program folder and the dat file
  // elsewhere, both are still passed in full and quoted.
  if (Edit2->text() == path + "system.new.dat" && Edit3->text() == path + "system.transfer.list") {
    converter = "bin\\sdat2img.exe system.transfer.list system.new.dat system.img";
  } else {
    for (const QString& source : {Edit3->text(), Edit2->text()})
      if (!fitsCommandLine(source)) {
        prompts().message(BoxKind::Plain, unfitPathMessage(source));
        return;
      }
    converter = "bin\\sdat2img.exe \"" + Edit3->text() + "\" \"" + Edit2->text() + "\" system.img";
  }

  JobRunner job(*this);
  // From here on, each early return has to call enableTab itself; the refusals above end before
  // anything is locked.
  job.lock({browse2, startbtn2, rb4});
  // The spinner is started by the converter's watcher.
  job.onFailure([this] { Timer7->stop(); });
  const auto enableTab = [this] {
    rb4->setEnabled(true);
    browse2->setEnabled(true);
    startbtn2->setEnabled(true);
  };

  addLine(Memo1, "Please wait while unpacking System.new.dat ");
  const QString converterError = job.runScript("bin\\dat2img.bat", {converter}, [&] {
    // An old image would pass the existence check below, and would make Timer4Timer start the
    // spinner before the converter had written anything.
    if (fileExists("system.img")) QFile::remove(nativePath("system.img"));
    job.watch(Timer4);
  });
  // Both timers rewrite the pane, so they stop before the result lines are written.
  Timer7->stop();
  Timer4->stop();
  if (!fileExists("system.img")) {
    addToolError(Memo1, converterError);
    prompts().message(BoxKind::Plain, "Something went wrong .. !");
    enableTab();
    return;
  }
  // Takes away the spinner's line, or the waiting line when the converter finished before
  // Timer4Timer had a tick.
  deleteLastLine(Memo1);
  addLine(Memo1, QString(kConverting) + "Done");

  // One earlier result is kept: "system_old" is deleted first, so that its name is free when the
  // present "system" is moved aside.
  if (folderExists("system_old")) {
    addLine(Memo1, " ");
    addLine(Memo1, "Cleaning old system folder .. ");
    DeleteFolderTree("system_old");
    deleteLastLine(Memo1);
    addLine(Memo1, "Cleaning old system folder .. Ok");
  }
  // Moving the old folder away also gives the later "system\app" check its meaning, since that
  // folder can then come only from this extraction.
  if (folderExists("system/app")) ShellRename("system", "system_old");
  addLine(Memo1, " ");
  addLine(Memo1, "Extracting file system ext4 .. ");
  verticalScrollBarOnly(Memo1);
  const QString extractorError = job.runCaptured("bin\\Vellicor.exe system.img system", "-i");
  if (!folderExists("system\\app")) {
    addToolError(Memo1, extractorError);
    prompts().message(BoxKind::Plain, "Something went wrong !");
    enableTab();
    ProgressBar1->hide();
    return;
  }
  if (fileExists("system\\.journal")) QFile::remove(nativePath("system\\.journal"));
  if (prompts().message(BoxKind::Confirmation,
                        "System New Dat extracted. Do you want to open the folder ?") == Answer::Yes)
    prompts().openFolder(path + "system");
  if (fileExists("system.img")) {
    // The measured size goes to imsize, where the tab's automatic mode finds it for a later
    // repack.
    ImageSizeBytes = measureOrFail("system.img");
    imsize->setText(megabytes(ImageSizeBytes));
  }
  addLine(Memo1, "File Dat extracted in system folder : " + path + "system");
  Gauge1->setValue(0);
  enableTab();
  ProgressBar1->hide();
}

// Waits for system.img to appear and grow, then hands over to the spinner.
void TForm1::Timer4Timer() {
  if (!fileExists("system.img")) return;
  const int64_t bytes = measureFile("system.img");
  if (bytes < 0) return;  // held by the converter just now: the next tick looks again
  ImageSizeBytes = bytes;
  Memob->setText(megabytes(ImageSizeBytes));
  Memo1->clear();
  addLine(Memo1, kBanner);
  addLine(Memo1, "");
  addLine(Memo1, "Please wait while unpacking system.new.dat .. it may take a while");
  addLine(Memo1, "");
  // An image that exists but is still empty keeps Timer4 running. Once it has bytes, Timer7 takes
  // over, and the empty line added just above is the one its first tick replaces.
  if (ImageSizeBytes > 0) {
    Timer4->stop();
    bool_ = true;
    Timer7->start();
  }
}

void TForm1::Timer7Timer() {
  // Expects the last line to be its own or the placeholder; a line added while the spinner runs
  // would be deleted in its stead.
  deleteLastLine(Memo1);
  addLine(Memo1, QString(kConverting) + (bool_ ? "/" : "\\"));
  bool_ = !bool_;
}
