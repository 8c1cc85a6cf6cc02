#pragma once
// An output folder that one run writes at a time. A tool that fills a folder (an
// extraction, an unpack) holds an advisory lock on the folder itself while it writes, as a
// single output file is locked: a second run into the same folder is refused instead of
// removing or mixing the first one's files.
#include <string>
#include <vector>

#include "formats/io/fd.h"

namespace brelvane {

// Locks the open folder DIR for this run's writing; the lock lasts while DIR stays open.
// Throws FormatError naming LABEL when another run holds it.
void lockOutputFolder(const Fd& dir, const std::string& label);

// Refuses (FormatError naming the input) a FOLDER that an output is written into when it
// holds one of INPUTS at any depth: the run would replace or bury its own input.
void checkOutputFolder(const std::vector<std::string>& inputs, const std::string& folder);

}  // namespace brelvane
