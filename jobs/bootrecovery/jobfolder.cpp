/*
 * Supports the image jobs from picking a file to reporting a failed tool. chooseImage fills the
 * form and ImageSizeBytes; a job then calls makeJobFolder, copyWithoutReplacing and enterJobFolder
 * in that order, the first two on full paths. enterJobFolder changes the working directory of the
 * whole process, and failWithLog depends on that, because it looks for "log.txt" and the tool by
 * relative names. Failures leave through raiseError, with the system's reason where errno gives
 * one.
 */
#include "jobs/bootrecovery/jobfolder.h"

#include <fcntl.h>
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
#include <vector>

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
  // A negative size means the file could not be measured. The probe serves just to word the
  // reason, and raising here leaves ImageSizeBytes and the size boxes as they were.
  if (size < 0) {
    QFile probe(file);
    const QString why = QFileInfo(file).isDir()           ? QStringLiteral("It is a folder.")
                        : probe.open(QIODevice::ReadOnly) ? QStringLiteral("It is not a regular file.")
                                                          : probe.errorString();
    raiseError("Cannot open file \"" + file + "\". " + why);
  }
  ImageSizeBytes = size;
  // Whole kilobytes, rounded down: 10000000 bytes shows as 9765.
  const QString kilobytes = QString::number(size / 1024);
  sizeBox->setText(kilobytes);
  form.imgsize->setText(kilobytes);
  sizeBox->setReadOnly(true);
  autoSize->setChecked(true);
}

namespace {
QString reasonOf(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void copyFailed(const QString& from, const QString& to, int error) {
  raiseError("Cannot copy \"" + from + "\" to \"" + to + "\": " + reasonOf(error) + ".");
}
}  // namespace

void makeJobFolder(const QString& programFolder, const QString& name) {
  const QString folder = programFolder + name;
  // EEXIST counts as success, so a second run works in the folder the first one made.
  if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0 && errno != EEXIST)
    raiseError("Cannot create the folder \"" + folder + "\": " + reasonOf(errno) + ".");
}

bool copyWithoutReplacing(const QString& from, const QString& to) {
  // exists() follows links and is false for a dangling one, hence the separate link test.
  if (QFileInfo(to).exists() || QFileInfo(to).isSymLink()) return false;
  const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) copyFailed(from, to, errno);
  struct stat s {};
  // Anything but a regular file is turned into an errno value, so it takes the same error path as
  // a failed fstat, before a target has been created.
  const int statError = ::fstat(in, &s) != 0 ? errno
                        : S_ISDIR(s.st_mode) ? EISDIR
                        : S_ISREG(s.st_mode) ? 0
                                             : EINVAL;
  if (statError != 0) {
    ::close(in);
    copyFailed(from, to, statError);
  }
  const QByteArray target = QFile::encodeName(to);
  // O_EXCL closes the gap after the test above: a target that appeared meanwhile gives EEXIST and
  // the same false. It also means that the unlink calls below remove a file this call created.
  const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(in);
    if (error == EEXIST) return false;
    copyFailed(from, to, error);
  }
  // A copy cut short (a full disk) must not stay to be unpacked as the image.
  const auto fail = [&](int error) {
    ::close(in);
    ::close(out);
    ::unlink(target.constData());
    copyFailed(from, to, error);
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno);
    if (got == 0) break;
    // write may take less than it was offered. With 1048576 bytes read and 4096 taken, the next
    // pass offers the remaining 1044480 from offset 4096.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail(errno);
      done += put;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result decides too. The fail
  // lambda would close both descriptors a second time, so the clean-up is done here.
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(target.constData());
    copyFailed(from, to, error);
  }
  return true;
}

void enterJobFolder(const QString& programFolder, const QString& name) {
  const QString folder = programFolder + name;
  if (::chdir(QFile::encodeName(folder).constData()) != 0)
    raiseError("Cannot open the folder \"" + folder + "\": " + QString::fromLocal8Bit(std::strerror(errno)) +
               ".");
  // After chdir, ".." is the real parent of the folder reached, so a linked job folder shows where
  // it truly lies. Comparing canonical paths lets the program folder itself be reached through a
  // link.
  if (QFileInfo(QStringLiteral("..")).canonicalFilePath() != QFileInfo(programFolder).canonicalFilePath())
    raiseError("The folder \"" + folder +
               "\" leads out of the program folder (a link?); the tool would not be found.");
}

void failWithLog(TForm1& form, const QString& what, const QString& scriptEcho) {
  QStringList lines;
  if (fileExists(QStringLiteral("log.txt"))) {
    lines = readLines(QStringLiteral("log.txt"));
    setLines(form.Memo1, lines);
    // The recovery scripts append to this file, so a log left here would be mixed into the next
    // run's.
    QFile::remove(nativePath(QStringLiteral("log.txt")));
  }
  QString reason;
  if (!fileExists(QStringLiteral("..\\bin\\bootimg.exe"))) {
    reason = "The tool \"" + form.path + "Bin/bootimg.exe\" is missing.";
  } else {
    // Searches from the end for the last line that says something. For "bad header", "back output:
    // recovery-new.img", "" and that second line as scriptEcho, the reason is "bad header".
    // Trimming matters because echo writes the blank before ">>" too.
    for (auto it = lines.rbegin(); it != lines.rend() && reason.isEmpty(); ++it)
      if (!it->trimmed().isEmpty() && it->trimmed() != scriptEcho) reason = it->trimmed();
  }
  raiseError(reason.isEmpty() ? what : what + "\n" + reason);
}

}  // namespace brelvane::bootrecovery
