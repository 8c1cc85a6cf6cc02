#pragma once
// Unpacking a boot or vendor_boot image into a folder of parts, and packing such a folder back.
#include <functional>
#include <string>

namespace brelvane::bootimg {

// Names of the parts inside the folder.
namespace part {
constexpr const char* kDescription = "bootimg.txt";
constexpr const char* kKernel = "kernel";
constexpr const char* kKernelMtk = "kernel_mtk_header";
constexpr const char* kRamdisk = "ramdisk.packed";  // the ramdisk as stored (compressed)
constexpr const char* kRamdiskMtk = "ramdisk_mtk_header";
constexpr const char* kRamdiskDir = "ramdisk";
constexpr const char* kRamdiskMeta = "ramdisk.meta";
constexpr const char* kSecond = "second";
constexpr const char* kRecoveryDtbo = "recovery_dtbo";
constexpr const char* kDtb = "dtb";
constexpr const char* kQcdt = "dt";                   // version 0: an old Qualcomm device tree image (dt.img)
constexpr const char* kSignature = "boot_signature";  // version 4
constexpr const char* kTail = "tail";                 // bytes after the last part (AVB footer...)
constexpr const char* kBootconfig = "bootconfig";     // vendor_boot version 4
// vendor_boot: vendor_ramdisk (version 3) or vendor_ramdisk_<N> (version 4) as a folder,
// with .packed and .meta beside it, as for the boot ramdisk.
}  // namespace part

using Say = std::function<void(const std::string&)>;

// Writes the parts of `image` (boot or vendor_boot) into `dir`, replacing an earlier unpack
// there; `dir` is created when missing. On failure nothing of this unpack is left behind.
void unpack(const std::string& image, const std::string& dir, const Say& say);

// Builds `output` from the parts in `dir`. The output exists only if this succeeded. When
// the parts changed, an AVB footer in the tail is written again for the new image, signed with
// the PEM key `avbKey` or, when it is empty, unsigned.
void repack(const std::string& dir, const std::string& output, const Say& say,
            const std::string& avbKey = {});

}  // namespace brelvane::bootimg
