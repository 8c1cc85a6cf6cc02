// The "System" tab's unpack of an EROFS system.img (what Android 13 and later ship), with the
// real extractor: the same job, the same folder, the same metadata file as for ext4.
#include <gtest/gtest.h>

#include <QTest>

#include "app/Unit1.h"
#include "formats/fsmeta/metafile.h"
#include "window_support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// Makes an EROFS image with a known SELinux label, unpacks it through browse1 and startbtn1, then
// compares files, symlink and saved metadata with what went in. Dialogs are not shown here:
// window.prompts() hands out scripted files and answers, which must be pushed before the click
// that asks for them.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

TEST(SystemTabErofs, UnpackOfAnErofsImage) {
  REQUIRE_PEER("mkfs.erofs");
  WindowFixture window;
  TempDir elsewhere;
  const fs::path bin = window / "Bin";
  // Bin becomes a real directory of links, so files the job creates there stay in this test's
  // folder. remove_all does not follow symlinks, so the tools linked to are not deleted.
  fs::remove_all(bin);
  fs::create_directory(bin);
  for (const auto& e : fs::directory_iterator(BRELVANE_BIN_DIR))
    fs::create_symlink(e.path(), bin / e.path().filename());

  const fs::path tree = elsewhere / "tree";
  fs::create_directories(tree / "app" / "Settings");
  fs::create_directories(tree / "etc");
  writeFile(tree / "app" / "Settings" / "Settings.apk", seededBytes("apk", 123457));
  writeFile(tree / "etc" / "hosts", "127.0.0.1 localhost\n");
  fs::create_symlink("/system/etc/hosts", tree / "hosts.link");
  // One pattern matches every path, so etc/hosts must carry this label too.
  writeFile(elsewhere / "contexts", "/(.*)?  u:object_r:system_file:s0\n");
  RunResult mk = run({peerPath("mkfs.erofs"), "--quiet", "-zlz4hc", "-Eztailpacking",
                      "--file-contexts=" + (elsewhere / "contexts").string(),
                      (window / "system.img").string(), tree.string()});
  ASSERT_EQ(mk.exitCode, 0) << mk.err;

  TForm1& form = window.form();
  window.prompts().files.push_back(q(window / "system.img"));
  form.browse1->click();
  window.prompts().answers.push_back(Answer::No);
  form.startbtn1->click();
  const QStringList log = logLines(form);
  EXPECT_EQ(log.last(), "File image extracted in system folder : " + q(window.programFolder()) + "/system");
  EXPECT_EQ(window.prompts().messages(),
            QStringList{"System file extracted. Do you want to open the folder ?"});
  EXPECT_EQ(readFile(window / "system" / "app" / "Settings" / "Settings.apk"), seededBytes("apk", 123457));
  // Only the link's text is compared; its absolute target need not exist on the machine running
  // the test.
  EXPECT_EQ(fs::read_symlink(window / "system" / "hosts.link"), "/system/etc/hosts");
  fsmeta::Metadata meta = fsmeta::load((window / "system").string());
  // Stays false both when etc/hosts has no entry and when its label is missing or different, so
  // either case fails the test. Entry paths are relative to the extracted folder, without a
  // leading slash.
  bool labelled = false;
  for (auto& e : meta.entries) {
    if (e.path != "etc/hosts") continue;
    for (auto& [n, v] : e.xattrs) labelled |= n == "security.selinux" && v == "u:object_r:system_file:s0";
  }
  EXPECT_TRUE(labelled);
  EXPECT_TRUE(window.prompts().unexpected.isEmpty()) << window.prompts().unexpected.join("\n").toStdString();
}

}  // namespace
