// The "System" tab's repack of a folder it unpacked, through the program's own dialogs and
// the real tools: what came from EROFS goes back as EROFS, what came from ext4 as ext4.
#include <gtest/gtest.h>

#include <QTest>
#include <map>

#include "app/Unit1.h"
#include "tree_contents.h"
#include "ui/Unit3.h"
#include "window_support.h"

using namespace testsupport;

namespace {

// Builds a system.img with mkfs.erofs or mke2fs, unpacks it through the form, repacks the
// resulting folder as a raw image and checks that the file system type survived. One parameterised
// test runs for both sources; Source carries what differs between them. Source image and repacked
// image share one path, window / "system.img", so the checks after the second START read the
// program's output. Dialog answers are queued before the click that opens the dialogs and are used
// up in that order.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The apk's seed and size are repeated in the ext4 check below, so change them together. The hard
// link gives etc/hosts a link count of 2, which the EROFS check looks for.
void makeTree(const fs::path& dir) {
  fs::create_directories(dir / "app" / "Settings");
  fs::create_directories(dir / "etc");
  writeFile(dir / "app" / "Settings" / "Settings.apk", seededBytes("apk", 300000));
  writeFile(dir / "etc" / "hosts", "127.0.0.1 localhost\n");
  fs::create_hard_link(dir / "etc" / "hosts", dir / "etc" / "hosts.again");
  fs::create_symlink("/system/etc/hosts", dir / "hosts.link");
}

struct Source {
  const char* name;
  bool erofs;  // the image made by mkfs.erofs, else by mke2fs
  // packer is the program expected in the batch line. An empty fileSystemLine means the log must
  // not name EROFS at all.
  QString packer, fileSystemLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Source& s, std::ostream* o) { *o << s.name; }

class SystemTabRepack : public ::testing::TestWithParam<Source> {};

TEST_P(SystemTabRepack, FolderGoesBackAsTheFileSystemItCameFrom) {
  const Source& source = GetParam();
  REQUIRE_PEER("mkfs.erofs");
  REQUIRE_PEER("fsck.erofs");
  WindowFixture window{true};
  ModalDriver dialogs;
  TempDir elsewhere;
  TForm1& form = window.form();
  form.show();
  makeTree(elsewhere / "tree");
  const std::string image = (window / "system.img").string(), tree = (elsewhere / "tree").string();
  const RunResult made = run(
      source.erofs ? std::vector<std::string>{peerPath("mkfs.erofs"), "--quiet", "-zlz4hc", image, tree}
                   : std::vector<std::string>{"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, image, "16M"});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  // Unpack: the image from the file dialog, START, "open the folder ?" answered No.
  dialogs.then([&](QDialog& d) { ModalDriver::choose(d, q(window / "system.img")); });
  form.browse1->click();
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Escape); });
  form.startbtn1->click();
  ASSERT_EQ(dialogs.texts.last(), "System file extracted. Do you want to open the folder ?");

  // Repack: the folder from the folder dialog, its size confirmed, a raw build.
  form.RadioButton2->click();
  dialogs.then([&](QDialog& d) { ModalDriver::choose(d, q(window / "system")); });
  // Return confirms the folder's size, which puts the size box in manual mode; that mode adds 100
  // to the number at START.
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form.browse1->click();
  // Set after the folder pick, which writes the folder's own size into the box. With the manual
  // extra, 300 becomes the 400M expected in the packer's line.
  form.Memo2->setText("300");
  dialogs.then([](QDialog& d) {
    auto& options = static_cast<TForm3&>(d);
    options.RadioButton2->click();
    options.BitBtn1->click();
  });
  dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  form.startbtn1->click();
  ASSERT_EQ(dialogs.texts.last(), "Raw image created and saved in application folder !");
  EXPECT_TRUE(dialogs.unexpected.isEmpty()) << dialogs.unexpected.join("; ").toStdString();

  // The packer is given -s even though raw was chosen: it writes a sparse image, which is
  // converted to raw afterwards.
  EXPECT_EQ(form.Memo3->toPlainText().toStdString(),
            ("@echo off\nBin\\" + source.packer + " -s -l 400M system.img system >> Bin\\sizelog.txt")
                .toStdString());
  const QStringList log = logLines(form);
  EXPECT_EQ(log.contains("File system : EROFS"), !source.fileSystemLine.isEmpty())
      << log.join("\n").toStdString();
  if (!source.fileSystemLine.isEmpty()) {
    // 400 * 1048576 = 419430400. The file system line has to come directly after this one, not
    // just somewhere in the log.
    const qsizetype at = log.indexOf("Size required in system partition : 419430400 Bytes = 400 Mbytes.");
    ASSERT_GE(at, 0) << log.join("\n").toStdString();
    EXPECT_EQ(log.value(at + 1), source.fileSystemLine);
  }

  // An independent checker of the file system the packer wrote, then its files.
  if (source.erofs) {
    const RunResult fsck = run({peerPath("fsck.erofs"), "--extract=" + (elsewhere / "back").string(), image});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    EXPECT_EQ(treeOf(elsewhere / "back"), treeOf(elsewhere / "tree"));
    // The link count is asked for separately: two equal files in the extracted tree would not
    // prove that they share an inode. The blank after the 2 keeps a count such as 20 from
    // matching.
    const RunResult links = run({peerPath("dump.erofs"), "--path=/etc/hosts", image});
    EXPECT_NE(links.out.find("Links: 2 "), std::string::npos) << links.out;
  } else {
    // -f checks even a file system marked clean, and -n opens it read-only, so the image is not
    // repaired on the way.
    const RunResult fsck = run({"e2fsck", "-fn", image});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    // The full 400 MiB on file shows that this is the new raw image, not the 16M source or a
    // sparse one.
    EXPECT_EQ(int64_t(fs::file_size(window / "system.img")), int64_t(400) << 20);
    const RunResult cat = run({"debugfs", "-R", "cat /app/Settings/Settings.apk", image});
    EXPECT_EQ(cat.out, seededBytes("apk", 300000));
  }
  EXPECT_TRUE(dialogs.idle());
}

// The lambda's result becomes part of the test name, so each name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sources, SystemTabRepack,
                         ::testing::Values(Source{"erofs", true, "make_erofs.exe", "File system : EROFS"},
                                           Source{"ext4", false, "make_ext4fs.exe", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
