// The super image unpack: super.img (raw or sparse) into the folder "super", one image per
// partition with extents and the editable super.txt; the previous unpack kept as "super_old".
#include <QDir>
#include <QFileInfo>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "jobs/super/supertab.h"
#include "services/paths.h"
#include "services/pathtext.h"

using namespace brelvane;
using namespace brelvane::supertab;
using brelvane::jobs::JobRunner;

namespace {

// The System tab takes a file named system.img: say which unpacked image that is (on an A/B
// device the used slot's, whose other slot has no extents and so no image).
QString systemImageHint() {
  if (fileExists("super\\system.img")) return "System tab : super\\system.img";
  for (const char* slot : {"a", "b"}) {
    const QString name = QString("system_") + slot + ".img";
    const QString other = QString("system_") + (slot[0] == 'a' ? "b" : "a") + ".img";
    if (fileExists("super\\" + name) && !fileExists("super\\" + other))
      return "System tab : super\\" + name + ", taken as system.img";
  }
  return {};
}

}  // namespace

void TForm1::startbtn4Click() {
  if (rb7->isChecked()) {
    repackSuper();
    return;
  }
  const QString image = Edit8->text();
  if (image.isEmpty() || image == kSelectSuper || !QFileInfo(image).isFile()) {
    Edit8->setText(kSelectSuper);
    return;
  }
  if (!fitsCommandLine(image)) {
    prompts().message(BoxKind::Plain, unfitPathMessage(image));
    return;
  }

  JobRunner job(*this);
  job.lockUntilEnd({rb6, rb7, browse8, startbtn4});
  Memo1->clear();
  path = programFolder();
  QDir::setCurrent(path);
  Gauge3->setValue(0);
  Memo1->appendPlainText("Starting to extract the super image .. ");
  brelvane::jobs::keepEarlierFolder(Memo1, "super");
  if (!job.runWithProgress("Bin\\superimg.exe", "--unpack-super --progress \"" + image + "\" super",
                           Gauge3)) {
    prompts().message(BoxKind::Plain, kFailed);
    return;
  }
  Memo1->appendPlainText("Partitions extracted in super folder : " + path + "super");
  if (const QString hint = systemImageHint(); !hint.isEmpty()) Memo1->appendPlainText(hint);
  if (prompts().message(BoxKind::Confirmation, "Super image extracted. Do you want to open the folder ?") ==
      Answer::Yes)
    prompts().openFolder(path + "super");
}
