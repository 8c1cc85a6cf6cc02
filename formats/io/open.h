#pragma once
// Opening what a tool reads and checking what it is about to write. Inputs are only
// regular files, opened without blocking (a FIFO or device never hangs a tool); inside a
// folder they are opened beneath it, never through a link. No output may be an input.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/io/fd.h"

namespace brelvane {

// The file PATH names, for reading. A link given on the command line is followed; a
// folder, FIFO, device or socket is refused (FormatError naming PATH).
Fd openInput(const std::string& path);

// A folder given on the command line, to open things beneath it.
Fd openFolder(const std::string& path);

// REL ("a/b/c") beneath the folder DIR, no link followed on the way or at the end.
// O_CLOEXEC and O_NOFOLLOW are added to FLAGS. Returns -1 with errno set on failure.
int openBeneath(int dir, const std::string& rel, int flags);

// The folder COMPS (one name each) beneath DIR, walked one component at a time without
// following a link. With CREATE, missing folders are made (mode 0755); without it, an
// invalid Fd when one is missing. A component that is a link or not a folder is refused
// (FormatError naming LABEL). openBeneath walks the same way where openat2 cannot serve.
Fd openFolderBeneath(int dir, const std::vector<std::string>& comps, bool create, const std::string& label);

// A regular file REL beneath DIR, for reading; an invalid Fd when nothing is there.
// A link, folder, FIFO or device there is refused (FormatError naming LABEL).
Fd openInputBeneath(int dir, const std::string& rel, const std::string& label);

// A whole text file of at most CAP bytes, read in bounded pieces. WHAT names the kind of
// file in the error ("metadata file"). The Fd form reads an already opened input.
std::string readSmallFile(const std::string& path, const std::string& what, uint64_t cap);
std::string readSmallFile(const Fd& fd, const std::string& label, const std::string& what, uint64_t cap);

// Refuses (FormatError naming the output) an output that is an input or another output:
// the same device and inode, or the same path once written. A link at an output's name
// is not followed: it is replaced, so it does not make the output its target.
void checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Whether PATH (existing or to be created) lies inside FOLDER, however either is spelled.
bool isInside(const std::string& path, const std::string& folder);

}  // namespace brelvane
