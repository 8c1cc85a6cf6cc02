// The "System.New.Dat" tab's inputs: the source file or folder, the transfer list, the
// file-contexts choice, the size box's auto/manual toggle and the two modes.
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "jobs/newdat/tabtext.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::newdat;

namespace {
// The root of the volume that holds the working directory (a drive's root on Windows):
// picking it would sum a whole disk.
bool isDriveRoot(const QString& folder) {
  // Converting separators first lets a picked "C:\" equal the root path "C:/". Only the volume of
  // the working directory is compared.
  return QDir::fromNativeSeparators(folder) == QStorageInfo(QDir::currentPath()).rootPath();
}

bool isFile(const QString& entry) {
  const QFileInfo info(entry);
  return !entry.isEmpty() && info.exists() && !info.isDir();
}
}  // namespace

// In dat mode this takes a file, in folder mode a system folder. Both fill in a transfer list when
// they find one, and switch browse3 off since no choice is left to make.
void TForm1::browse2Click() {
  if (rb3->isChecked()) {
    path = programFolder();
    OpenDialog1.Filter = "File DAT|system.new.dat|Tous les fichiers|*.*";
    OpenDialog1.InitialDir = path;
    if (!prompts().openFile(OpenDialog1)) return;
    Edit2->setText(OpenDialog1.FileName);
    // The list as it is spelled on disk: that name must reach the converter.
    const QString list = entryNamed(folderPart(OpenDialog1.FileName), kTransferList);
    if (isFile(list)) {
      Edit3->setText(QDir::toNativeSeparators(list));
      browse3->setEnabled(false);
    }
    // A file that cannot be measured raises here, before START is enabled and before imsize takes
    // the new size.
    Memob->setText(megabytes(measureOrFail(OpenDialog1.FileName)));
    startbtn2->setEnabled(true);
    imsize->setText(Memob->text());
  } else if (rb4->isChecked()) {
    path = programFolder();
    QString folder;
    if (!SelectFolder(prompts(), folder, "Select a folder")) {
      Edit2->setText("Please, select the system folder !");
      return;
    }
    // The drive and "app" tests come before Edit2 is changed and before the folder is summed, so a
    // refused folder leaves the earlier choice standing.
    if (isDriveRoot(folder)) {
      prompts().message(BoxKind::Plain, "You've selected a drive. Please select the system folder !");
      return;
    }
    if (!QFileInfo(entryNamed(folder, "app")).isDir()) {
      prompts().message(BoxKind::Plain, "Please select the system folder !");
      return;
    }
    Edit2->setText(folder);
    FolderSizeTotal = AddFolderSize(Edit2->text());
    const Answer answer =
        prompts().message(BoxKind::Information,
                          "Total system folder is  " + QString::number(FolderSizeTotal) + " bytes" + " . ");
    // Yes puts the folder's total in an editable box, to which startbtn2Click adds its 100 MB. Any
    // other answer puts back the size kept in imsize, read-only, which is then packed unchanged.
    if (answer == Answer::Yes) {
      Memob->setText(megabytes(FolderSizeTotal));
      foldsize->setText(Memob->text());
      Memob->setReadOnly(false);
      CheckBox2->setChecked(false);
      rb3->setEnabled(false);
    } else {
      Memob->setText(imsize->text());
      Memob->setReadOnly(true);
      CheckBox2->setChecked(true);
    }
    const QString list = entryNamed(QDir::currentPath(), kTransferList);
    if (isFile(list)) {
      Edit3->setText(path + fileNamePart(list));
      browse3->setEnabled(false);
    }
    startbtn2->setEnabled(true);
  }
}

void TForm1::browse3Click() {
  path = programFolder();
  OpenDialog1.Filter = "list File|system.transfer.list|Tous les fichiers|*.*";
  OpenDialog1.InitialDir = path;
  if (prompts().openFile(OpenDialog1)) Edit3->setText(OpenDialog1.FileName);
}

void TForm1::Browse4Click() {
  // A contexts file matters to packing alone, so in unpack mode the button does nothing.
  if (!rb4->isChecked()) return;
  path = programFolder();
  OpenDialog1.Filter = "File Contexts|file_contexts|Tous les fichiers|*.*";
  OpenDialog1.InitialDir = path;
  if (prompts().openFile(OpenDialog1)) Edit4->setText(OpenDialog1.FileName);
}

void TForm1::rb3Click() {
  Memo1->clear();
  // The prompt replaces any earlier choice, and since it is not named "system.new.dat",
  // unpackbtn2Click refuses it until a file is picked.
  Edit2->setText("Please, Select New Dat file !");
  Edit3->setText("Select transfer list !");
  if (!browse2->isEnabled()) browse2->setEnabled(true);
  Gauge1->setValue(0);
}

void TForm1::rb4Click() {
  Memo1->clear();
  // startbtn2Click compares against this exact text to tell that no folder is chosen; a change of
  // wording has to be made there as well.
  Edit2->setText("Please select the system folder !");
  Edit3->setText("Please select transfer list ");
  startbtn2->setEnabled(true);
}

void TForm1::CheckBox5Click() {
  if (CheckBox5->isChecked()) {
    Browse4->setEnabled(false);
    Edit4->setEnabled(false);
    Edit4->clear();
  } else {
    Edit4->setEnabled(true);
    // This text is not the name "file_contexts", so START refuses to pack until Browse4 has
    // supplied a file or the box is ticked again.
    Edit4->setText("Use Custom Contexts");
    Browse4->setEnabled(true);
  }
}

// Switches between the two remembered sizes, keeping CheckBox2 ticked exactly when Memob is
// read-only. With imsize "1024" and foldsize "900", a double click on the ticked state shows an
// editable 900, the next one a read-only 1024. A number typed by hand is not kept across the
// switch.
void TForm1::MemobDblClick() {
  if (CheckBox2->isChecked()) {
    Memob->setReadOnly(false);
    Memob->setText(foldsize->text());
    CheckBox2->setChecked(false);
  } else {
    CheckBox2->setChecked(true);
    Memob->setReadOnly(true);
    Memob->setText(imsize->text());
  }
}
