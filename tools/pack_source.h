#pragma once
// What both packers do before they plan an image: the inputs checked against the output,
// the labelling files loaded, and the folder scanned with its metadata file.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "formats/fsmeta/contexts.h"
#include "formats/fsmeta/fsconfig.h"
#include "formats/fsmeta/source_tree.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "tools/cli.h"

namespace brelvane {

struct PackSourceArgs {
  std::string folder, output;
  std::optional<std::string> mount, contextsFile, fsConfigFile;
  std::optional<int64_t> timestamp;
};

struct PackSource {
  fsmeta::SourceTree tree;
  std::optional<size_t> contextRules, fsConfigEntries;  // set when the file was given
};

inline std::string mib(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
  return buf;
}

// Throws (naming the file) when an input is the output, the output lies inside the folder,
// or a labelling file or the folder cannot be read.
inline PackSource scanPackSource(const PackSourceArgs& a) {
  std::vector<std::string> inputs{a.folder};
  for (const auto& file : {a.contextsFile, a.fsConfigFile})
    if (file) inputs.push_back(*file);
  checkOutputs(inputs, {a.output});
  if (isInside(a.output, a.folder))
    fail(a.output, "lies inside the folder being packed; write the image elsewhere");
  std::optional<fsmeta::FileContexts> contexts;
  std::optional<fsmeta::FsConfigFile> fsConfig;
  if (a.contextsFile) contexts = fsmeta::FileContexts::load(*a.contextsFile);
  if (a.fsConfigFile) fsConfig = fsmeta::FsConfigFile::load(*a.fsConfigFile);

  fsmeta::TreeOptions topt;
  topt.mountPoint = a.mount;
  topt.timestamp = a.timestamp;
  topt.contexts = contexts ? &*contexts : nullptr;
  topt.fsConfig = fsConfig ? &*fsConfig : nullptr;
  raiseOpenFileLimit();
  PackSource out{fsmeta::scanTree(a.folder, topt)};
  if (contexts) out.contextRules = contexts->size();
  if (fsConfig) out.fsConfigEntries = fsConfig->size();
  return out;
}

// The lines that say where the entries' metadata came from.
inline void describePackSource(const PackSource& source, const PackSourceArgs& a) {
  const fsmeta::SourceTree& tree = source.tree;
  const auto& st = tree.stats;
  std::cout << "Mount point: /" << tree.mountPoint;
  if (source.contextRules)
    std::cout << "; labels from " << *a.contextsFile << " (" << *source.contextRules << " rules)";
  if (source.fsConfigEntries)
    std::cout << "; owners from " << *a.fsConfigFile << " (" << *source.fsConfigEntries << " entries)";
  std::cout << std::endl;
  std::cout << "Source: " << st.files << " files, " << st.dirs << " folders, " << st.symlinks << " symlinks, "
            << st.special << " special files, " << st.hardLinks << " extra hard links; " << st.dataBytes
            << " bytes of file data (" << mib(st.dataBytes) << ")" << std::endl;
  std::cout << "Metadata: " << st.fromMetadata << " entries from "
            << (tree.image.present || tree.erofs.present ? "the folder's metadata file" : "no metadata file")
            << ", " << st.withDefaults << " with Android defaults, " << st.labelled
            << " with an SELinux label" << std::endl;
}

}  // namespace brelvane
