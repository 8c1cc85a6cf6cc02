/*
 * Walks a folder recursively and flattens it into a map sorted by relative path, so two trees
 * compare with a single equality check.
 */
#include "tree_contents.h"

#include "support.h"

namespace fs = std::filesystem;

std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "lost+found" || rel == ".brelvane-fsmeta") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Must come before is_directory, which follows links and would record a link to a folder as
    // "d".
    if (it->is_symlink())
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "d";
    else
      out[rel] = "f:" + testsupport::readFile(it->path());
  }
  return out;
}
