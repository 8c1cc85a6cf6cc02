// The system image unpack: system.img into the folder "system", the previous extraction kept
// as "system_old".
#include <QDir>
#include <QFile>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "jobs/system/systemtab.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::systemtab;
using brelvane::jobs::JobRunner;

// Checks the chosen image, sets the earlier extraction aside, runs the extractor and then judges
// the run by whether system\app is there.
void TForm1::unpackbtn1Click() {
  const QString image = Edit1->text();
  // The comparison is exact, letter case included, and it also turns away the prompt text Edit1
  // holds when nothing is chosen.
  if (image.isEmpty() || fileNamePart(image) != "system.img") {
    Edit1->setText(kSelectFile);
    return;
  }
  const QString imageFolder = folderPart(image);
  // programFolder() ends with a separator, which this comparison counts on. An image found there
  // is passed by its bare name, so its path needs no check for the command line.
  const bool fromProgramFolder = imageFolder == programFolder();
  // The quoted form would name another file, or none.
  if (!fromProgramFolder && !fitsCommandLine(image)) {
    prompts().message(BoxKind::Plain, unfitPathMessage(image));
    return;
  }

  JobRunner job(*this);
  job.lock({RadioButton2});
  Memo1->clear();
  path = programFolder();
  // The names below, such as "system" and "Bin\...", are relative, so the working directory must
  // be set before the first of them is used.
  QDir::setCurrent(path);
  Memo1->appendPlainText("Starting to extract the system file .. ");
  if (!folderExists("system")) QDir().mkdir("system");
  job.lock({browse1, startbtn1});
  // This has to come before the rename below, because ShellRename never replaces an existing
  // target.
  if (folderExists("system_old")) {
    Memo1->appendPlainText("Cleaning old system folder .. ");
    DeleteFolderTree("system_old");
  }
  // Only a folder that contains app is kept as the previous extraction; one without it is
  // extracted into as it stands.
  if (folderExists("system\\app")) {
    ShellRename("system", "system_old");
    QDir().mkdir("system");
  }

  const QString program = fromProgramFolder ? QString("Bin\\Vellicor.exe system.img system")
                                            : "Bin\\Vellicor.exe \"" + image + "\" system";
  const QString extractorError = job.runCaptured(program, "-i");

  if (!folderExists("system\\app")) {
    addToolError(Memo1, extractorError);
    prompts().message(BoxKind::Plain, "Something went wrong .. Check then retry please !");
    browse1->setEnabled(true);
    RadioButton2->setEnabled(true);
    return;
  }
  if (fileExists("system\\.journal")) QFile::remove(nativePath("system\\.journal"));
  if (prompts().message(BoxKind::Confirmation, "System file extracted. Do you want to open the folder ?") ==
      Answer::Yes) {
    prompts().openFolder(path + "system");
    browse1->setEnabled(true);
  }
  Memo1->appendPlainText("File image extracted in system folder : " + path + "system");
  RadioButton2->setEnabled(true);
}
