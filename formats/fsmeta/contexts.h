#pragma once
// SELinux file_contexts (text form): "REGEX [TYPE] CONTEXT" lines, looked up the way
// Android's labeling library does: specs without regex characters are tried before
// regex specs, and within each kind the last matching line of the file wins.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvane::fsmeta {

// File type an entry must have for a spec to apply; Any when the line gives no type.
enum class FileKind : uint8_t { Any, Regular, Directory, Symlink, CharDevice, BlockDevice, Fifo, Socket };

class FileContexts {
 public:
  // Throws FormatError naming the file (and line) for an unreadable, compiled (.bin) or
  // malformed file, or a pattern PCRE2 refuses.
  static FileContexts load(const std::string& file);
  static FileContexts parse(const std::string& file, const std::string& text);

  FileContexts(FileContexts&&) noexcept;
  FileContexts& operator=(FileContexts&&) noexcept;
  ~FileContexts();

  // The context for an absolute path ("/system/bin/sh") of the given kind (never Any).
  // nullopt when no line matches; an empty string when the matching line says "<<none>>".
  std::optional<std::string> lookup(const std::string& path, FileKind kind) const;
  size_t size() const;

 private:
  struct Spec;
  FileContexts();
  std::vector<std::unique_ptr<Spec>> specs_;  // in lookup order
};

}  // namespace brelvane::fsmeta
