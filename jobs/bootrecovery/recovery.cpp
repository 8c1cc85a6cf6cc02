// The "Recovery" tab: the same tool as the " Boot" tab, which knows only "boot.img" and
// "boot-new.img", so the scripts rename around it and the unpack tidies its leftovers.
#include <QDir>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/Unit1.h"
#include "jobs/bootrecovery/jobfolder.h"
#include "jobs/runner/filestamp.h"
#include "jobs/runner/jobrunner.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::bootrecovery;
using namespace brelvane::jobs;

namespace {
const QString kSelectRecovery = QStringLiteral("Please, select recovery image");
const QString kUnpackLine = QStringLiteral("..\\bin\\bootimg.exe --unpack-bootimg >> log.txt 2<&1");
const QString kRepackLine = QStringLiteral("..\\bin\\bootimg.exe --repack-bootimg >> log.txt 2<&1");
const QString kEchoText = QStringLiteral("back output: recovery-new.img");

// After a failed unpack the input goes back to "recovery.img"; a copy this job made goes.
void putInputBack(const QString& folder, bool copied) {
  const QString input = folder + "recovery.img";
  if (!fileExists(input) && fileExists(folder + "boot.img")) ShellRename(folder + "boot.img", input);
  if (copied) QFile::remove(input);
}

void removeFile(const QString& name) {
  if (fileExists(name)) QFile::remove(nativePath(name));
}
}  // namespace

void TForm1::Browse6Click() {
  chooseImage(*this, QStringLiteral("Recovery IMG|recovery.img|Tous les fichiers|*.*"), Edit6, Memod,
              CheckBox4);
}

void TForm1::unpackbtn4Click() {
  if (Edit6->text().isEmpty() || Edit6->text() == kSelectRecovery) {
    Edit6->setText(kSelectRecovery);
    return;
  }
  JobRunner job(*this);
  job.lock({unpackbtn4});
  QDir::setCurrent(path);
  Memo1->clear();
  Memo1->repaint();
  Memo1->appendPlainText("Please wait while unpacking recovery image ..");
  makeJobFolder(path, "recovery");

  const QString folder = path + "recovery/";
  const QString image = folder + "recovery.img";
  bool copied = false;
  if (Edit6->text() != image) {
    Memo1->appendPlainText("Coping file to recovery folder");
    copied = copyWithoutReplacing(Edit6->text(), image);
  }
  job.onFailure([folder, copied] { putInputBack(folder, copied); });

  enterJobFolder(path, "recovery");
  const FileStamp before(kUnpackedDescription);
  job.runScript("unpkreco.bat", {"ren recovery.img boot.img", kUnpackLine});
  if (!FileStamp(kUnpackedDescription).writtenSince(before))
    failWithLog(*this, "Recovery image not extracted from \"" + image + "\".");

  // The tool left its input as "boot.img" or moved it aside as "boot-old.img".
  removeFile("boot.img");
  removeFile("recovery-old.img");
  if (fileExists("boot-old.img")) ShellRename("boot-old.img", "recovery-old.img");

  if (const auto lines = takeLog("log.txt")) {
    verticalScrollBarOnly(Memo1);
    setLines(Memo1, *lines);
  }
  QThread::msleep(1000);  // blocks the window on purpose, as the finished signal
  Memo1->appendPlainText(" ");
  prompts().beep();
  Memo1->appendPlainText("recovery image extracted in : " + path + "recovery");
  repackbtn4->setEnabled(true);
  Edit6->setText(folderPart(Edit6->text()));
}

void TForm1::repackbtn4Click() {
  JobRunner job(*this);
  job.lock({repackbtn4});
  Memo1->clear();
  Memo1->repaint();
  Memo1->appendPlainText("Please wait while repacking recovery image ..");

  enterJobFolder(path, "recovery");
  const FileStamp builtBefore("boot-new.img");
  const FileStamp renamedBefore("recovery-new.img");
  job.runScript("repkreco.bat",
                {kRepackLine, "echo " + kEchoText + " >> log.txt", "ren boot-new.img recovery-new.img"});

  // The script's rename never replaces: with a "recovery-new.img" of an earlier run in the
  // way the new image stays "boot-new.img". It then takes its name, as a new "boot-new.img"
  // replaces the last one in the " Boot" tab. A stale "boot-new.img" renamed by the script
  // is no new image.
  const QString output = QStringLiteral("recovery-new.img");
  const FileStamp renamed(output);
  if (FileStamp("boot-new.img").writtenSince(builtBefore)) {
    if (::rename("boot-new.img", "recovery-new.img") != 0)
      raiseError("Cannot rename \"" + path + "recovery/boot-new.img\" to " + output + ": " +
                 QString::fromLocal8Bit(std::strerror(errno)) + ".");
  } else if (!renamed.writtenSince(renamedBefore) || renamed.sameFile(builtBefore)) {
    failWithLog(*this, "New recovery image not created in \"" + path + "recovery\".", kEchoText);
  }

  if (auto lines = takeLog("log.txt")) {
    // The tool's closing line and the script's echo.
    for (int i = 0; i < 2 && !lines->isEmpty(); ++i) lines->removeLast();
    *lines << "output: " + output;
    setLines(Memo1, *lines);
  }
  Memo1->appendPlainText(" ");
  Memo1->appendPlainText("Created new recovery in : " + path + "recovery");
  if (prompts().message(BoxKind::Confirmation, "New recovery created . Rename it to recovery.img ?") ==
          Answer::Yes &&
      ShellRename(path + "recovery/" + output, path + "recovery/recovery.img"))
    Memo1->appendPlainText("output " + output + " was renamed to recovery.img");
  unpackbtn4->setEnabled(true);
  Edit6->setText(Edit6->text() + "recovery.img");
}

void TForm1::BitBtn1Click() { prompts().openFolder(path + "recovery"); }
