// START of the "System.New.Dat" tab, and the new-dat repack: folder -> system.img ->
// system.new.dat + system.transfer.list -> sha1_system.txt.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include "app/Unit1.h"
#include "app/unitvalues.h"
#include "jobs/newdat/tabtext.h"
#include "jobs/runner/jobrunner.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "services/textlines.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::newdat;
using brelvane::jobs::JobRunner;
using brelvane::jobs::takeLog;

namespace {

// Common start of the progress line: Timer6Timer adds the spinner character, startbtn2Click the
// final "Ok" or "failed".
const char* const kChecksum = "Generating checksum value .. ";

// The size box as a whole number of megabytes (optional sign, decimal digits).
int64_t enteredSize(const QString& text) {
  // The pattern settles the form and toLongLong the range: " 512 " gives 512, while "1.5", an
  // empty box and a number beyond 64 bits all raise the error.
  static const QRegularExpression number("^\\s*[+-]?[0-9]+\\s*$");
  bool ok = number.match(text).hasMatch();
  const int64_t value = ok ? text.trimmed().toLongLong(&ok) : 0;
  if (!ok) raiseError("'" + text + "' is not a valid integer value");
  return value;
}

// The packer's size in bytes, in 64 bits: 2048 MB and more are ordinary system sizes.
int64_t packerBytes(int64_t megabytes) {
  // 2048 MB is 2147483648 bytes, already one more than a signed 32-bit number holds.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(megabytes, int64_t{1048576}, &bytes))
    raiseError("The size " + QString::number(megabytes) + " Mb is too large.");
  return bytes;
}

// Keeps the checksum tool's output without its three header lines.
bool trimChecksumFile() {
  // True when exactly one checksum line remains, so the caller can use the result as the checksum
  // step's verdict.
  if (!fileExists("sha1_system.txt")) return false;
  QStringList lines = readLines("sha1_system.txt");
  const QString file = nativePath("sha1_system.txt");
  QFile::remove(file);
  // With three lines or fewer nothing remains: the file is written empty and the result is false.
  lines = lines.mid(3);
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    raiseError("Cannot create file \"sha1_system.txt\". " + out.errorString());
  QByteArray bytes;
  for (const QString& l : lines) bytes += l.toLocal8Bit() + "\r\n";
  if (out.write(bytes) != bytes.size() || !out.flush())
    raiseError("Cannot write file \"sha1_system.txt\". " + out.errorString());
  // Expects 40 lowercase hex digits followed by a blank at the start of the line.
  static const QRegularExpression sha1("^[0-9a-f]{40} ");
  return lines.size() == 1 && sha1.match(lines[0]).hasMatch();
}

}  // namespace

// In unpack mode START merely clicks the unpack button. Otherwise it checks the inputs, then runs
// packer, converter and checksum tool in turn, judging each by the file it leaves rather than by
// an exit code. A failed packer or converter ends the run; a failed checksum is reported, but the
// dat file stays.
void TForm1::startbtn2Click() {
  if (rb3->isChecked()) {
    unpackbtn2->click();
    return;
  }
  path = programFolder();
  QDir::setCurrent(path);
  const QString listName = fileNamePart(Edit3->text());
  const QString contextsName = fileNamePart(Edit4->text());
  // Either prompt text in the box means that no folder has been chosen yet.
  if (Edit2->text() == "Please, select the system folder !" ||
      Edit2->text() == "Please select the system folder !") {
    Edit2->setText("Please, select the system folder !");
    return;
  }
  if (!isTransferList(listName)) {
    prompts().message(BoxKind::Plain, "Please, select transfer list");
    return;
  }
  if (!CheckBox5->isChecked() && contextsName != "file_contexts") {
    Edit4->setText("Use custom contexts");
    return;
  }

  // The packer's line: the bare "system" for the program folder's own, else the full path;
  // the tool folder's contexts file or the chosen one.
  const bool ownFolder = Edit2->text() == path + "system";
  const bool defaultContexts = CheckBox5->isChecked();
  // Collects just the paths that will stand in quotes on the packer's line; the fixed relative
  // names need no check.
  QStringList quoted;
  if (!ownFolder) quoted << Edit2->text();
  if (!defaultContexts) quoted << Edit4->text();
  for (const QString& p : quoted)
    if (!fitsCommandLine(p)) {
      prompts().message(BoxKind::Plain, unfitPathMessage(p));
      return;
    }

  Memo1->repaint();
  addLine(Memo1, "Please wait while packing System folder ..");
  const int64_t entered = enteredSize(Memob->text());
  // An editable box holds a folder total or a typed number, and 100 MB is added to it; a read-only
  // box is used as it stands. So 500 becomes 600 MB, or 629145600 bytes, when editable, and stays
  // 500 when read-only.
  const int64_t packSize = Memob->isReadOnly() ? entered : entered + 100;
  const QString byteCount = QString::number(packerBytes(packSize));

  // The input checks and size conversions come before this point, so a refused input ends the
  // click without browse2 having been locked.
  JobRunner job(*this);
  job.lock({browse2});
  job.onFailure([this] { Gauge1->setValue(0); });
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  QPalette gaugeColours = Gauge1->palette();
  gaugeColours.setColor(QPalette::Highlight, QColor(58, 124, 233));
  Gauge1->setPalette(gaugeColours);

  const QString contexts = defaultContexts ? "bin\\file_contexts_AOSP" : "\"" + Edit4->text() + "\"";
  const QString folder = ownFolder ? "system" : "\"" + Edit2->text() + "\"";
  const QString packer = "Bin\\make_ext4fs.exe -T 0 -S " + contexts + " -l " + byteCount +
                         " -a system system.img " + folder + " >> Bin\\sizelog.txt";
  const QString packerError = job.runScript("Bin\\msize.bat", {packer}, [&] {
    // Success is judged below by whether system.img exists, so one from an earlier run has to go.
    if (fileExists("system.img")) QFile::remove(nativePath("system.img"));
    job.watch(Timer4b);
  });
  // Timer4bTimer clears the whole pane on a tick, which would wipe the log shown next.
  Timer4b->stop();
  if (const auto lines = takeLog("Bin\\sizelog.txt")) {
    verticalScrollBarOnly(Memo1);
    setLines(Memo1, *lines);
  }
  addLine(Memo1, " ");
  if (!fileExists("system.img")) {
    addToolError(Memo1, packerError);
    // The default contexts file is looked for only now, to choose the more helpful message.
    prompts().message(BoxKind::Plain, fileExists("bin\\file_contexts_AOSP")
                                          ? "Something went wrong .. !"
                                          : "Something went wrong . File_contexts_AOSP not found !");
    Timer4b->stop();
    Gauge1->setValue(0);
    browse2->setEnabled(true);
    return;
  }
  const int64_t imageBytes = measureOrFail("system.img");
  Memob->setText(megabytes(imageBytes));
  Memo1->repaint();
  addLine(Memo1, "File size : " + QString::number(imageBytes) + " " + "bytes " + "= " +
                     megabytes(imageBytes) + " Mbytes");
  addLine(Memo1, "Please wait while converting system.img ext4 to new Dat ..");
  // The last empty line is a placeholder. Timer5Timer deletes the last line before adding its own,
  // and so does the "Done" step below; without it the first deletion would take the converting
  // message.
  addLine(Memo1, "");
  addLine(Memo1, "");
  Timer4b->stop();
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);

  // A pair left by an earlier run must not pass for this run's output.
  if (fileExists("system.new.dat")) QFile::remove(nativePath("system.new.dat"));
  job.watch(Timer5);
  QString converterError;
  // A converter that cannot be started raises an error, which is raised again with the converter
  // named in front. One that starts but fails is caught by the file check below.
  try {
    converterError = job.runHidden("Bin\\rimg2sdat system.img system.new.dat system.transfer.list");
  } catch (const HandlerError& e) {
    raiseError("Something went wrong . The converter Bin\\rimg2sdat could not be started !\n" +
               QString::fromStdString(e.what()));
  }
  if (!fileExists("system.new.dat")) {
    addToolError(Memo1, converterError);
    prompts().message(BoxKind::Plain, "Something went wrong !");
    Timer5->stop();
    browse2->setEnabled(true);
    Gauge1->setValue(0);
    return;
  }
  // Deleted only once system.new.dat is there, so a failed conversion leaves the image in place.
  QFile::remove(nativePath("system.img"));
  Timer5->stop();
  browse2->setEnabled(true);
  const int64_t datBytes = measureOrFail("system.new.dat");
  Memob->setText(megabytes(datBytes));
  Memo1->repaint();
  deleteLastLine(Memo1);
  addLine(Memo1, "Creating New dat : " + QString::number(datBytes) + " " + "bytes .. Done .");
  deleteLine(Memo1, lineCount(Memo1) - 2);

  // The line added here ends in "\"; with bool_ true the first tick of Timer6Timer replaces it
  // with "/", so the spinner visibly turns at once.
  bool_ = true;
  addLine(Memo1, "");
  addLine(Memo1, QString(kChecksum) + "\\");
  const QString checksumError =
      job.runScript("bin\\fciv.bat", {"bin\\fciv -sha1 system.new.dat >> sha1_system.txt"}, [&] {
        // The tool appends: an earlier run's checksum must not stay in the file.
        if (fileExists("sha1_system.txt")) QFile::remove(nativePath("sha1_system.txt"));
        job.watch(Timer6);
      });
  // Stopped before the pane is touched again, because a further tick would delete the result line
  // and put the spinner back.
  Timer6->stop();
  const bool checksumWritten = trimChecksumFile();
  deleteLastLine(Memo1);
  addLine(Memo1, QString(kChecksum) + (checksumWritten ? "Ok" : "failed"));
  if (!checksumWritten) addToolError(Memo1, checksumError);
  QThread::msleep(600);
  addLine(Memo1, "Dat file and system.transfer.list created in : " + path);
  rb3->setEnabled(true);
  // Comes last, so the pane already tells the whole outcome when the message opens.
  if (!checksumWritten)
    prompts().message(BoxKind::Plain,
                      "Something went wrong . No checksum of system.new.dat in sha1_system.txt !");
}

// Rebuilds the whole pane with the image's current size, and does nothing until the packer has
// created the file.
void TForm1::Timer4bTimer() {
  if (!fileExists("system.img")) return;
  const int64_t bytes = measureFile("system.img");
  if (bytes < 0) return;  // held by the packer just now: the next tick looks again
  Memob->setText(megabytes(bytes));
  Memo1->clear();
  addLine(Memo1, "Android System Brelvane by Varnholm");
  addLine(Memo1, "");
  addLine(Memo1, "Please wait while packing system folder .. ");
  addLine(Memo1, "Creating system image ext4 : " + QString::number(bytes) + " " + "Octets");
}

// Replaces the last line instead of adding one, so it relies on startbtn2Click having left a line
// there to give up.
void TForm1::Timer5Timer() {
  if (!fileExists("system.new.dat")) return;
  const int64_t bytes = measureFile("system.new.dat");
  if (bytes < 0) return;
  ImageSizeBytes = bytes;
  Memob->setText(megabytes(ImageSizeBytes));
  deleteLastLine(Memo1);
  addLine(Memo1, "Creating New dat : " + QString::number(ImageSizeBytes) + " " + "Octets");
}

// Alternates "/" and "\" on the last line; bool_ carries the turn from one tick to the next.
void TForm1::Timer6Timer() {
  deleteLastLine(Memo1);
  addLine(Memo1, QString(kChecksum) + (bool_ ? "/" : "\\"));
  bool_ = !bool_;
}
