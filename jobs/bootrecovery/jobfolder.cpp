#include "jobs/bootrecovery/jobfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
#include <cstring>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/textlines.h"
#include "ui/logpane.h"

namespace brelvane::bootrecovery {

void chooseImage(TForm1& form, const QString& filter, QLineEdit* edit, QLineEdit* sizeBox,
                 QCheckBox* autoSize) {
  form.path = programFolder();
  form.OpenDialog1.InitialDir = form.path;
  form.OpenDialog1.Filter = filter;
  if (!form.prompts().openFile(form.OpenDialog1)) return;
  const QString file = form.OpenDialog1.FileName;
  edit->setText(file);
  const int64_t size = measureFile(file);
  if (size < 0) {
    QFile probe(file);
    const QString why = QFileInfo(file).isDir()           ? QStringLiteral("It is a folder.")
                        : probe.open(QIODevice::ReadOnly) ? QStringLiteral("It is not a regular file.")
                                                          : probe.errorString();
    raiseError("Cannot open file \"" + file + "\". " + why);
  }
  ImageSizeBytes = size;
  const QString kilobytes = QString::number(size / 1024);
  sizeBox->setText(kilobytes);
  form.imgsize->setText(kilobytes);
  sizeBox->setReadOnly(true);
  autoSize->setChecked(true);
}

bool copyWithoutReplacing(const QString& from, const QString& to) {
  if (QFileInfo(to).exists() || QFileInfo(to).isSymLink()) return false;
  return QFileInfo(from).isFile() && QFile::copy(from, to);
}

void enterJobFolder(const QString& programFolder, const QString& name) {
  const QString folder = programFolder + name;
  if (::chdir(QFile::encodeName(folder).constData()) != 0)
    raiseError("Cannot open the folder \"" + folder + "\": " + QString::fromLocal8Bit(std::strerror(errno)) +
               ".");
  if (QFileInfo(QStringLiteral("..")).canonicalFilePath() != QFileInfo(programFolder).canonicalFilePath())
    raiseError("The folder \"" + folder +
               "\" leads out of the program folder (a link?); the tool would not be found.");
}

FileStamp::FileStamp(const QString& file) {
  struct stat s {};
  if (::stat(QFile::encodeName(nativePath(file)).constData(), &s) != 0 || !S_ISREG(s.st_mode)) return;
  exists = true;
  device = s.st_dev;
  inode = s.st_ino;
  size = s.st_size;
  modifiedNs = int64_t{s.st_mtim.tv_sec} * 1000000000 + s.st_mtim.tv_nsec;
}

bool FileStamp::sameFile(const FileStamp& other) const {
  // A rename keeps all of these, so a file renamed into place still counts as the same.
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modifiedNs == other.modifiedNs;
}

void failWithLog(TForm1& form, const QString& what, const QString& scriptEcho) {
  QStringList lines;
  if (fileExists(QStringLiteral("log.txt"))) {
    lines = readLines(QStringLiteral("log.txt"));
    setLines(form.Memo1, lines);
    QFile::remove(nativePath(QStringLiteral("log.txt")));
  }
  QString reason;
  if (!fileExists(QStringLiteral("..\\bin\\bootimg.exe"))) {
    reason = "The tool \"" + form.path + "Bin/bootimg.exe\" is missing.";
  } else {
    for (auto it = lines.rbegin(); it != lines.rend() && reason.isEmpty(); ++it)
      if (!it->trimmed().isEmpty() && it->trimmed() != scriptEcho) reason = it->trimmed();
  }
  raiseError(reason.isEmpty() ? what : what + "\n" + reason);
}

JobScope::~JobScope() {
  if (!finished_) {
    if (undo_) undo_();
    if (button_) button_->setEnabled(true);
  }
  QDir::setCurrent(form_.path);
}

}  // namespace brelvane::bootrecovery
