// The "Super" tab's source: a super image to unpack, or a folder with its super.txt to
// repack, and the device size box (manual only for a folder made from a payload, whose
// description names no device size).
#include <QFileInfo>

#include "app/Unit1.h"
#include "jobs/super/supertab.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"

using namespace brelvane;
using namespace brelvane::supertab;

void TForm1::browse8Click() {
  path = programFolder();
  if (rb6->isChecked()) {
    OpenDialog1.InitialDir = path;
    OpenDialog1.Filter = "Super IMG|*.img|Tous les fichiers|*.*";
    if (!prompts().openFile(OpenDialog1)) return;
    Edit8->setText(OpenDialog1.FileName);
    Memoe->setText(megabytes(measureOrFail(OpenDialog1.FileName)));
    Memoe->setReadOnly(true);
    startbtn4->setEnabled(true);
    return;
  }
  QString folder;
  if (!SelectFolder(prompts(), folder, "Select a folder")) {
    Edit8->setText(kSelectSuperFolder);
    return;
  }
  if (!QFileInfo(entryNamed(folder, "super.txt")).isFile()) {
    prompts().message(BoxKind::Plain, "Please select a folder with its super.txt !");
    return;
  }
  Edit8->setText(folder);
  startbtn4->setEnabled(true);
}

void TForm1::rb6Click() {
  Memo1->clear();
  Edit8->setText(kSelectSuper);
  Memoe->setReadOnly(true);
  if (!browse8->isEnabled()) browse8->setEnabled(true);
  startbtn4->setEnabled(false);
}

void TForm1::rb7Click() {
  Memo1->clear();
  path = programFolder();
  // The folder the last unpack wrote is the usual source.
  Edit8->setText(fileExists("super\\super.txt") ? path + "super" : kSelectSuperFolder);
  if (!browse8->isEnabled()) browse8->setEnabled(true);
  startbtn4->setEnabled(true);
}

void TForm1::MemoeDblClick() {
  if (!rb7->isChecked()) return;
  Memoe->setReadOnly(!Memoe->isReadOnly());
}
