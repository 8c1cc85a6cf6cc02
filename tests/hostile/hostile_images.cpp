/*
 * Builds test inputs on disk or in memory. File system images come from running mke2fs on a folder
 * and can then be altered in place, while cpio archives and boot images are assembled as strings.
 * An archive from newc can serve as the ramdisk of makeBootImage. The ASSERT checks return only
 * from the helper, so callers continue unless they test for failure.
 */
#include "hostile_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sample_tree.h"
#include "support.h"

namespace hostile {

using testsupport::peerPath;

void makeExt4(const fs::path& tree, const fs::path& img, const std::string& opts, const std::string& size) {
  std::vector<std::string> argv = testsupport::withOptions({peerPath("mke2fs"), "-F", "-q"}, opts);
  argv.insert(argv.end(), {"-d", tree.string(), img.string(), size});
  auto r = testsupport::run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void patchFirst(const fs::path& file, const std::string& from, const std::string& to) {
  // Equal lengths keep all later offsets in the file unchanged.
  ASSERT_EQ(from.size(), to.size());
  std::string b = testsupport::readFile(file);
  size_t at = b.find(from);
  ASSERT_NE(at, std::string::npos) << "pattern not found in " << file;
  patchAt(file, at, to);
}

void patchAt(const fs::path& file, uint64_t offset, const std::string& bytes) {
  // Opening with in and out keeps the existing content; out alone would truncate it.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(offset));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(f.good()) << file;
}

std::string debugfs(const fs::path& img, const std::string& cmd, bool write) {
  std::vector<std::string> argv{peerPath("debugfs")};
  if (write) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", cmd, img.string()});
  return testsupport::run(argv).out;
}

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

std::string newc(const std::vector<CpioRecord>& records) {
  std::string out;
  uint32_t nextIno = 1000;
  // Pads to a multiple of 4 counted from the archive start: 110 header bytes plus "init" and its
  // NUL make 115, so one zero follows.
  auto pad = [&out] { out.append((4 - out.size() % 4) % 4, '\0'); };
  auto one = [&](const CpioRecord& r) {
    char h[111];
    // A fake size changes only the header; the real name and data are still appended whole, so the
    // two disagree.
    uint32_t nameSize = r.fakeNameSize ? r.fakeNameSize : uint32_t(r.name.size() + 1);
    uint32_t fileSize = r.fakeFileSize ? r.fakeFileSize : uint32_t(r.data.size());
    std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                  r.ino ? r.ino : nextIno++, r.mode, 0u, 0u, r.nlink, 0u, fileSize, 0u, 0u, 0u, 0u, nameSize,
                  0u);
    out.append(h, 110);
    out += r.name;
    out.push_back('\0');
    pad();
    out += r.data;
    pad();
  };
  for (auto& r : records) one(r);
  one(CpioRecord{"TRAILER!!!", 0, "", 0, 1});
  out.append((512 - out.size() % 512) % 512, '\0');
  return out;
}

void makeBootImage(const std::string& ramdisk, const fs::path& img) {
  constexpr uint32_t kPage = 2048;
  std::string kernel = testsupport::seededBytes("kernel", 5000);
  auto pad = [](std::string& s) { s.append((kPage - s.size() % kPage) % kPage, '\0'); };
  // Version 0 header: sizes and load addresses, page size, version, then names and id left zero.
  std::string h = "ANDROID!" + le32(uint32_t(kernel.size())) + le32(0x10008000) +
                  le32(uint32_t(ramdisk.size())) + le32(0x11000000) + le32(0) + le32(0x10f00000) +
                  le32(0x10000100) + le32(kPage) + le32(0);
  pad(h);
  std::string out = h + kernel;
  // The ramdisk must start on a page boundary: 2048 + 5000 = 7048 is padded to 8192.
  pad(out);
  out += ramdisk;
  pad(out);
  testsupport::writeFile(img, out);
}

}  // namespace hostile
