// Fixtures made at test time: newc archives, mkbootimg images, and the tool's own output.
#include <QtGlobal>

#include <algorithm>
#include <map>

#include "bootrecovery_fixture.h"

namespace bootrecoverytest {

namespace {

// The mode carries the file type bits as well as the permissions: 0100750 is a regular file,
// 040755 a directory.
struct CpioEntry {
  std::string name;
  uint32_t mode;
  std::string data;
};

// Eight digits plus the terminating NUL fill the buffer exactly; 300000 gives "000493E0".
std::string hex8(uint32_t v) {
  char buf[9];
  snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Pads by the length of the whole archive so far, so alignment counts from its start. The header
// is 110 bytes; with "init" and its NUL that makes 115, padded to 116.
void pad4(std::string& s) {
  while (s.size() % 4) s += '\0';
}

// A "newc" archive as the kernel reads it: header, name, data, each padded to 4 bytes.
std::string newcArchive(std::vector<CpioEntry> entries) {
  // The parameter is a copy, so the end marker never reaches the caller's list.
  entries.push_back({"TRAILER!!!", 0, ""});
  std::string out;
  uint32_t ino = 300000;
  for (const CpioEntry& e : entries) {
    const bool trailer = e.name == "TRAILER!!!";
    out += "070701";
    // The thirteen newc fields in their fixed order. Directories get link count 2, other entries
    // 1, and the name size counts its NUL. Times stay 0, so equal entries give equal bytes.
    for (uint32_t field : {trailer ? 0u : ino++, e.mode, 0u, 0u, (e.mode & 040000) ? 2u : 1u, 0u,
                           uint32_t(e.data.size()), 0u, 0u, 0u, 0u, uint32_t(e.name.size() + 1), 0u})
      out += hex8(field);
    out += e.name;
    out += '\0';
    pad4(out);
    out += e.data;
    pad4(out);
  }
  return out;
}

QStringList stdoutLines(const RunResult& r) {
  // Text ending in a newline splits into one extra empty string: "a\nb\n" gives "a", "b" and "".
  // Only that last one is dropped, so blank lines inside the output survive.
  QStringList lines = QString::fromStdString(r.out).split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

}  // namespace

namespace {
MadeImage mkbootimg(const fs::path& dir, const std::string& seed) {
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(havePeer("mkbootimg") && havePeer("gzip")) << "mkbootimg and gzip are needed";
  fs::create_directories(dir);
  MadeImage m;
  m.file = dir / "boot.img";
  m.kernel = seededBytes(seed + " kernel", 6000);
  m.dtb = seededBytes(seed + " dtb", 900);
  const fs::path work = dir / "parts";
  fs::create_directories(work);
  writeFile(work / "kernel", m.kernel);
  writeFile(work / "dtb", m.dtb);
  writeFile(work / "ramdisk.cpio", newcArchive({{"init", 0100750, seededBytes(seed + " init", 777)},
                                                {"sbin", 040755, ""},
                                                {"sbin/adbd", 0100755, seededBytes(seed + " adbd", 1234)}}));
  // -n leaves the file name and time out of the gzip header, so a seed gives the same bytes again.
  // gzip replaces the input with ramdisk.cpio.gz.
  EXPECT_EQ(run({"gzip", "-n", "-f", (work / "ramdisk.cpio").string()}).exitCode, 0);
  const RunResult made =
      run({"mkbootimg", "--header_version", "2", "--kernel", (work / "kernel").string(), "--ramdisk",
           (work / "ramdisk.cpio.gz").string(), "--dtb", (work / "dtb").string(), "--pagesize", "2048",
           "--cmdline", "console=ttyMSM0 " + seed, "-o", m.file.string()});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  fs::remove_all(work);
  m.bytes = readFile(m.file);
  return m;
}
}  // namespace

MadeImage makeBootImage(const fs::path& dir, const std::string& name, const std::string& seed) {
  static TempDir cache;
  static std::map<std::string, MadeImage> made;
  auto it = made.find(seed);
  // The map's size before the insertion names the folder, giving 0, 1 and so on.
  if (it == made.end()) it = made.emplace(seed, mkbootimg(cache / std::to_string(made.size()), seed)).first;
  // Works on a copy, so the cached entry keeps the path of the master image that later calls copy
  // from.
  MadeImage m = it->second;
  fs::create_directories(dir);
  m.file = dir / name;
  fs::copy_file(it->second.file, m.file, fs::copy_options::overwrite_existing);
  return m;
}

ToolLines toolLines(const fs::path& image) {
  static std::map<std::string, ToolLines> seen;  // by content
  const std::string bytes = readFile(image);
  if (auto it = seen.find(bytes); it != seen.end()) return it->second;
  TempDir scratch;
  // The tool is run without file arguments, so the image has to be called boot.img in its working
  // directory.
  fs::copy_file(image, scratch / "boot.img");
  ToolLines lines;
  const RunResult unpacked = run({binTool("bootimg.exe").string(), "--unpack-bootimg"}, scratch.path());
  EXPECT_EQ(unpacked.exitCode, 0) << unpacked.err;
  lines.unpack = stdoutLines(unpacked);
  // Must follow the unpack in the same folder, as it packs the files that step left there.
  const RunResult repacked = run({binTool("bootimg.exe").string(), "--repack-bootimg"}, scratch.path());
  EXPECT_EQ(repacked.exitCode, 0) << repacked.err;
  lines.repack = stdoutLines(repacked);
  seen.emplace(bytes, lines);
  return lines;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, and callers compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace bootrecoverytest
