#pragma once
// Writing a tree of entries beneath a folder, for every extractor. Nothing is created or
// written through a link: each entry is made relative to an open parent folder, with
// O_NOFOLLOW where the call takes it. A leftover of an earlier run at a name (anything but
// a folder) is replaced, every name is held to one policy, and the files written together
// stay within a byte budget.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "formats/io/fd.h"

namespace brelvane {

// Why NAME cannot name one entry of a folder, or nullptr: it is empty, "." or "..", or
// holds a '/' or a NUL byte.
const char* badEntryName(const std::string& name);

// Creates the folder PATH when it is missing (its parent must exist); true when made here.
// FormatError naming PATH when it cannot be made or is not a folder.
bool makeFolder(const std::string& path);

class TreeWriter {
 public:
  // Writes beneath the open folder ROOT, which must outlive this; the files written hold
  // at most BUDGET bytes together.
  explicit TreeWriter(int root, uint64_t budget = UINT64_MAX) : root_(root), budget_(budget) {}

  // Each of these makes NAME in DIR, an open folder beneath the root, and throws
  // FormatError naming LABEL ("LABEL: what is wrong") when it cannot.
  //
  // The folder NAME, made with MODE when missing, open.
  Fd folder(int dir, const std::string& name, mode_t mode, const std::string& label) const;
  // A new regular file open for writing, made with MODE.
  Fd file(int dir, const std::string& name, mode_t mode, const std::string& label) const;
  void symlink(int dir, const std::string& name, const std::string& target, const std::string& label) const;
  // NAME as a further name of FIRST ("a/b", beneath the root), which must be of TYPE
  // (S_IFREG, S_IFLNK, ...). False, with errno set, when FIRST is no longer such an entry or
  // the file system keeps no hard link here (EPERM, EMLINK, EXDEV): the caller writes a
  // copy or reports it.
  bool hardLink(const std::string& first, mode_t type, int dir, const std::string& name,
                const std::string& label) const;
  // A device node, FIFO or socket of MODE (type and permissions). False, with errno set,
  // when the system refuses to make it (without root); nothing else is left at NAME then.
  bool special(int dir, const std::string& name, mode_t mode, dev_t dev) const;

  // Takes BYTES of file data from the budget; FormatError naming LABEL when they do not fit.
  void charge(uint64_t bytes, const std::string& label);
  // The folder REL ("a/b", "" for the root) beneath the root, reached without following a
  // link; an invalid Fd, with errno set, when it cannot be opened.
  Fd openFolder(const std::string& rel) const;
  int root() const { return root_; }

 private:
  // Removes what is at NAME unless it is a folder; false, with errno set, when it cannot.
  bool clear(int dir, const std::string& name) const;

  int root_;
  uint64_t budget_;
};

}  // namespace brelvane
