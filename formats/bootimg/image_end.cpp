/*
 * Finishes a repacked image either by copying the old tail byte for byte or by writing a new AVB
 * footer and vbmeta around the new image's hash. The constructor looks for a footer in the tail's
 * last bytes, locates and parses the vbmeta it points to, and starts a digest with the
 * descriptor's salt. The caller then feeds the body through bodyHash as it writes it, and finish
 * picks one of the two ways. A footer that cannot be rewritten is not an error at first: the
 * reason is kept and raised only when a rewrite is needed, or at once if a key was given.
 */
#include "formats/bootimg/image_end.h"

#include <cstring>
#include <optional>
#include <vector>

#include "formats/avb/descriptors.h"
#include "formats/avb/footer.h"
#include "formats/avb/image.h"
#include "formats/avb/key.h"
#include "formats/avb/vbmeta.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

constexpr uint64_t kAvbBlock = 4096;  // the vbmeta starts on such a boundary after the image

// The target need not be a power of two but must not be zero; 10000 rounded to 4096 gives 12288.
uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Offsets in TAIL where "AVB0" starts, in order.
std::vector<uint64_t> magicPlaces(const ByteSource& tail, uint64_t end) {
  std::vector<uint64_t> at;
  std::vector<char> buf(1 << 20);
  // Blocks overlap by 3 bytes, so a magic split between two is still found. The second 1 MiB block
  // starts at 1048573, and a magic at 1048574 is seen whole there.
  for (uint64_t pos = 0; pos + 4 <= end; pos += buf.size() - 3) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos));
    tail.read(pos, buf.data(), n);
    for (const char* p = buf.data();
         (p = static_cast<const char*>(memmem(p, n - (p - buf.data()), "AVB0", 4))); ++p)
      if (at.empty() || at.back() != pos + (p - buf.data())) at.push_back(pos + (p - buf.data()));
    if (n < buf.size()) break;
  }
  return at;
}

}  // namespace

// The footer found in the tail, and what writing it again needs.
struct ImageEnd::Footer {
  avb::Footer footer;
  std::string problem;  // why it cannot be written again (empty: it can)
  // As parsed from the tail; a rewrite changes one descriptor in a copy and carries the others
  // along.
  avb::Vbmeta vbmeta;
  size_t hashIndex = 0;  // the descriptor of the image's hash
  avb::HashDescriptor hash;
  uint64_t extra = 0;          // tail bytes the hash covers after the parts (a vendor's marker)
  uint64_t partitionSize = 0;  // the stock image's length, kept
  std::optional<avb::SigningKey> key;
  // Stays null when a problem came up before the hash descriptor was found.
  std::unique_ptr<Digest> digest;
};

ImageEnd::ImageEnd(const FileSource* tail, const std::string& avbKey) : tail_(tail), keyPath_(avbKey) {
  std::optional<avb::Footer> found;
  if (tail && tail->size() >= avb::kFooterSize) {
    uint8_t last[avb::kFooterSize];
    tail->read(tail->size() - avb::kFooterSize, last, sizeof last);
    found = avb::parseFooter(last);
  }
  if (!found) {
    // A key without a footer is refused, so that the caller does not get an unsigned image in
    // spite of asking for a signature.
    if (!avbKey.empty()) fail(avbKey, "given with --avb-key, but the image has no AVB footer to sign");
    return;
  }
  footer_ = std::make_unique<Footer>();
  Footer& f = *footer_;
  f.footer = *found;
  // Loaded outside the try block, so a bad key file stops the repack instead of being noted as a
  // footer problem.
  if (!avbKey.empty()) f.key.emplace(avb::SigningKey::load(avbKey));

  // The tail starts where the stock image's parts ended, which the footer's offsets count
  // from; the vbmeta at its offset tells where that was.
  const avb::Footer& ft = f.footer;
  try {
    if (ft.major != 1) fail(tail->name(), "AVB footer version " + std::to_string(ft.major) + " is unknown");
    // These limits bound the buffer allocated below and keep the subtractions for `last` and
    // `f.extra` from wrapping.
    if (ft.vbmetaSize > avb::kMaxVbmetaSize || ft.vbmetaSize > tail->size() - avb::kFooterSize ||
        ft.originalSize > ft.vbmetaOffset)
      fail(tail->name(), "AVB footer's sizes do not fit the image");
    const uint64_t last = tail->size() - avb::kFooterSize - ft.vbmetaSize;
    // The scan ends 4 bytes past `last`, so a magic that starts exactly there still counts.
    for (uint64_t at : magicPlaces(*tail, last + 4)) {
      if (at > last || at > ft.vbmetaOffset) break;
      // The footer counts from the image's start, but `at` from the tail's, so their difference is
      // where the parts ended. With vbmetaOffset 20480 and `at` 8192 that is 12288; an
      // originalSize of 12304 then leaves 16 extra bytes, and a tail of 53248 bytes gives a
      // partition of 65536.
      const uint64_t oldEnd = ft.vbmetaOffset - at;
      // The parts cannot end beyond the hashed bytes. A later magic gives a smaller oldEnd, so the
      // search goes on.
      if (oldEnd > ft.originalSize) continue;
      std::string bytes(static_cast<size_t>(ft.vbmetaSize), '\0');
      tail->read(at, bytes.data(), bytes.size());
      try {
        f.vbmeta = avb::parseVbmeta(tail->name(), bytes);
      } catch (const FormatError&) {
        // The four magic bytes can also occur by chance in other data, so a failed parse only
        // rules out this place.
        continue;
      }
      f.extra = ft.originalSize - oldEnd;
      f.partitionSize = oldEnd + tail->size();
      break;
    }
    // Zero means that no place matched, since a match adds at least the tail's own size.
    if (!f.partitionSize) fail(tail->name(), "its AVB footer's vbmeta is not where the footer says");
    bool haveHash = false;
    for (size_t i = 0; i < f.vbmeta.descriptors.size() && !haveHash; ++i) {
      auto d = avb::decodeDescriptor(tail->name(), f.vbmeta.descriptors[i]);
      // A vbmeta can describe several images; the right descriptor is the one whose size equals
      // the footer's originalSize.
      if (auto* h = std::get_if<avb::HashDescriptor>(&d);
          h && h->imageSize == ft.originalSize && !h->digest.empty()) {
        f.hashIndex = i;
        f.hash = *h;
        haveHash = true;
      }
    }
    if (!haveHash)
      fail(tail->name(), "its AVB footer's vbmeta has no hash descriptor for the image's " +
                             std::to_string(ft.originalSize) + " bytes");
    f.digest = std::make_unique<Digest>(avb::hashKind(tail->name(), f.hash.hashAlgorithm));
    // The salt goes in ahead of the body, so this must happen before bodyHash is handed out.
    f.digest->update(f.hash.salt.data(), f.hash.salt.size());
  } catch (const FormatError& e) {
    f.problem = e.what();
    // With a key the footer must be rewritten in any case, so the failure surfaces now. Without
    // one, an unchanged body still needs only the tail copied.
    if (f.key) throw;
  }
}

ImageEnd::~ImageEnd() = default;

// Also null when the footer had a problem before the digest was made, so callers must test the
// result.
Digest* ImageEnd::bodyHash() { return footer_ ? footer_->digest.get() : nullptr; }

void ImageEnd::finish(OutputFile& out, bool bodyUnchanged, const std::string& output, const Say& say) {
  // A key forces a rewrite even for an unchanged body. Without a footer, a changed body still gets
  // the old tail.
  if (footer_ && (!bodyUnchanged || footer_->key))
    writeFooter(out, output, say);
  else if (tail_)
    appendTail(out, say);
  uint64_t size = out.position();
  out.commit();
  say("wrote " + output + " (" + std::to_string(size) + " bytes)");
}

void ImageEnd::appendTail(OutputFile& out, const Say& say) {
  const FileSource& tail = *tail_;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t start = out.position();
  for (uint64_t pos = 0; pos < tail.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), tail.size() - pos));
    tail.read(pos, buf.data(), n);
    out.writeMaybeSparse(buf.data(), n);
    pos += n;
  }
  tail.requireUnchanged();
  // Sets the length to the body plus the whole tail, so that it does not depend on how
  // writeMaybeSparse treated the last block.
  out.setSize(start + tail.size());
  if (footer_)
    say("parts unchanged: AVB footer and signature kept, still valid");
  else
    say(std::to_string(tail.size()) + " bytes from " + part::kTail + " appended");
}

// Needs the whole body already written to `out` and fed to the digest, which is finished here and
// so serves one call.
void ImageEnd::writeFooter(OutputFile& out, const std::string& output, const Say& say) {
  Footer& f = *footer_;
  if (!f.problem.empty()) fail(output, "cannot write the AVB footer again: " + f.problem);
  const FileSource& tail = *tail_;
  // The bytes the stock footer hashed after the parts go along.
  std::vector<uint8_t> buf(1 << 20);
  // These bytes go to both the digest and the output, because the new imageSize counts them as
  // well.
  for (uint64_t pos = 0; pos < f.extra;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), f.extra - pos));
    tail.read(pos, buf.data(), n);
    f.digest->update(buf.data(), n);
    out.write(buf.data(), n);
    pos += n;
  }
  const uint64_t imageSize = out.position();
  const auto digest = f.digest->finish();
  f.hash.imageSize = imageSize;
  f.hash.digest.assign(digest.begin(), digest.end());
  avb::Vbmeta v = f.vbmeta;
  v.descriptors[f.hashIndex] = avb::encodeHashDescriptor(v.descriptors[f.hashIndex], f.hash);
  const std::string blob = f.key ? avb::encodeSigned(v, *f.key) : avb::encodeUnsigned(v);
  // The new vbmeta is parsed and its signature state checked before any of it is written to the
  // output.
  const avb::Vbmeta written = avb::parseVbmeta(output, blob);
  const auto check = avb::checkSignature(written);
  if (check.state != (f.key ? avb::SignatureCheck::Valid : avb::SignatureCheck::Unsigned))
    fail(output, "the new AVB footer's signature does not verify: " + check.why);

  const uint64_t vbmetaOffset = roundUp(imageSize, kAvbBlock);
  // The vbmeta may end exactly where the footer begins, but not later. The partition size is never
  // enlarged.
  if (vbmetaOffset + blob.size() > f.partitionSize - avb::kFooterSize)
    fail(output, "the new image of " + std::to_string(imageSize) + " bytes and its vbmeta of " +
                     std::to_string(blob.size()) + " bytes no longer fit the partition size " +
                     std::to_string(f.partitionSize) + " its AVB footer records");
  out.skip(vbmetaOffset - imageSize);
  out.write(blob.data(), blob.size());
  avb::Footer footer = f.footer;
  footer.originalSize = imageSize;
  footer.vbmetaOffset = vbmetaOffset;
  footer.vbmetaSize = blob.size();
  const std::string raw = avb::encodeFooter(footer);
  // The footer takes the partition's last bytes, which is where the constructor looks for it in a
  // tail.
  out.skip(f.partitionSize - avb::kFooterSize - out.position());
  out.write(raw.data(), raw.size());
  tail.requireUnchanged();

  const std::string what = "AVB footer written again for partition \"" + avb::printable(f.hash.partition) +
                           "\" (" + std::to_string(f.partitionSize) + " bytes, image " +
                           std::to_string(imageSize) + " bytes, " + f.hash.hashAlgorithm + " " +
                           hexBytes(digest.data(), digest.size()) + ")";
  if (f.key) {
    say(what + ", signed with " + keyPath_ + " (" + written.algorithm.name + ")");
  } else {
    say(what + ", unsigned (no --avb-key)");
    say("a locked device refuses this image; an unlocked one boots it, AVB only reporting the mismatch. "
        "Sign it with --avb-key KEY.pem, or update vbmeta.img with vbmeta.exe --rehash " +
        avb::printable(f.hash.partition) + "=IMAGE");
  }
}

}  // namespace brelvane::bootimg
