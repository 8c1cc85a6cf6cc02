/*
 * Makes real inputs for the newdat tests and checks results by running outside tools. The usual
 * path is makeTree, makeImage, makePair, each working on what the one before wrote;
 * expectPairRebuildsCleanImage goes back from a pair to an image. binWithout changes which tools
 * the window's program folder offers, so a test can make one chosen step fail. A tool that exits
 * with an error becomes a test failure showing the tool's own error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/Unit1.h"
#include "newdat_fixture.h"

using namespace testsupport;

namespace newdattest {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }
std::string s(const QString& text) { return text.toStdString(); }

void makeTree(const fs::path& dir) {
  fs::create_directories(dir / "app/Settings");
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "framework");
  writeFile(dir / "app/Settings/Settings.apk", seededBytes("Settings.apk", 300000));
  writeFile(dir / "etc/hosts", "127.0.0.1 localhost\n");
  writeFile(dir / "framework/framework.jar", seededBytes("framework.jar", 70000));
  writeFile(dir / "build.prop", "ro.build.id=TEST\n");
}

void makeImage(const fs::path& tree, const fs::path& image, int megabytes) {
  // ASSERT_* leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_FALSE(peerPath("mke2fs").empty());
  // -F lets mke2fs work on a plain file instead of a device, and the size goes last, as "8M" for
  // the default.
  const RunResult r = run({peerPath("mke2fs"), "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree.string(),
                           image.string(), std::to_string(megabytes) + "M"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void makePair(const fs::path& image, const fs::path& dat, const fs::path& list) {
  const RunResult r = run({binTool("rimg2sdat").string(), image.string(), dat.string(), list.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void expectPairRebuildsCleanImage(const fs::path& dat, const fs::path& list, const fs::path& image) {
  RunResult r = run({binTool("sdat2img.exe").string(), list.string(), dat.string(), image.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run({peerPath("e2fsck"), "-fn", image.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

void binWithout(WindowFixture& fixture, const std::vector<std::string>& missing) {
  const fs::path bin = fixture / "Bin";
  fs::remove_all(bin);  // a link to the built Bin goes alone, never its target
  fs::create_directory(bin);
  for (const auto& entry : fs::directory_iterator(BRELVANE_BIN_DIR)) {
    const std::string name = entry.path().filename().string();
    // Names must match exactly, extension included; an empty list links every tool.
    if (std::find(missing.begin(), missing.end(), name) == missing.end())
      fs::create_symlink(entry.path(), bin / name);
  }
}

std::string sha1sumOf(const fs::path& file) {
  const RunResult r = run({"sha1sum", file.string()});
  // EXPECT, because ASSERT_* cannot be used in a function that returns a value.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // sha1sum prints 40 hex digits before the file name.
  return r.out.substr(0, 40);
}

QStringList scriptLines(TForm1& form) { return form.Memo3->toPlainText().split('\n'); }

QStringList logFrom(TForm1& form, const QString& from) {
  const QStringList lines = logLines(form);
  const int at = static_cast<int>(lines.indexOf(from));
  return at < 0 ? QStringList() : lines.mid(at);
}

}  // namespace newdattest
