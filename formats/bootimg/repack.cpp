#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "formats/bootimg/avb.h"
#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/compress.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/header.h"
#include "formats/bootimg/image_id.h"
#include "formats/bootimg/mtk.h"
#include "formats/cpio/cpio.h"
#include "formats/cpio/tree.h"
#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane::bootimg {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxPartBytes = 0xffffffffULL;  // the header's 32-bit size fields

std::optional<std::string> readOptional(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  FileSource src(path.string());
  if (src.size() > kMaxPartBytes) fail(path.string(), "too large for a boot image part (4 GiB)");
  std::string s(src.size(), '\0');
  if (!s.empty()) src.read(0, s.data(), s.size());
  return s;
}

// Puts the kept MediaTek header back in front of `payload`. Its size field follows the
// payload, except that a part unchanged since the unpack keeps the header exactly as read.
std::string withMtk(const fs::path& dir, const char* mtkName, std::string payload, bool unchanged, const char* what,
                    const Say& say) {
  auto header = readOptional(dir / mtkName);
  if (!header) return payload;
  if (header->size() != kMtkHeaderSize)
    fail((dir / mtkName).string(), "must be " + std::to_string(kMtkHeaderSize) + " bytes");
  auto* raw = reinterpret_cast<const uint8_t*>(header->data());
  if (!hasMtkHeader(raw, header->size()))
    fail((dir / mtkName).string(), "not a MediaTek header (magic 0x58881688)");
  uint32_t declared = mtkPayloadSize(raw);
  if (declared != payload.size() && unchanged) {
    say(std::string(what) + ": MediaTek header from " + mtkName + " kept as read (its size field says " +
        std::to_string(declared) + ", the part is unchanged)");
    return *header + payload;
  }
  say(std::string(what) + ": MediaTek header from " + mtkName);
  return mtkWithSize(*header, static_cast<uint32_t>(payload.size())) + payload;
}

std::string ramdiskBytes(const fs::path& dir, const Description& d, const Say& say) {
  const fs::path folder = dir / part::kRamdiskDir;
  auto packed = readOptional(dir / part::kRamdisk);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    if (!packed) {
      say("ramdisk: none");
      return std::string();
    }
    say("ramdisk: " + std::to_string(packed->size()) + " bytes from " + part::kRamdisk);
    return *packed;
  }
  cpio::Meta meta;
  if (auto text = readOptional(dir / part::kRamdiskMeta))
    meta = cpio::parseMeta((dir / part::kRamdiskMeta).string(), *text);
  cpio::BuildResult built = cpio::build(folder.string(), meta);
  std::string archive = cpio::write(built.entries);
  Compression wanted;
  bool known = compressionFromName(d.ramdiskCompression, wanted);
  if (packed && !meta.state.empty() && cpio::sha256Hex(archive) == meta.state &&
      (!known || detect(reinterpret_cast<const uint8_t*>(packed->data()), packed->size()) == wanted)) {
    say("ramdisk: " + std::string(part::kRamdiskDir) + "/ unchanged, " + part::kRamdisk + " used as is (" +
        std::to_string(packed->size()) + " bytes)");
    return *packed;
  }
  if (!known)
    fail((dir / part::kDescription).string(), "ramdisk_compression \"" + d.ramdiskCompression +
                                                  "\" cannot be written; use gzip, lz4-legacy, lz4, xz, lzma or none");
  std::string out = compress("ramdisk", wanted, archive);
  size_t count = 0;
  for (const auto& e : built.entries)
    if (!e.isTrailer()) ++count;
  say("ramdisk: rebuilt from " + std::string(part::kRamdiskDir) + "/ (" + std::to_string(count) + " entries, " +
      std::to_string(built.added) + " added, " + std::to_string(built.removed) + " removed), " +
      compressionName(wanted) + ", " + std::to_string(out.size()) + " bytes");
  return out;
}

class BodyWriter {
 public:
  BodyWriter(OutputFile& out, uint32_t page) : out_(out), page_(page), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void part(const std::string& bytes) {
    put(bytes.data(), bytes.size());
    std::string pad(static_cast<size_t>(alignUp(out_.position(), page_) - out_.position()), '\0');
    put(pad.data(), pad.size());
  }
  std::string digest() {
    uint8_t md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return hexBytes(md, 32);
  }

 private:
  void put(const char* p, size_t n) {
    out_.write(p, n);
    EVP_DigestUpdate(ctx_.get(), p, n);
  }
  OutputFile& out_;
  uint32_t page_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

void appendTail(OutputFile& out, const fs::path& tailPath, bool bodyUnchanged, const Say& say) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(tailPath, ec))) return;
  FileSource tail(tailPath.string());
  std::optional<AvbFooter> avb;
  if (tail.size() >= kAvbFooterSize) {
    uint8_t last[kAvbFooterSize];
    tail.read(tail.size() - kAvbFooterSize, last, sizeof last);
    avb = parseAvbFooter(last);
  }
  if (avb && !bodyUnchanged) {
    say("AVB footer dropped: the parts changed, the new image is unsigned");
    return;
  }
  std::vector<uint8_t> buf(1 << 20);
  uint64_t start = out.position();
  for (uint64_t pos = 0; pos < tail.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), tail.size() - pos));
    tail.read(pos, buf.data(), n);
    out.writeMaybeSparse(buf.data(), n);
    pos += n;
  }
  out.setSize(start + tail.size());
  if (avb) say("parts unchanged: AVB footer and signature kept, still valid");
  else say(std::to_string(tail.size()) + " bytes from " + part::kTail + " appended");
}

}  // namespace

void repack(const std::string& dirName, const std::string& output, const Say& say) {
  const fs::path dir(dirName);
  const fs::path descPath = dir / part::kDescription;
  auto text = readOptional(descPath);
  if (!text) fail(descPath.string(), "missing: unpack a boot image here first");
  Description d = parseDescription(descPath.string(), *text);
  Header h = d.header;
  say(std::string(part::kDescription) + ": header version " + std::to_string(h.version) + ", page size " +
      std::to_string(h.pageSize));

  // Whether a part (empty: absent) is the one unpacked.
  auto partUnchanged = [&](const char* name, const std::string& bytes) {
    auto it = d.partSha256.find(name);
    return bytes.empty() ? it == d.partSha256.end() : it != d.partSha256.end() && it->second == cpio::sha256Hex(bytes);
  };
  bool allUnchanged = true;
  auto track = [&](const char* name, const std::string& bytes) {
    bool same = partUnchanged(name, bytes);
    allUnchanged = allUnchanged && same;
    return same;
  };

  std::string kernel = readOptional(dir / part::kKernel).value_or(std::string());
  kernel = withMtk(dir, part::kKernelMtk, kernel, track("kernel", kernel), "kernel", say);
  say("kernel: " + std::to_string(kernel.size()) + " bytes");
  std::string ramdisk = ramdiskBytes(dir, d, say);
  ramdisk = withMtk(dir, part::kRamdiskMtk, ramdisk, track("ramdisk", ramdisk), "ramdisk", say);

  auto optionalPart = [&](const char* name, const char* what, uint32_t minVersion, uint32_t maxVersion) {
    auto bytes = readOptional(dir / name);
    if (!bytes) return std::string();
    if (h.version < minVersion || h.version > maxVersion)
      fail((dir / name).string(), std::string(what) + " does not exist in header version " + std::to_string(h.version));
    say(std::string(what) + ": " + std::to_string(bytes->size()) + " bytes");
    return *bytes;
  };
  std::string second = optionalPart(part::kSecond, "second", 0, 2);
  std::string dtbo = optionalPart(part::kRecoveryDtbo, "recovery DTBO", 1, 2);
  std::string dtb = optionalPart(part::kDtb, "DTB", 2, 2);
  std::string signature = optionalPart(part::kSignature, "boot signature", 4, 4);
  track(part::kSecond, second);
  track(part::kRecoveryDtbo, dtbo);
  track(part::kDtb, dtb);
  track(part::kSignature, signature);

  for (const std::string* p : {&kernel, &ramdisk})
    if (p->size() > kMaxPartBytes) fail(output, "a part is larger than 4 GiB");
  h.kernelSize = static_cast<uint32_t>(kernel.size());
  h.ramdiskSize = static_cast<uint32_t>(ramdisk.size());
  h.secondSize = static_cast<uint32_t>(second.size());
  h.recoveryDtboSize = static_cast<uint32_t>(dtbo.size());
  h.dtbSize = static_cast<uint32_t>(dtb.size());
  h.signatureSize = static_cast<uint32_t>(signature.size());
  Layout L = layoutOf(output, h);
  if (h.version == 1 || h.version == 2) {
    const uint64_t placed = dtbo.empty() ? 0 : L.recoveryDtbo;
    if (h.recoveryDtboOffset != placed) {
      if (allUnchanged) {
        say("recovery_dtbo_offset: " + std::to_string(h.recoveryDtboOffset) + " kept as read (the parts are unchanged)");
      } else {
        say("recovery_dtbo_offset: set to " + std::to_string(placed) + ", where the changed parts place it");
        h.recoveryDtboOffset = placed;
      }
    }
  }
  if (h.version <= 2 && d.idType != "fixed") {
    h.id = imageId(h.version, IdParts{&kernel, &ramdisk, &second, &dtbo, &dtb}, d.idType == "sha256");
    if (d.idType == "sha1") std::fill(h.id.begin() + 20, h.id.end(), 0);
  }

  OutputFile out(output);
  BodyWriter body(out, h.pageSize);
  body.part(encodeHeader(h));
  body.part(kernel);
  body.part(ramdisk);
  body.part(second);
  body.part(dtbo);
  body.part(dtb);
  body.part(signature);
  bool unchanged = !d.bodySha256.empty() && body.digest() == d.bodySha256;
  if (h.version == 4 && !signature.empty() && !unchanged)
    say("boot signature kept as it was: it does not match the changed image");
  appendTail(out, dir / part::kTail, unchanged, say);
  uint64_t size = out.position();
  out.commit();
  say("wrote " + output + " (" + std::to_string(size) + " bytes)");
}

}  // namespace brelvane::bootimg
