/*
 * Takes a boot image apart into files, given a header and layout that were read earlier, and
 * writes the description needed to build it again. The parts are loaded as stored before any is
 * written, because the id is computed over them with their MediaTek headers still attached. The
 * description collects the id type, part digests, ramdisk compression and tail digest along the
 * way, so it is written last. Committing the writer is left to the caller.
 */
#include <algorithm>

#include "formats/bootimg/compress.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/image_id.h"
#include "formats/bootimg/mtk.h"
#include "formats/bootimg/ramdisk_part.h"
#include "formats/bootimg/unpack_parts.h"
#include "formats/cpio/tree.h"
#include "formats/io/digest.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

// Splits a part into its MediaTek header (kept in `mtkName`) and payload.
std::string splitMtk(PartWriter& w, std::string part, const char* what, const char* mtkName, const Say& say) {
  auto* p = reinterpret_cast<const uint8_t*>(part.data());
  // A part without the header comes back unchanged and no header file is written.
  if (!hasMtkHeader(p, part.size())) return part;
  std::string header = part.substr(0, kMtkHeaderSize);
  // Read before the erase below, since p points into the buffer of part and the erase shifts its
  // bytes.
  uint32_t declared = mtkPayloadSize(p);
  w.file(mtkName, header);
  part.erase(0, kMtkHeaderSize);
  // A size field that disagrees is only reported; the payload is whatever follows the header.
  say(std::string(what) + ": MediaTek header kept in " + mtkName +
      (declared != part.size() ? " (its size field says " + std::to_string(declared) + ")" : ""));
  return part;
}

}  // namespace

void unpackBootParts(const FileSource& src, const Header& h, const Layout& L, PartWriter& w, const Say& say) {
  const std::string& image = src.name();
  say(image + ": boot image header version " + std::to_string(h.version) + ", page size " +
      std::to_string(h.pageSize) + ", " + std::to_string(src.size()) + " bytes");
  Description d;
  d.header = h;
  std::string kernel = readPart(src, L.kernel, h.kernelSize);
  std::string ramdisk = readPart(src, L.ramdisk, h.ramdiskSize);
  std::string second = readPart(src, L.second, h.secondSize);
  std::string dtbo = readPart(src, L.recoveryDtbo, h.recoveryDtboSize);
  std::string dtb = readPart(src, L.dtb, h.dtbSize);
  std::string qcdt = readPart(src, L.qcdt, h.qcdtSize);

  if (h.version <= 2) {
    // These borrow the strings above instead of owning bytes, so the strings must stay unchanged
    // while the ids are computed. splitMtk later works on its own copy.
    const PartBytes k = PartBytes::borrow(kernel), r = PartBytes::borrow(ramdisk),
                    s = PartBytes::borrow(second), o = PartBytes::borrow(dtbo), b = PartBytes::borrow(dtb),
                    q = PartBytes::borrow(qcdt);
    IdParts parts{&k, &r, &s, &o, &b, &q};
    auto sha1 = imageId(h.version, parts, false);
    // A SHA-1 digest has 20 bytes, so the rest is cleared before comparing. An id with other bytes
    // after a matching digest is therefore not taken for sha1.
    std::fill(sha1.begin() + 20, sha1.end(), 0);
    if (h.id == sha1)
      d.idType = "sha1";
    else if (h.id == imageId(h.version, parts, true))
      d.idType = "sha256";
    else
      d.idType = "fixed";
    if (d.idType == "fixed") say("id: not a digest of the parts, kept as it is");
  }

  if (h.kernelSize) {
    std::string payload = splitMtk(w, kernel, "kernel", part::kKernelMtk, say);
    // The digest covers the payload without its MediaTek header, the same bytes that go into the
    // kernel file.
    d.partSha256["kernel"] = sha256Hex(payload);
    w.file(part::kKernel, payload);
    say("kernel: " + std::to_string(payload.size()) + " bytes -> " + part::kKernel);
  }
  if (h.ramdiskSize) {
    // The limit applies to the stored size, MediaTek header included.
    if (h.ramdiskSize > kMaxRamdiskBytes)
      fail(image, "ramdisk of " + std::to_string(h.ramdiskSize) + " bytes is too large");
    std::string payload = splitMtk(w, ramdisk, "ramdisk", part::kRamdiskMtk, say);
    // Taken over the payload as stored, before unpackRamdisk handles it.
    d.partSha256["ramdisk"] = sha256Hex(payload);
    d.ramdiskCompression = unpackRamdisk(w, {part::kRamdisk, part::kRamdiskDir, part::kRamdiskMeta}, image,
                                         "ramdisk", payload, say);
  } else {
    d.ramdiskCompression = "none";
    say("ramdisk: none");
  }
  // An empty part leaves neither a file nor a digest, so a missing file stands for a part of size
  // 0.
  auto plain = [&](const std::string& bytes, const char* name, const char* what) {
    if (bytes.empty()) return;
    d.partSha256[name] = sha256Hex(bytes);
    w.file(name, bytes);
    say(std::string(what) + ": " + std::to_string(bytes.size()) + " bytes -> " + name);
  };
  plain(second, part::kSecond, "second");
  plain(dtbo, part::kRecoveryDtbo, "recovery DTBO");
  plain(dtb, part::kDtb, "DTB");
  plain(qcdt, part::kQcdt, "device tree (size at offset 40)");
  plain(readPart(src, L.signature, h.signatureSize), part::kSignature, "boot signature");
  // Without bytes after the last part, bodySha256 stays empty.
  if (src.size() > L.end) d.bodySha256 = unpackTail(w, src, L.end, say);
  w.file(part::kDescription, formatDescription(d));
  say(std::string("header fields -> ") + part::kDescription);
}

}  // namespace brelvane::bootimg
