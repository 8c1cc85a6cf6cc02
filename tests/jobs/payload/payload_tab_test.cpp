// The "Payload" tab driven as a user would, through the program's own dialogs: a payload in
// an OTA zip, an incremental payload with the old build's folder, a cancelled folder choice,
// a damaged payload, and closing the window while the tool runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "app/Unit1.h"
#include "payload_fixture.h"
#include "window_support.h"

using namespace testsupport;
using namespace payloadtest;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Every image the generator started from, and the one the tab wrote, are the same bytes.
void expectImagesOf(const fs::path& generated, const fs::path& written) {
  const auto expected = names(generated / "new");
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> images;  // beside them the payload's super.txt, when it has dynamic partitions
  for (const std::string& n : names(written))
    if (n != "super.txt") images.push_back(n);
  EXPECT_EQ(images, expected);
  for (const std::string& n : expected)
    EXPECT_EQ(readFile(written / n), readFile(generated / "new" / n)) << n;
}

class PayloadTab : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PAYLOAD_PEERS(); }
  void TearDown() override {
    EXPECT_TRUE(dialogs.unexpected.isEmpty()) << dialogs.unexpected.join("; ").toStdString();
    EXPECT_TRUE(dialogs.idle());
  }
  WindowFixture window{true};
  ModalDriver dialogs;
  TForm1& form() { return window.form(); }
  void browseTo(const fs::path& file) {
    dialogs.then([file](QDialog& d) { ModalDriver::choose(d, q(file)); });
    form().browse7->click();
    ASSERT_EQ(form().Edit7->text(), q(file));
  }
  void answerNoToOpenFolder() {
    dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Escape); });
  }
};

TEST_F(PayloadTab, ZipUnpacksEveryPartitionAndKeepsThePreviousFolder) {
  const fs::path& made = shared("full", {"--zip"});
  form().show();
  form().PageControl1->setCurrentWidget(form().TabSheet5);
  EXPECT_FALSE(form().startbtn3->isEnabled());
  browseTo(payloadIn(made));
  answerNoToOpenFolder();
  form().startbtn3->click();
  expectImagesOf(made, window / "payload");
  EXPECT_EQ(dialogs.texts.last(), "Payload extracted. Do you want to open the folder ?");
  EXPECT_EQ(form().Gauge2->value(), 100);
  EXPECT_TRUE(
      logLines(form()).contains("Partitions extracted in payload folder : " + form().path + "payload"));
  EXPECT_TRUE(form().startbtn3->isEnabled());
  EXPECT_TRUE(form().browse7->isEnabled());

  // A second unpack keeps the first as payload_old.
  writeFile(window / "payload" / "mark", "first");
  answerNoToOpenFolder();
  form().startbtn3->click();
  EXPECT_EQ(readFile(window / "payload_old" / "mark"), "first");
  expectImagesOf(made, window / "payload");
}

TEST_F(PayloadTab, IncrementalAsksForTheOldBuildsFolder) {
  TempDir out;
  generate("incremental", out.path());
  form().show();
  browseTo(payloadIn(out.path()));
  dialogs.then([&](QDialog& d) { ModalDriver::choose(d, q(out / "old")); });
  answerNoToOpenFolder();
  form().startbtn3->click();
  expectImagesOf(out.path(), window / "payload");
}

TEST_F(PayloadTab, CancellingTheFolderDialogCancelsTheJob) {
  TempDir out;
  generate("incremental", out.path());
  form().show();
  browseTo(payloadIn(out.path()));
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Escape); });
  form().startbtn3->click();
  EXPECT_FALSE(fs::exists(window / "payload"));
  EXPECT_EQ(logLines(form()).last(), "Cancelled.");
  EXPECT_TRUE(form().startbtn3->isEnabled());
  EXPECT_TRUE(form().rb5->isEnabled());
}

TEST_F(PayloadTab, ADamagedPayloadShowsTheToolsLine) {
  TempDir out;
  generate("full", out.path(), {"--mutate", "data-hash"});
  form().show();
  browseTo(payloadIn(out.path()));
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form().startbtn3->click();
  EXPECT_EQ(dialogs.texts.last(), "Something went wrong .. Check then retry please !");
  const QStringList log = logLines(form());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
    return l.startsWith("payload2img.exe: ") && l.contains("hash");
  })) << log.join("\n").toStdString();
  EXPECT_FALSE(log.contains("Partitions extracted in payload folder : " + form().path + "payload"));
  EXPECT_TRUE(form().startbtn3->isEnabled());
}

// Closing during the job: the tool runs to its end, the job shows its result, then the
// program ends.
TEST(PayloadTabClose, ClosingWaitsForTheJob) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full", {"--zip"});
  WindowFixture f;
  gateTool(f, "payload2img.exe");
  f.prompts().files.push_back(q(payloadIn(made)));
  f.form().browse7->click();
  f.prompts().answers = {brelvane::Answer::Yes, brelvane::Answer::No};  // exit, open the folder
  f.form().show();
  bool visibleAfterClose = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  watchdog.start(120000);
  whenTheToolRuns(f.programFolder(), [&] {
    f.form().close();
    visibleAfterClose = f.form().isVisible();
  });
  QTimer::singleShot(0, [&] { f.form().startbtn3->click(); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(f.form().isVisible());
  expectImagesOf(made, f / "payload");
  EXPECT_EQ(f.prompts().messages(),
            (QStringList{"Do you want to exit ?", "Payload extracted. Do you want to open the folder ?"}));
}

}  // namespace
