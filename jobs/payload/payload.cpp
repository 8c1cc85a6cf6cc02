// The "Payload" tab: an A/B OTA payload (payload.bin, or the OTA zip holding it) extracted into
// the folder "payload", one image per partition; the previous extraction is kept as "payload_old".
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/Unit1.h"
#include "jobs/runner/jobrunner.h"
#include "services/folders.h"
#include "services/paths.h"
#include "services/pathtext.h"

using namespace brelvane;
using brelvane::jobs::JobRunner;

namespace {

// Edit7 shows this text when no usable file is chosen, so startbtn3Click compares against it to
// tell the prompt from a path.
const QString kSelectPayload = "Please, Select the payload file !";
const QString kFailed = "Something went wrong .. Check then retry please !";

// The listing ends with a line that tells whether the old build's images are needed.
bool incremental(const QString& listing) {
  // MultilineOption lets ^ and $ match at every line, so the marker is found wherever it stands in
  // the listing, but only as a whole line.
  static const QRegularExpression line("^payload: incremental$", QRegularExpression::MultilineOption);
  return line.match(listing).hasMatch();
}

// Keeps a path with spaces as one argument. It escapes nothing, so startbtn3Click passes each path
// through fitsCommandLine first.
QString quoted(const QString& path) { return "\"" + path + "\""; }

}  // namespace

void TForm1::browse7Click() {
  path = programFolder();
  OpenDialog1.InitialDir = path;
  OpenDialog1.Filter = "Payload|payload.bin;*.zip|Tous les fichiers|*.*";
  if (!prompts().openFile(OpenDialog1)) return;
  Edit7->setText(OpenDialog1.FileName);
  startbtn3->setEnabled(true);
}

void TForm1::startbtn3Click() {
  const QString input = Edit7->text();
  // The file may have gone since it was chosen, so it is looked up again here; isFile also turns
  // away a folder.
  if (input.isEmpty() || input == kSelectPayload || !QFileInfo(input).isFile()) {
    Edit7->setText(kSelectPayload);
    return;
  }
  if (!fitsCommandLine(input)) {
    prompts().message(BoxKind::Plain, unfitPathMessage(input));
    return;
  }

  // Created after the input checks, so their early returns lock nothing. From here on any return
  // enables the three controls again through the destructor.
  JobRunner job(*this);
  job.lockUntilEnd({rb5, browse7, startbtn3});
  Memo1->clear();
  path = programFolder();
  QDir::setCurrent(path);
  Gauge2->setValue(0);
  Memo1->appendPlainText("Reading the payload .. ");
  const QString listing = job.runQuiet("Bin\\payload2img.exe", "--list " + quoted(input));
  // runQuiet returns an empty text for a failed tool, and stopping here leaves the earlier
  // extraction untouched.
  if (listing.isEmpty()) {
    prompts().message(BoxKind::Plain, kFailed);
    return;
  }

  QString source;
  if (incremental(listing)) {
    Memo1->appendPlainText("This payload updates an older build. Select the folder of its images .. ");
    QString folder;
    if (!SelectFolder(prompts(), folder, "Select the folder of the previous build's images")) {
      Memo1->appendPlainText("Cancelled.");
      return;
    }
    if (!fitsCommandLine(folder)) {
      prompts().message(BoxKind::Plain, unfitPathMessage(folder));
      return;
    }
    // The trailing space separates this from the input path. For a full payload source stays empty
    // and the command line simply lacks the option.
    source = "--source " + quoted(folder) + " ";
  }

  // Comes after the last question, so cancelling the folder choice does not cost the user the
  // existing payload_old.
  brelvane::jobs::keepEarlierFolder(Memo1, "payload");
  Memo1->appendPlainText("Extracting the partitions .. ");
  if (!job.runWithProgress("Bin\\payload2img.exe", "--progress " + source + quoted(input) + " payload",
                           Gauge2)) {
    prompts().message(BoxKind::Plain, kFailed);
    return;
  }
  Memo1->appendPlainText("Partitions extracted in payload folder : " + path + "payload");
  if (fileExists("payload\\system.img")) Memo1->appendPlainText("System tab : payload\\system.img");
  for (const char* boot : {"boot.img", "init_boot.img", "recovery.img"})
    if (fileExists(QString("payload\\") + boot))
      Memo1->appendPlainText(QString(" Boot tab : payload\\") + boot);
  if (prompts().message(BoxKind::Confirmation, "Payload extracted. Do you want to open the folder ?") ==
      Answer::Yes)
    prompts().openFolder(path + "payload");
}
