#pragma once
// Writes a payload's partitions as images OUTDIR/NAME.img: every operation's blob and
// source checked, each image's SHA-256 checked against the manifest before it takes its
// name. Operations of one partition are decoded on several threads and written in place.
#include <functional>
#include <string>
#include <vector>

#include "formats/payload/payload.h"

namespace brelvane::payload {

struct ExtractOptions {
  std::vector<std::string> partitions;          // empty: all of them
  std::string sourceDir;                        // the old build's NAME.img files, for incremental partitions
  unsigned threads = 0;                         // 0: one per core
  std::function<void(const std::string&)> say;  // one line per finished image
  std::function<void(int)> progress;            // percent of the bytes written, at each change
};

// The partitions NAMES (all when empty) in payload order; FormatError for a name the
// payload does not hold.
std::vector<const Partition*> selectPartitions(const Payload& payload, const std::vector<std::string>& names);

void extractPayload(const Payload& payload, const std::string& outDir, const ExtractOptions& options);

}  // namespace brelvane::payload
