// The super image repack: a folder with its super.txt (an unpacked super, or the folder a
// payload was extracted into) built into super-new.img, sparse or raw as the build option
// dialog answers.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "jobs/super/supertab.h"
#include "services/errors.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/Unit3.h"

using namespace brelvane;
using namespace brelvane::supertab;
using brelvane::jobs::JobRunner;

void TForm1::repackSuper() {
  path = programFolder();
  QDir::setCurrent(path);
  const QString folder = Edit8->text();
  if (folder.isEmpty() || folder == kSelectSuperFolder ||
      !QFileInfo(entryNamed(folder, "super.txt")).isFile()) {
    Edit8->setText(kSelectSuperFolder);
    return;
  }
  if (!fitsCommandLine(folder)) {
    prompts().message(BoxKind::Plain, unfitPathMessage(folder));
    return;
  }
  // A manual size box gives the device's size (a payload's description names none).
  QString size;
  if (!Memoe->isReadOnly()) {
    bool ok = false;
    const qlonglong mb = Memoe->text().toLongLong(&ok);
    if (!ok || mb <= 0 || mb > (qlonglong(1) << 43) / 1048576)
      raiseError("'" + Memoe->text() + "' is not a valid size in Mb");
    size = " --size " + QString::number(mb * 1048576);
  }

  prompts().showModal(*Form3);
  const QString answer = l2->text();
  if (answer.isEmpty()) return;
  const bool sparse = answer != "raw";  // as the System tab reads it

  JobRunner job(*this);
  job.lockUntilEnd({rb6, rb7, browse8, startbtn4});
  Memo1->clear();
  Gauge3->setValue(0);
  Memo1->appendPlainText("Please wait while packing the super image .. ");
  if (fileExists("super-new.img")) QFile::remove(nativePath("super-new.img"));
  const QString arguments = "--repack-super --progress" + QString(sparse ? " --sparse" : "") + size + " \"" +
                            folder + "\" super-new.img";
  if (!job.runWithProgress("Bin\\superimg.exe", arguments, Gauge3) || !fileExists("super-new.img")) {
    Gauge3->setValue(0);
    prompts().message(BoxKind::Plain, kFailed);
    return;
  }
  ImageSizeBytes = measureOrFail("super-new.img");
  Memoe->setText(megabytes(ImageSizeBytes));
  Memo1->appendPlainText(QString(sparse ? "Sparse" : "Raw") + " super image created : " + path +
                         "super-new.img");
  prompts().message(BoxKind::Information, "Super image created in current directory !");
}
