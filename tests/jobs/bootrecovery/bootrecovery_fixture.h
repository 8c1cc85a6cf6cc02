#pragma once
// Window tests of the " Boot" and "Recovery" tabs: real images made by mkbootimg, the real
// bootimg.exe in Bin, and the prompt seam answering as a user would.
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>
#include <string>

#include "app/Unit1.h"
#include "window_support.h"

namespace bootrecoverytest {

using namespace testsupport;

inline QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A boot image as mkbootimg makes it (header version 2, gzip'd newc ramdisk, a DTB), with
// payloads seeded by `seed`, written as dir/name (replacing a file there). mkbootimg runs
// once per seed; later calls copy its image.
struct MadeImage {
  fs::path file;
  std::string kernel;
  std::string dtb;
  std::string bytes;
};
MadeImage makeBootImage(const fs::path& dir, const std::string& name, const std::string& seed);

// The lines bootimg.exe prints when it unpacks `image` as the scripts run it, and then the
// lines of its repack: what "log.txt" receives.
struct ToolLines {
  QStringList unpack;
  QStringList repack;
};
ToolLines toolLines(const fs::path& image);

class BootRecoveryTest : public ::testing::Test {
 protected:
  WindowFixture window;
  TempDir sources;  // the user's own folder, outside the program's

  TForm1& form() { return window.form(); }
  ScriptedPrompts& prompts() { return window.prompts(); }
  QString path() { return form().path; }
  fs::path boot() { return window / "boot"; }
  fs::path recovery() { return window / "recovery"; }
  QStringList log() { return logLines(form()); }
  // The browse dialog answers with `file` ("" cancels).
  void choose(QPushButton* browse, const QString& file) {
    prompts().files.push_back(file);
    browse->click();
  }
  void TearDown() override {
    EXPECT_TRUE(prompts().unexpected.isEmpty()) << prompts().unexpected.join("; ").toStdString();
    EXPECT_EQ(QDir::currentPath() + "/", path())
        << "a job must leave the program folder as working directory";
  }
};

// The files in a folder, sorted (no folders).
std::vector<std::string> filesIn(const fs::path& dir);

}  // namespace bootrecoverytest
