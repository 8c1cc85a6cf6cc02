// The system image repack: a folder packed into a sparse system.img, or into a raw one
// through the converter, with two watchers moving the gauge while the tools write. A folder
// unpacked from EROFS goes back as EROFS, any other as ext4.
#include <QDir>
#include <QFile>
#include <limits>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "jobs/system/systemtab.h"
#include "services/errors.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"
#include "ui/Unit3.h"
#include "ui/logpane.h"

using namespace brelvane;
using namespace brelvane::systemtab;
using brelvane::jobs::JobRunner;
using brelvane::jobs::takeLog;

namespace {

const QColor kPackColour(58, 124, 233);
const QColor kConvertColour(128, 128, 128);
const QString kBatch = "Bin\\manusize.bat";
const QString kPackerLog = "Bin\\sizelog.txt";
// The largest size the gauge and the packer's byte count can carry, with the 100 MB that
// the manual state adds.
constexpr int64_t kMaxSizeMb = std::numeric_limits<int64_t>::max() / 1048576 - 100;

// The size box as a whole number of megabytes; anything else ends START through the error report.
int64_t readSizeBox(const QString& text) {
  // Also false for a number outside the qlonglong range or with a fraction, such as 12.5.
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  if (!ok) raiseError("'" + text + "' is not a valid integer value");
  // The limit is 8796093022207 - 100 = 8796093022107, so PackSizeMb * 1048576 still fits in
  // int64_t after the manual 100 is added. Zero and negative values pass here and are stopped by
  // the minimum in startbtn1Click.
  if (value > kMaxSizeMb) raiseError("The size " + text + " Mb is too large.");
  return value;
}

const QString kErofsLine = "File system : EROFS";

QString packerLine(const QString& packer, const QString& folderWord) {
  return "Bin\\" + packer + " -s -l " + QString::number(SizeRecord.PackSizeMb) + "M" + " " + "system.img" +
         " " + folderWord + " " + ">>" + " " + kPackerLog;
}

int64_t gaugeProgress(int64_t bytes) {
  if (SizeRecord.PackSizeMb <= 0) return 0;  // no build has set a size yet
  // Whole megabytes first, then the percentage: 576716800 bytes are 550 MB, and 550 * 100 / 1100
  // gives 50.
  return (bytes / 1048576) * 100 / SizeRecord.PackSizeMb;
}

void removeFile(const QString& name) {
  if (fileExists(name)) QFile::remove(nativePath(name));
}

}  // namespace

void TForm1::startbtn1Click() {
  if (RadioButton1->isChecked()) {
    // Goes through the button's own clicked signal; a disabled button ignores it.
    unpackbtn1->click();
    return;
  }
  path = programFolder();
  QDir::setCurrent(path);
  const QString folder = Edit1->text();
  if (folder.isEmpty()) {
    Edit1->setText(kSelectFolder);
    return;
  }
  if (folder == kSelectFolder) return;
  if (Memo2->text().isEmpty()) {
    prompts().message(BoxKind::Plain, "Please enter a correct size in Mbytes or use auto calculate.");
    return;
  }
  const int64_t entered = readSizeBox(Memo2->text());
  // 260 itself is refused, so 261 is the smallest size that goes on.
  if (entered <= 260) {
    prompts().message(BoxKind::Plain, "Selected size seems too small !");
    return;
  }
  SizeRecord.EnteredSizeMb = entered;
  // The program's own system folder goes to the packer by its relative name, which works because
  // the working directory is path. Its full path never reaches the command line, so the
  // fitsCommandLine check is skipped.
  const bool bare = folder == path + "system";
  if (!bare && !fitsCommandLine(folder)) {
    prompts().message(BoxKind::Plain, unfitPathMessage(folder));
    return;
  }
  const QString folderWord = bare ? QString("system") : "\"" + folder + "\"";
  const bool erofs = unpackedFromErofs(folder);

  prompts().showModal(*Form3);
  // An empty answer ends START before anything is locked or deleted; any answer other than "raw"
  // builds the sparse image.
  const QString answer = l2->text();
  if (answer.isEmpty()) return;
  const bool raw = answer == "raw";

  // The packing stage, the same for both builds.
  if (raw) {
    Memo1->repaint();
    Memo1->appendPlainText("Please wait while packing System folder to raw_image ..");
  } else {
    Memo1->clear();
    Memo1->appendPlainText("Please wait while pack/repacking system folder ...");
  }
  JobRunner job(*this);
  // These come back by themselves only when an exception ends the job. After a plain return they
  // stay disabled unless the code below enables them.
  job.lock({browse1, startbtn1});
  // The destructor stops the watchers before it runs this, so no later tick moves the gauge off 0.
  job.onFailure([this] { Gauge1->setValue(0); });
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  setGaugeColour(Gauge1, kPackColour);
  // A typed size gets 100 MB on top, 1000 becoming 1100; a read-only box is taken as it stands.
  // Set before packerLine builds the command and before Timer2 divides by it.
  SizeRecord.PackSizeMb = SizeRecord.EnteredSizeMb + (Memo2->isReadOnly() ? 0 : 100);
  const QString packerError =
      job.runScript(kBatch, {packerLine(erofs ? "make_erofs.exe" : "make_ext4fs.exe", folderWord)}, [&] {
        // With the old image gone, finding system.img afterwards shows that this run made it, and
        // Timer2 does not measure a stale file.
        removeFile("system.img");
        job.watch(Timer2);
      });
  Gauge1->setValue(100);
  // takeLog also deletes the file, which matters because the packer's line appends with >> and
  // would otherwise add to the previous run's log.
  if (const auto lines = takeLog(kPackerLog)) {
    if (!raw) verticalScrollBarOnly(Memo1);
    setLines(Memo1, *lines);
  }
  // The image's presence decides the outcome; packerError is shown only when there is no image.
  if (!fileExists("system.img")) {
    addToolError(Memo1, packerError);
    prompts().message(BoxKind::Plain, raw ? "Something went wrong, Please add more size in Megabytes !"
                                          : "Please choose a correct size !");
    // The destructor stops watchers only after an exception, so a path that returns has to stop
    // its own timer.
    Timer2->stop();
    Gauge1->setValue(0);
    browse1->setEnabled(true);
    return;
  }

  if (!raw) {
    Timer2->stop();
    // Measured again because the last Timer2 tick may have seen a partly written file.
    ImageSizeBytes = measureOrFail("system.img");
    Memo2->setText(megabytes(ImageSizeBytes));
    setLines(Memo1, {"Android 4.x System Easy Brelvane by Varnholm", "",
                     "Please wait while packing System folder .. ",
                     "Creating sparse image : " + QString::number(ImageSizeBytes) + " " + "Octets"});
    if (erofs) Memo1->appendPlainText(kErofsLine);
    // Closing the box another way counts as Yes: the image is made, nothing is rebuilt.
    prompts().message(BoxKind::Information, "Sparse image created in current directory !");
    Timer2->stop();
    Gauge1->setValue(0);
    browse1->setEnabled(true);
    Memo1->appendPlainText(" ");
    Memo1->appendPlainText("Created sparse image in current directory : " + path);
    RadioButton1->setEnabled(true);
    return;
  }

  // The raw build converts the sparse image.
  Memo1->repaint();
  Memo1->appendPlainText("");
  Memo1->appendPlainText(
      "Size required in system partition : " + QString::number(SizeRecord.PackSizeMb * 1048576) + " Bytes" +
      " = " + QString::number(SizeRecord.PackSizeMb) + " " + "Mbytes.");
  if (erofs) Memo1->appendPlainText(kErofsLine);
  Memo1->appendPlainText("Please wait while converting system to raw image ..");
  // Both timers write to Gauge1, Memo2 and ImageSizeBytes, so the packing watcher must stop before
  // the converting one starts.
  Timer2->stop();
  Gauge1->setValue(0);
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  job.watch(Timer3);
  const QString converterError = job.runHidden("Bin\\simg2img system.img system_raw.img");
  Gauge1->setValue(100);
  if (!fileExists("system_raw.img")) {
    addToolError(Memo1, converterError);
    prompts().message(BoxKind::Plain, "Something goes wrong or the data is not supported !");
    Timer3->stop();
    browse1->setEnabled(true);
    Gauge1->setValue(0);
    return;
  }
  // Reached only once system_raw.img exists, so a conversion that produced nothing keeps the
  // sparse image. Removing it frees the name for the rename below.
  QFile::remove(nativePath("system.img"));
  Timer3->stop();
  Gauge1->setValue(100);
  ShellRename("system_raw.img", "system.img");
  // Replaces the measured size Timer3 put in the box with the size used for packing, for example
  // 1100 after 1000 was typed.
  Memo2->setText(QString::number(SizeRecord.PackSizeMb));
  if (prompts().message(BoxKind::Information, "Raw image created and saved in application folder !") ==
      Answer::Yes) {
    Timer3->stop();
    browse1->setEnabled(true);
    Memo2->setText(QString::number(SizeRecord.PackSizeMb));
  }
  Memo1->appendPlainText(" ");
  Memo1->appendPlainText("Created RAW image in current directory " + path);
  Gauge1->setValue(0);
  RadioButton1->setEnabled(true);
}

void TForm1::Timer2Timer() {
  ProgressBar1->setVisible(Memo2->text() == "0");
  // Shows one bar or the other, never both. isHidden reports the bar's own hidden flag, so it does
  // not depend on whether the parent is visible.
  Gauge1->setVisible(ProgressBar1->isHidden());
  const QColor background = Memo1->palette().color(QPalette::Base);
  if (gaugeColour(Gauge1) != background) setGaugeColour(Gauge1, background);
  if (!fileExists("system.img")) return;
  const int64_t bytes = measureFile("system.img");
  if (bytes < 0) return;  // not readable this tick; the next one tries again
  ImageSizeBytes = bytes;
  // Measured against the requested size, so an image that ends smaller leaves the gauge below 100
  // until startbtn1Click sets it.
  setGaugeProgress(Gauge1, gaugeProgress(bytes));
  Memo2->setText(megabytes(bytes));
  setLines(Memo1, {"Android System Brelvane by Varnholm", "", "Please wait while packing system folder .. ",
                   "Creating sparse image : " + QString::number(bytes) + " " + "Octets"});
}

// Follows system_raw.img the way Timer2Timer follows system.img, but leaves Memo1 alone so the
// size and conversion messages stay readable.
void TForm1::Timer3Timer() {
  ProgressBar1->setVisible(Memo2->text() == "0");
  Gauge1->setVisible(ProgressBar1->isHidden());
  if (gaugeColour(Gauge1) != kConvertColour) setGaugeColour(Gauge1, kConvertColour);
  if (!fileExists("system_raw.img")) return;
  const int64_t bytes = measureFile("system_raw.img");
  if (bytes < 0) return;
  ImageSizeBytes = bytes;
  setGaugeProgress(Gauge1, gaugeProgress(bytes));
  Memo2->setText(megabytes(bytes));
}
