#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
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

const char* const kAllParts[] = {part::kDescription, part::kKernel,  part::kKernelMtk,    part::kRamdisk,
                                 part::kRamdiskMtk,  part::kRamdiskMeta, part::kSecond, part::kRecoveryDtbo,
                                 part::kDtb,         part::kSignature,   part::kTail};

std::string readPart(const ByteSource& src, uint64_t offset, uint64_t size) {
  std::string s(size, '\0');
  if (size) src.read(offset, s.data(), size);
  return s;
}

class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) {}
  void file(const char* name, const std::string& bytes) {
    auto out = std::make_unique<OutputFile>((dir_ / name).string());
    out->write(bytes.data(), bytes.size());
    files_.push_back(std::move(out));
  }
  OutputFile& open(const char* name) {
    files_.push_back(std::make_unique<OutputFile>((dir_ / name).string()));
    return *files_.back();
  }
  void commit() {
    for (auto& f : files_) f->commit();
  }

 private:
  fs::path dir_;
  std::vector<std::unique_ptr<OutputFile>> files_;
};

// Splits a part into its MediaTek header (kept in `mtkName`) and payload.
std::string splitMtk(Writer& w, std::string part, const char* what, const char* mtkName, const Say& say) {
  auto* p = reinterpret_cast<const uint8_t*>(part.data());
  if (!hasMtkHeader(p, part.size())) return part;
  std::string header = part.substr(0, kMtkHeaderSize);
  uint32_t declared = mtkPayloadSize(p);
  w.file(mtkName, header);
  part.erase(0, kMtkHeaderSize);
  say(std::string(what) + ": MediaTek header kept in " + mtkName +
      (declared != part.size() ? " (its size field says " + std::to_string(declared) + ")" : ""));
  return part;
}

void unpackRamdisk(Writer& w, const fs::path& dir, const std::string& source, const std::string& packed,
                   Description& d, const Say& say) {
  auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  std::string other;
  Compression c = detect(p, packed.size(), &other);
  if (c == Compression::Unsupported) {
    d.ramdiskCompression = "unsupported (" + other + ")";
    say("ramdisk: " + std::to_string(packed.size()) + " bytes, " + other +
        " format, not unpacked (kept as " + part::kRamdisk + ")");
    return;
  }
  d.ramdiskCompression = compressionName(c);
  std::string cpioBytes = decompress(source + " ramdisk", c, p, packed.size());
  auto entries = cpio::parse(source + " ramdisk", reinterpret_cast<const uint8_t*>(cpioBytes.data()), cpioBytes.size());
  cpioBytes.clear();
  cpioBytes.shrink_to_fit();
  fs::path folder = dir / part::kRamdiskDir;
  fs::create_directory(folder);
  cpio::extract(source + " ramdisk", folder.string(), entries);
  cpio::Meta meta;
  meta.entries = cpio::metaOf(entries);
  meta.state = cpio::sha256Hex(cpio::write(cpio::build(folder.string(), meta).entries));
  w.file(part::kRamdiskMeta, cpio::formatMeta(meta));
  size_t count = 0;
  for (const auto& e : entries)
    if (!e.isTrailer()) ++count;
  say("ramdisk: " + std::to_string(packed.size()) + " bytes, " + compressionName(c) + ", " + std::to_string(count) +
      " entries -> " + part::kRamdiskDir + "/ (metadata in " + part::kRamdiskMeta + ")");
}

std::string sha256Range(const ByteSource& src, uint64_t end) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t pos = 0; pos < end;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos));
    src.read(pos, buf.data(), n);
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    pos += n;
  }
  uint8_t md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hexBytes(md, 32);
}

// Creates the target folder when it is missing (its parent must exist); true when made here.
bool makeFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) fail(dir.string(), std::string("cannot create folder: ") + std::strerror(errno));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail(dir.string(), "exists and is not a folder");
  return false;
}

}  // namespace

void unpack(const std::string& image, const std::string& dirName, const Say& say) {
  FileSource src(image);
  Layout L;
  Header h = readHeader(src, L);
  say(image + ": boot image header version " + std::to_string(h.version) + ", page size " +
      std::to_string(h.pageSize) + ", " + std::to_string(src.size()) + " bytes");

  const fs::path dir(dirName);
  const bool madeFolder = makeFolder(dir);
  for (const char* name : kAllParts) fs::remove(dir / name);
  fs::remove_all(dir / part::kRamdiskDir);

  Writer w(dir);
  try {
    Description d;
    d.header = h;
    std::string kernel = readPart(src, L.kernel, h.kernelSize);
    std::string ramdisk = readPart(src, L.ramdisk, h.ramdiskSize);
    std::string second = readPart(src, L.second, h.secondSize);
    std::string dtbo = readPart(src, L.recoveryDtbo, h.recoveryDtboSize);
    std::string dtb = readPart(src, L.dtb, h.dtbSize);

    if (h.version <= 2) {
      IdParts parts{&kernel, &ramdisk, &second, &dtbo, &dtb};
      auto sha1 = imageId(h.version, parts, false);
      std::fill(sha1.begin() + 20, sha1.end(), 0);
      if (h.id == sha1) d.idType = "sha1";
      else if (h.id == imageId(h.version, parts, true)) d.idType = "sha256";
      else d.idType = "fixed";
      if (d.idType == "fixed") say("id: not a digest of the parts, kept as it is");
    }

    if (h.kernelSize) {
      std::string payload = splitMtk(w, kernel, "kernel", part::kKernelMtk, say);
      d.partSha256["kernel"] = cpio::sha256Hex(payload);
      w.file(part::kKernel, payload);
      say("kernel: " + std::to_string(payload.size()) + " bytes -> " + part::kKernel);
    }
    if (h.ramdiskSize) {
      if (h.ramdiskSize > kMaxRamdiskBytes) fail(image, "ramdisk of " + std::to_string(h.ramdiskSize) + " bytes is too large");
      std::string payload = splitMtk(w, ramdisk, "ramdisk", part::kRamdiskMtk, say);
      d.partSha256["ramdisk"] = cpio::sha256Hex(payload);
      w.file(part::kRamdisk, payload);
      unpackRamdisk(w, dir, image, payload, d, say);
    } else {
      d.ramdiskCompression = "none";
      say("ramdisk: none");
    }
    auto plain = [&](const std::string& bytes, const char* name, const char* what) {
      if (bytes.empty()) return;
      d.partSha256[name] = cpio::sha256Hex(bytes);
      w.file(name, bytes);
      say(std::string(what) + ": " + std::to_string(bytes.size()) + " bytes -> " + name);
    };
    plain(second, part::kSecond, "second");
    plain(dtbo, part::kRecoveryDtbo, "recovery DTBO");
    plain(dtb, part::kDtb, "DTB");
    plain(readPart(src, L.signature, h.signatureSize), part::kSignature, "boot signature");

    if (src.size() > L.end) {
      OutputFile& tail = w.open(part::kTail);
      std::vector<uint8_t> buf(1 << 20);
      for (uint64_t pos = L.end; pos < src.size();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), src.size() - pos));
        src.read(pos, buf.data(), n);
        tail.writeMaybeSparse(buf.data(), n);
        pos += n;
      }
      tail.setSize(src.size() - L.end);
      d.bodySha256 = sha256Range(src, L.end);
      std::optional<AvbFooter> avb;
      if (src.size() - L.end >= kAvbFooterSize) {
        uint8_t last[kAvbFooterSize];
        src.read(src.size() - kAvbFooterSize, last, sizeof last);
        avb = parseAvbFooter(last);
      }
      say(std::to_string(src.size() - L.end) + " bytes after the parts -> " + part::kTail);
      if (avb) say(describeAvb(*avb));
    }
    w.file(part::kDescription, formatDescription(d));
    say(std::string("header fields -> ") + part::kDescription);
    w.commit();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(madeFolder ? dir : dir / part::kRamdiskDir, ec);
    throw;
  }
}

}  // namespace brelvane::bootimg
