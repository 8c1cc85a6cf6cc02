// The "System" tab's source: the image or folder to work on, the mode, and the size box.
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include "app/Unit1.h"
#include "jobs/system/systemtab.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::systemtab;

namespace {
// The root of the volume that holds the working directory (a drive's root on Windows).
bool isCurrentDriveRoot(const QString& folder) {
  // rootPath() is written with '/', so the chosen folder is brought to that form before the two
  // are compared.
  return QDir::fromNativeSeparators(folder) == QStorageInfo(QDir::currentPath()).rootPath();
}
}  // namespace

// RadioButton1 asks for an image and returns from its own branch; RadioButton2 asks for a folder.
// A refused folder leaves Edit1 as it was, while a cancelled folder choice puts the prompt back.
void TForm1::browse1Click() {
  if (RadioButton1->isChecked()) {
    path = programFolder();
    OpenDialog1.InitialDir = path;
    OpenDialog1.Filter = "System IMG|system.img|Tous les fichiers|*.*";
    if (!prompts().openFile(OpenDialog1)) return;
    Edit1->setText(OpenDialog1.FileName);
    Memo2->setText(megabytes(measureOrFail(OpenDialog1.FileName)));
    startbtn1->setEnabled(true);
    // imgsize keeps the image's size, so that a later answer other than Yes, or a double click on
    // the size box, can bring it back.
    imgsize->setText(Memo2->text());
    Memo2->setReadOnly(true);
    CheckBox1->setChecked(true);
    return;
  }
  if (!RadioButton2->isChecked()) return;

  path = programFolder();
  QString folder;
  if (!SelectFolder(prompts(), folder, "Select a folder")) {
    Edit1->setText(kSelectFolder);
    return;
  }
  if (isCurrentDriveRoot(folder)) {
    prompts().message(BoxKind::Plain, "You've selected a drive. Please select the system folder !");
    return;
  }
  // entryNamed also accepts "App" or "APP", and its empty result for a missing entry is no folder
  // either, so both cases are decided by isDir().
  if (!QFileInfo(entryNamed(folder, "app")).isDir()) {
    prompts().message(BoxKind::Plain, "Please select the system folder !");
    return;
  }
  Edit1->setText(folder);
  FolderSizeTotal = AddFolderSize(folder);
  const Answer answer =
      prompts().message(BoxKind::Information,
                        "Total system folder size is  " + QString::number(FolderSizeTotal) + " bytes" + " .");
  // Yes takes the measured folder size and leaves it editable; another answer returns to the
  // image's size, read-only.
  if (answer == Answer::Yes) {
    Memo2->setText(megabytes(FolderSizeTotal));
    foldsize->setText(Memo2->text());
    Memo2->setReadOnly(false);
    CheckBox1->setChecked(false);
    RadioButton1->setEnabled(false);
  } else {
    Memo2->setText(imgsize->text());
    Memo2->setReadOnly(true);
    CheckBox1->setChecked(true);
  }
  startbtn1->setEnabled(true);
}

void TForm1::RadioButton1Click() {
  Memo1->clear();
  Edit1->setText(kSelectFile);
  if (!browse1->isEnabled()) browse1->setEnabled(true);
}

void TForm1::RadioButton2Click() {
  Memo1->clear();
  Edit1->setText(kSelectFolder);
  if (!browse1->isEnabled()) browse1->setEnabled(true);
  startbtn1->setEnabled(true);
}

// Switches between the two stored sizes. A checked CheckBox1 goes with the image's size and a
// read-only box, an unchecked one with the folder's size and an editable box; the three must
// change together.
void TForm1::Memo2DblClick() {
  if (CheckBox1->isChecked()) {
    Memo2->setReadOnly(false);
    Memo2->setText(foldsize->text());
    CheckBox1->setChecked(false);
  } else {
    CheckBox1->setChecked(true);
    Memo2->setReadOnly(true);
    Memo2->setText(imgsize->text());
  }
}
