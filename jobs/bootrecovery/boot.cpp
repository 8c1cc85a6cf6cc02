// The " Boot" tab: the chosen image is copied into the folder "boot", unpacked there by
// bootimg.exe, and the parts packed back into "boot-new.img".
#include <QDir>
#include <QFile>

#include "app/Unit1.h"
#include "jobs/bootrecovery/jobfolder.h"
#include "jobs/runner/filestamp.h"
#include "jobs/runner/jobrunner.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::bootrecovery;
using namespace brelvane::jobs;

namespace {
const QString kSelectBoot = QStringLiteral("Please, select boot image");
const QString kUnpackLine = QStringLiteral("..\\bin\\bootimg.exe --unpack-bootimg >> log.txt 2<&1");
const QString kRepackLine = QStringLiteral("..\\bin\\bootimg.exe --repack-bootimg >> log.txt 2<&1");
}  // namespace

// A new choice allows unpacking and blocks repacking, because the folder may still hold the parts
// of another image.
void TForm1::Browse5Click() {
  chooseImage(*this, QStringLiteral("Boot IMG|boot.img|Tous les fichiers|*.*"), Edit5, Memoc, CheckBox3);
  unpackbtn3->setEnabled(true);
  repackbtn3->setEnabled(false);
}

void TForm1::unpackbtn3Click() {
  // The prompt is itself put in the field, so finding it there counts as no choice.
  if (Edit5->text().isEmpty() || Edit5->text() == kSelectBoot) {
    Edit5->setText(kSelectBoot);
    return;
  }
  JobRunner job(*this);
  job.lock({unpackbtn3});
  QDir::setCurrent(path);
  Memo1->clear();
  Memo1->repaint();
  Memo1->appendPlainText("Please wait while unpacking boot image ..");
  makeJobFolder(path, "boot");

  // A "boot.img" already in the folder is the one unpacked; the copy never replaces it.
  const QString image = path + "boot/boot.img";
  // Removal on failure is registered only if this run made the copy, so a boot.img that was
  // already there survives a failed unpack.
  if (Edit5->text() != image) {
    Memo1->appendPlainText("Coping file to boot folder");
    // A copy the tool could not unpack must not stand in for every later choice.
    if (copyWithoutReplacing(Edit5->text(), image)) job.onFailure([image] { QFile::remove(image); });
  }

  enterJobFolder(path, "boot");
  // Taken before the script: a description left by an earlier unpack would otherwise pass for a
  // fresh result. The name is relative, so the folder must be entered first.
  const FileStamp before(kUnpackedDescription);
  job.runScript("unpkboot.bat", {kUnpackLine});
  if (!FileStamp(kUnpackedDescription).writtenSince(before))
    failWithLog(*this, "Boot image not extracted from \"" + image + "\".");

  if (auto lines = takeLog("log.txt")) {
    verticalScrollBarOnly(Memo1);
    if (!lines->isEmpty()) lines->removeLast();  // the tool's closing line
    setLines(Memo1, *lines);
  }
  if (prompts().message(BoxKind::Confirmation, "Boot image extracted. Open the folder ?") == Answer::Yes)
    prompts().openFolder(path + "boot");
  repackbtn3->setEnabled(true);
  Edit5->setText(folderPart(Edit5->text()));
}

// Works on the folder left by unpackbtn3Click, which enables this button at the end of its run.
void TForm1::repackbtn3Click() {
  Memo1->clear();
  Memo1->repaint();
  Memo1->appendPlainText("Please wait while repacking boot image ..");
  JobRunner job(*this);
  job.lock({repackbtn3});

  enterJobFolder(path, "boot");
  // An older boot-new.img may still be here, so its existence proves nothing; only a write after
  // this stamp counts.
  const FileStamp before("boot-new.img");
  job.runScript("repkboot.bat", {kRepackLine});
  if (!FileStamp("boot-new.img").writtenSince(before))
    failWithLog(*this, "New boot image not created in \"" + path + "boot\".");

  if (const auto lines = takeLog("log.txt")) setLines(Memo1, *lines);
  Memo1->appendPlainText(" ");
  Memo1->appendPlainText("Created new boot file in current folder : " + path + "boot");
  // The rename is tried only after Yes, and the log line appears only when ShellRename reports
  // success.
  if (prompts().message(BoxKind::Confirmation, "New boot image created . Rename it to boot.img ? ") ==
          Answer::Yes &&
      ShellRename(path + "boot/boot-new.img", path + "boot/boot.img"))
    Memo1->appendPlainText("output boot-new.img was renamed to boot.img");
  unpackbtn3->setEnabled(true);
  Edit5->setText(Edit5->text() + "boot.img");
}
