#include "formats/avb/edit.h"

#include <optional>

#include "formats/avb/descriptors.h"
#include "formats/avb/image.h"
#include "formats/avb/key.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"

namespace brelvane::avb {

namespace {

std::string hex(const std::string& s) {
  return hexBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Points the hash descriptor of partition NAME at the image IMAGE as it is now.
void rehash(Vbmeta& v, const std::string& input, const std::string& name, const std::string& image,
            const Say& say) {
  for (std::string& bytes : v.descriptors) {
    Descriptor d = decodeDescriptor(input, bytes);
    if (auto* tree = std::get_if<HashtreeDescriptor>(&d); tree && tree->partition == name)
      fail(input, name + " has a hashtree descriptor; --rehash recomputes hash descriptors only");
    auto* hash = std::get_if<HashDescriptor>(&d);
    if (!hash || hash->partition != name) continue;
    if (hash->digest.empty())
      fail(input, name + " keeps its digest in persistent storage, not in the descriptor: nothing to rehash");
    FileSource src(image);
    const auto footer = readFooter(src);
    const uint64_t size = footer ? footer->originalSize : src.size();
    const std::string digest = hashImage(src, size, hash->hashAlgorithm, hash->salt);
    src.requireUnchanged();
    if (digest == hash->digest && size == hash->imageSize) {
      say(name + ": hash unchanged (" + std::to_string(size) + " bytes of " + image + ")");
      return;
    }
    hash->imageSize = size;
    hash->digest = digest;
    bytes = encodeHashDescriptor(bytes, *hash);
    say(name + ": " + hash->hashAlgorithm + " " + hex(digest) + " over " + std::to_string(size) +
        " bytes of " + image);
    return;
  }
  fail(input, "no hash descriptor for partition \"" + printable(name) + "\"");
}

}  // namespace

std::string describeFile(const std::string& path) {
  FileSource src(path);
  const Located at = readVbmeta(src);
  std::string s;
  if (at.footer) {
    const Footer& f = *at.footer;
    s = "Footer version:           " + std::to_string(f.major) + "." + std::to_string(f.minor) +
        "\nImage size:               " + std::to_string(src.size()) + " bytes" +
        "\nOriginal image size:      " + std::to_string(f.originalSize) + " bytes" +
        "\nVBMeta offset:            " + std::to_string(f.vbmetaOffset) +
        "\nVBMeta size:              " + std::to_string(f.vbmetaSize) + " bytes\n--\n";
  } else {
    s = "VBMeta image:             " + std::to_string(src.size()) + " bytes (" + std::to_string(at.size) +
        " used)\n";
  }
  s += describeVbmeta(at.vbmeta);
  if (at.footer) {
    // Whether the image's own hash descriptor still matches its data.
    for (const std::string& bytes : at.vbmeta.descriptors) {
      Descriptor d = decodeDescriptor(path, bytes);
      auto* hash = std::get_if<HashDescriptor>(&d);
      if (!hash || hash->imageSize != at.footer->originalSize || hash->digest.empty()) continue;
      const bool same = hashImage(src, hash->imageSize, hash->hashAlgorithm, hash->salt) == hash->digest;
      s += "\nDigest of " + printable(hash->partition) + " matches the image: " + (same ? "yes" : "no");
    }
  }
  return s;
}

void editVbmeta(const std::string& input, const std::string& output, const Changes& changes, const Say& say) {
  std::vector<std::string> inputs = {input};
  for (const auto& r : changes.rehash) inputs.push_back(r.second);
  if (!changes.keyPath.empty()) inputs.push_back(changes.keyPath);
  checkOutputs(inputs, {output});
  FileSource src(input);
  const Located at = readVbmeta(src);
  std::optional<SigningKey> key;
  if (!changes.keyPath.empty()) key.emplace(SigningKey::load(changes.keyPath));

  Vbmeta v = at.vbmeta;
  const uint32_t oldFlags = v.header.flags;
  uint32_t flags = oldFlags;
  if (changes.disableVerity) flags |= kFlagHashtreeDisabled;
  if (changes.disableVerification) flags |= kFlagVerificationDisabled;
  v.header.flags = flags;
  if (flags != oldFlags) say("flags: " + std::to_string(oldFlags) + " -> " + std::to_string(flags));
  for (const auto& [name, image] : changes.rehash) rehash(v, input, name, image, say);

  const bool wasSigned = at.vbmeta.algorithm.keyBits != 0;
  const std::string blob = key ? encodeSigned(v, *key) : encodeKeepingAuth(v);
  const Vbmeta written = parseVbmeta(output, blob);
  const SignatureCheck check = checkSignature(written);
  if (key && check.state != SignatureCheck::Valid)
    fail(output, "the new signature does not verify: " + check.why);

  const uint64_t room = at.footer ? src.size() - kFooterSize - at.offset : src.size();
  if (blob.size() > room)
    fail(output, "the new vbmeta of " + std::to_string(blob.size()) + " bytes does not fit the " +
                     std::to_string(room) + " bytes " + input + " has for it");
  OutputFile out(output);
  if (at.offset) out.copyFrom(src, 0, at.offset);
  out.write(blob.data(), blob.size());
  if (at.footer) {
    Footer f = *at.footer;
    f.vbmetaSize = blob.size();
    const std::string footer = encodeFooter(f);
    out.pwrite(src.size() - kFooterSize, footer.data(), footer.size());
  }
  out.setSize(src.size());
  src.requireUnchanged();

  if (key)
    say("signed with " + changes.keyPath + " (" + written.algorithm.name + ")");
  else if (check.state == SignatureCheck::Valid)
    say("signature kept, still valid");
  else if (wasSigned)
    say("the signature no longer verifies (no --key given): a locked bootloader refuses this image, an "
        "unlocked "
        "one boots it");
  else
    say("unsigned, as the input was");
  out.commit();
  say("wrote " + output + " (" + std::to_string(src.size()) + " bytes)");
}

}  // namespace brelvane::avb
