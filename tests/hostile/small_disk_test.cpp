// A small disk: a 300 MiB tmpfs (mounted when the tests run as root) under the work folder.
// A tool whose output would not fit refuses before it fills the disk, with one line that
// says how much room it needs, and leaves no output behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "formats/bootimg/compress.h"
#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

constexpr uint64_t kDiskBytes = uint64_t(300) << 20;

// d/outside/canary beside d/disk, the small disk holding the inputs and outputs.
class SmallDisk {
 public:
  SmallDisk() {
    fs::create_directories(outside_);
    writeFile(outside_ / "canary", seededBytes("canary", 5000));
    fs::create_directories(disk_);
    if (::geteuid() != 0) return;
    const std::string size = "size=" + std::to_string(kDiskBytes);
    mounted_ = ::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path operator/(const std::string& name) const { return disk_ / name; }
  uint64_t freeBytes() const {
    struct statvfs v {};
    return ::statvfs(disk_.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
  }
  std::string canary() const { return readFile(outside_ / "canary"); }

 private:
  TempDir d_;
  fs::path outside_ = d_ / "outside", disk_ = d_ / "disk";
  bool mounted_ = false;
};

std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// A sparse image of one fill chunk of BLOCKS 4 KiB blocks of a non-zero pattern: 44 bytes.
std::string fillImage(uint32_t blocks) {
  return le32(0xed26ff3a) + le16(1) + le16(0) + le16(28) + le16(12) + le32(4096) + le32(blocks) + le32(1) +
         le32(0) + le16(0xcac2) + le16(0) + le32(blocks) + le32(16) + le32(0x5a5a5a5a);
}

// A version 4 vendor_boot image whose COUNT vendor ramdisks are each RAMDISK.
std::string vendorBoot(const std::string& ramdisk, int count) {
  const size_t page = 4096;
  auto pad = [&](std::string s) { return s + std::string((page - s.size() % page) % page, '\0'); };
  std::string section, table;
  for (int i = 0; i < count; ++i) {
    std::string e = le32(uint32_t(ramdisk.size())) + le32(uint32_t(section.size())) + le32(1);
    e += std::string(108 - e.size(), '\0');
    table += e;
    section += ramdisk;
  }
  std::string h = "VNDRBOOT" + le32(4) + le32(page) + le32(0x80008000) + le32(0x81000000) +
                  le32(uint32_t(section.size()));
  h += std::string(2076 - h.size(), '\0');  // the command line
  h += le32(0x80000100) + std::string(16, '\0') + le32(2128) + le32(0) + le64(0x81f00000) +
       le32(uint32_t(table.size())) + le32(uint32_t(count)) + le32(108) + le32(0);
  return pad(h) + pad(section) + pad(table);
}

// An ext4 image on the disk of a tree FILL writes there, the tree removed after.
fs::path ext4On(const SmallDisk& d, const std::string& size,
                const std::function<void(const fs::path&)>& fill) {
  fs::create_directories(d / "tree");
  fill(d / "tree");
  makeExt4(d / "tree", d / "system.img", "-t ext4 -O ^metadata_csum,^has_journal", size);
  fs::remove_all(d / "tree");
  return d / "system.img";
}

// Takes all but LEAVE bytes of the disk's free space.
void ballast(const SmallDisk& d, uint64_t leave) {
  const int fd = ::open((d / "ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::posix_fallocate(fd, 0, off_t(d.freeBytes() - leave)), 0);
  ::close(fd);
}

struct DiskCase {
  const char* label;
  // Makes the input on the disk; returns the command line and the outputs that must not remain.
  std::function<std::vector<std::string>(const SmallDisk&, std::vector<fs::path>&)> make;
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.label; }

const DiskCase kCases[] = {
    {"SparseToRaw",
     [](const SmallDisk& d, std::vector<fs::path>& outs) {
       writeFile(d / "in.simg", fillImage(1u << 18));
       outs = {d / "out.img"};
       return std::vector<std::string>{binTool("simg2img").string(), (d / "in.simg").string(),
                                       outs[0].string()};
     }},
    {"ImageToOta",
     [](const SmallDisk& d, std::vector<fs::path>& outs) {
       writeFile(d / "in.simg", fillImage(1u << 18));
       outs = {d / "system.new.dat", d / "system.transfer.list"};
       return std::vector<std::string>{binTool("rimg2sdat").string(), (d / "in.simg").string(),
                                       outs[0].string(), outs[1].string()};
     }},
    {"VendorRamdisksPastTheDisk",
     [](const SmallDisk& d, std::vector<fs::path>& outs) {
       // Two ramdisks of 160 MiB of zeros each, some hundred KiB packed: the first fits.
       const std::string ramdisk =
           brelvane::bootimg::compress("r", brelvane::bootimg::Compression::Lz4Legacy,
                                       newc({CpioRecord{"zeros", 0100644, std::string(160 << 20, '\0')}}));
       writeFile(d / "vendor_boot.img", vendorBoot(ramdisk, 2));
       outs = {d / "parts"};
       return std::vector<std::string>{binTool("bootimg.exe").string(), "--unpack-bootimg",
                                       (d / "vendor_boot.img").string(), outs[0].string()};
     }},
    {"Ext4PastTheDisk",
     [](const SmallDisk& d, std::vector<fs::path>& outs) {
       fs::path img =
           ext4On(d, "16M", [](const fs::path& t) { writeFile(t / "f", seededBytes("f", 12 << 20)); });
       ballast(d, 6 << 20);
       outs = {d / "out"};
       return std::vector<std::string>{binTool("Vellicor.exe").string(), img.string(), outs[0].string()};
     }},
    {"Ext4SharedBlocksPastTheDisk",
     [](const SmallDisk& d, std::vector<fs::path>& outs) {
       // Sixteen inodes on one file's 20 MiB, as shared_blocks lets them: 320 MiB written from
       // an 80 MiB file system, within the copies its claims allow but past the disk.
       std::string script = "feature shared_blocks\n";
       fs::path img = ext4On(d, "80M", [&](const fs::path& t) {
         writeFile(t / "f", seededBytes("f", 20 << 20));
         for (int i = 0; i < 15; ++i) {
           writeFile(t / ("c" + std::to_string(i)), "x");
           script += "copy_inode /f /c" + std::to_string(i) + "\n";
         }
       });
       writeFile(d / "cmds", script);
       run({peerPath("debugfs"), "-w", "-f", (d / "cmds").string(), img.string()});
       outs = {d / "out"};
       return std::vector<std::string>{binTool("Vellicor.exe").string(), img.string(), outs[0].string()};
     }},
};

class OnASmallDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(OnASmallDisk, RefusedBeforeTheDiskFills) {
  SmallDisk d;
  if (!d.mounted()) GTEST_SKIP() << "a tmpfs can be mounted only as root";
  const std::string canary = d.canary();
  std::vector<fs::path> outputs;
  std::vector<std::string> argv = GetParam().make(d, outputs);
  const uint64_t freeBefore = d.freeBytes();
  Limits lim;
  lim.memoryBytes = uint64_t(1) << 30;
  lim.timeoutSeconds = 120;  // a ramdisk of 160 MiB is unpacked and a second one decoded
  LimitedRun r = runLimited(argv, lim);
  RecordProperty("stderr", r.err);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_NE(r.err.find("bytes free"), std::string::npos) << "not refused for want of room: " << r.err;
  for (const fs::path& o : outputs) EXPECT_FALSE(fs::exists(o)) << o << " was left behind";
  EXPECT_GE(d.freeBytes() + (1 << 20), freeBefore) << "the failed run left data on the disk";
  EXPECT_EQ(d.canary(), canary);
}

// An image far larger than the disk that holds little: its size does not fit, the count of
// what its files hold does, and it is extracted whole.
TEST(SmallDiskExtract, LargeImageOfSmallFiles) {
  SmallDisk d;
  if (!d.mounted()) GTEST_SKIP() << "a tmpfs can be mounted only as root";
  const std::string data = seededBytes("small", 3 << 20);
  fs::path img = ext4On(d, "400M", [&](const fs::path& t) {
    writeFile(t / "a", data);
    fs::create_directories(t / "sub");
    writeFile(t / "sub" / "b", "b");
  });
  ASSERT_GT(fs::file_size(img), d.freeBytes());
  LimitedRun r = runLimited({binTool("Vellicor.exe").string(), img.string(), (d / "out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readFile(d / "out" / "a"), data);
  EXPECT_EQ(readFile(d / "out" / "sub" / "b"), "b");
}

INSTANTIATE_TEST_SUITE_P(Hostile, OnASmallDisk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
