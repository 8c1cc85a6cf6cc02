/*
 * Rebuilds a boot image from its part files. Each part is compared with the SHA-256 in the
 * description, and the header is then filled from the real sizes. As the header is written first,
 * the sizes, the DTBO offset and the id must be final before the output is opened. Part by part
 * comparison decides which odd header values are kept as read; whether the whole body is the
 * unpacked one is known only after writing, and that result goes to ImageEnd together with the
 * tail.
 */
#include <algorithm>

#include "formats/bootimg/description.h"
#include "formats/bootimg/image_end.h"
#include "formats/bootimg/image_id.h"
#include "formats/bootimg/mtk.h"
#include "formats/bootimg/ramdisk_part.h"
#include "formats/bootimg/repack_parts.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

// Puts the kept MediaTek header back in front of `payload`. Its size field follows the
// payload, except that a part unchanged since the unpack keeps the header exactly as read.
PartBytes withMtk(const PartFolder& dir, const char* mtkName, PartBytes payload, bool unchanged,
                  const char* what, const Say& say) {
  auto header = dir.readExactly(mtkName, kMtkHeaderSize);
  if (!header) return payload;
  auto* raw = reinterpret_cast<const uint8_t*>(header->data());
  if (!hasMtkHeader(raw, header->size()))
    fail((dir / mtkName).string(), "not a MediaTek header (magic 0x58881688)");
  uint32_t declared = mtkPayloadSize(raw);
  // A header declaring 1000 before an unchanged payload of 1200 bytes stays as it is. Once the
  // payload is edited to 1300 bytes, the field becomes 1300.
  if (declared != payload.size() && unchanged) {
    say(std::string(what) + ": MediaTek header from " + mtkName + " kept as read (its size field says " +
        std::to_string(declared) + ", the part is unchanged)");
    payload.prepend(*header);
    return payload;
  }
  say(std::string(what) + ": MediaTek header from " + mtkName);
  payload.prepend(mtkWithSize(*header, static_cast<uint32_t>(payload.size())));
  return payload;
}

}  // namespace

void repackBoot(const PartFolder& dir, const Description& d, const std::string& output,
                const std::string& avbKey, const Say& say) {
  const std::string descPath = (dir / part::kDescription).string();
  Header h = d.header;
  say(std::string(part::kDescription) + ": header version " + std::to_string(h.version) + ", page size " +
      std::to_string(h.pageSize));

  // Whether a part (empty: absent) is the one unpacked.
  auto partUnchanged = [&](const char* name, const PartBytes& bytes) {
    auto it = d.partSha256.find(name);
    // An absent part is unchanged only when the description records no hash for it, so removing a
    // part and adding one both count as changes. An empty file is treated as absent.
    return bytes.empty() ? it == d.partSha256.end()
                         : it != d.partSha256.end() && it->second == bytes.sha256Hex();
  };
  bool allUnchanged = true;
  // One differing part turns allUnchanged false for good, while the return value speaks for this
  // part alone.
  auto track = [&](const char* name, const PartBytes& bytes) {
    bool same = partUnchanged(name, bytes);
    allUnchanged = allUnchanged && same;
    return same;
  };

  PartBytes kernel = dir.part(part::kKernel).value_or(PartBytes());
  // kernel is copied into the call, not moved: arguments are evaluated in no fixed order, and
  // track() must hash the payload without its MediaTek header.
  kernel = withMtk(dir, part::kKernelMtk, kernel, track("kernel", kernel), "kernel", say);
  say("kernel: " + std::to_string(kernel.size()) + " bytes");
  PartBytes ramdisk = ramdiskBytes(dir, {part::kRamdisk, part::kRamdiskDir, part::kRamdiskMeta}, "ramdisk",
                                   d.ramdiskCompression, descPath, "ramdisk_compression",
                                   fs::path(output).parent_path().string(), say);
  ramdisk = withMtk(dir, part::kRamdiskMtk, ramdisk, track("ramdisk", ramdisk), "ramdisk", say);

  auto optionalPart = [&](const char* name, const char* what, uint32_t minVersion, uint32_t maxVersion) {
    auto bytes = dir.part(name);
    if (!bytes) return PartBytes();
    // A part file outside its versions stops the repack instead of being dropped silently: a DTB
    // is accepted in version 2 but refused in version 1.
    if (h.version < minVersion || h.version > maxVersion)
      fail((dir / name).string(),
           std::string(what) + " does not exist in header version " + std::to_string(h.version));
    say(std::string(what) + ": " + std::to_string(bytes->size()) + " bytes");
    return *bytes;
  };
  PartBytes second = optionalPart(part::kSecond, "second", 0, 2);
  PartBytes dtbo = optionalPart(part::kRecoveryDtbo, "recovery DTBO", 1, 2);
  PartBytes dtb = optionalPart(part::kDtb, "DTB", 2, 2);
  PartBytes signature = optionalPart(part::kSignature, "boot signature", 4, 4);
  PartBytes qcdt = optionalPart(part::kQcdt, "device tree", 0, 0);
  track(part::kSecond, second);
  track(part::kRecoveryDtbo, dtbo);
  track(part::kDtb, dtb);
  track(part::kSignature, signature);
  track(part::kQcdt, qcdt);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / part::kBootconfig, ec)))
    fail((dir / part::kBootconfig).string(), "bootconfig exists only in vendor_boot images");

  // Checked again before the sizes are narrowed to 32 bits, as the parts may have grown since they
  // were opened. A kernel of 4294967000 bytes passes alone, but 512 bytes of MediaTek header take
  // it over the limit. A rebuilt ramdisk has had no size check before this.
  for (const PartBytes* p : {&kernel, &ramdisk, &second, &dtbo, &dtb, &signature, &qcdt})
    if (p->size() > kMaxPartBytes) fail(output, "a part is larger than 4 GiB");
  h.kernelSize = static_cast<uint32_t>(kernel.size());
  h.ramdiskSize = static_cast<uint32_t>(ramdisk.size());
  h.secondSize = static_cast<uint32_t>(second.size());
  h.recoveryDtboSize = static_cast<uint32_t>(dtbo.size());
  h.dtbSize = static_cast<uint32_t>(dtb.size());
  h.signatureSize = static_cast<uint32_t>(signature.size());
  h.qcdtSize = static_cast<uint32_t>(qcdt.size());
  // Needs the sizes set above, because the place of a part follows from the parts before it.
  Layout L = layoutOf(output, h);
  if (h.version == 1 || h.version == 2) {
    const uint64_t placed = dtbo.empty() ? 0 : L.recoveryDtbo;
    if (h.recoveryDtboOffset != placed) {
      // An offset that disagrees with the layout is kept while all parts are unchanged, so that
      // the header can come out as it was read. After any change it is recomputed, and is 0
      // without a DTBO.
      if (allUnchanged) {
        say("recovery_dtbo_offset: " + std::to_string(h.recoveryDtboOffset) +
            " kept as read (the parts are unchanged)");
      } else {
        say("recovery_dtbo_offset: set to " + std::to_string(placed) + ", where the changed parts place it");
        h.recoveryDtboOffset = placed;
      }
    }
  }
  // With "fixed" the id from the description stays; otherwise it is computed from the final parts,
  // MediaTek headers included.
  if (h.version <= 2 && d.idType != "fixed") {
    h.id = imageId(h.version, IdParts{&kernel, &ramdisk, &second, &dtbo, &dtb, &qcdt}, d.idType == "sha256");
    // A SHA-1 digest takes 20 bytes, so the id is zeroed from byte 20 on.
    if (d.idType == "sha1") std::fill(h.id.begin() + 20, h.id.end(), 0);
  }

  // ImageEnd gets a plain pointer, null when there is no tail file; tail is declared first so that
  // it outlives end.
  const auto tail = dir.open(part::kTail);
  ImageEnd end(tail.get(), avbKey);
  // Opened only after the checks above, so a refused part never gets as far as an output file.
  OutputFile out(output);
  BodyWriter body(out, h.pageSize, end.bodyHash());
  // The order is part of the format, since a reader finds each part by adding up the padded sizes
  // before it. qcdt and dtbo never occur together: one needs version 0, the other version 1 or 2.
  body.part(encodeHeader(h));
  body.part(kernel);
  body.part(ramdisk);
  body.part(second);
  body.part(qcdt);
  body.part(dtbo);
  body.part(dtb);
  body.part(signature);
  // Taken after the last part, as it ends the digest. Without a recorded digest the body counts as
  // changed.
  bool unchanged = body.matches(d.bodySha256);
  if (h.version == 4 && !signature.empty() && !unchanged)
    say("boot signature kept as it was: it does not match the changed image");
  end.finish(out, unchanged, output, say);
}

}  // namespace brelvane::bootimg
