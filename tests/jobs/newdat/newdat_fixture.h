#pragma once
// Files for the "System.New.Dat" tab's tests, all made at test time: a small Android-like
// tree, an ext4 image of it made by mke2fs, and a block OTA pair made by our rimg2sdat.
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "window_support.h"

namespace newdattest {

namespace fs = std::filesystem;

QString q(const fs::path& p);
std::string s(const QString& text);

// app/ with an apk, a nested folder and a few other files.
void makeTree(const fs::path& dir);
// An ext4 image of the tree (4 KiB blocks) made by mke2fs -d.
void makeImage(const fs::path& tree, const fs::path& image, int megabytes = 8);
// rimg2sdat IMAGE DAT LIST.
void makePair(const fs::path& image, const fs::path& dat, const fs::path& list);
// Rebuilds an image from a pair with sdat2img.exe and checks it with e2fsck -fn.
void expectPairRebuildsCleanImage(const fs::path& dat, const fs::path& list, const fs::path& image);

// Replaces the program folder's Bin by a folder holding every tool except the named ones.
void binWithout(testsupport::WindowFixture& fixture, const std::vector<std::string>& missing);

std::string sha1sumOf(const fs::path& file);
QStringList scriptLines(TForm1& form);  // the script buffer's lines
// The log lines from the first one equal to `from` to the end (empty when it is missing).
QStringList logFrom(TForm1& form, const QString& from);

}  // namespace newdattest
