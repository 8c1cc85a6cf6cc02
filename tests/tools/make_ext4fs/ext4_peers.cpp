/*
 * Runs e2fsck and dumpe2fs on an image and boils each result down to one string, empty when e2fsck
 * exits with 0 or the field is not found.
 */
#include "ext4_peers.h"

#include "support.h"

using namespace testsupport;

namespace ext4peers {

std::string fsck(const fs::path& img) {
  RunResult r = run({peerPath("e2fsck"), "-fn", img.string()});
  return r.exitCode == 0 ? "" : r.out + r.err;
}

std::string superField(const fs::path& img, const std::string& field) {
  std::string h = run({peerPath("dumpe2fs"), "-h", img.string()}).out;
  size_t p = h.find(field + ":");
  if (p == std::string::npos) return "";
  size_t v = h.find_first_not_of(' ', p + field.size() + 1);
  return h.substr(v, h.find('\n', v) - v);
}

}  // namespace ext4peers
