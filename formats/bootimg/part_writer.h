#pragma once
// Writing the parts of one unpack beside the earlier ones, then swapping them in.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/io/file.h"

namespace brelvane::bootimg {

namespace fs = std::filesystem;

// The parts are written into a staging folder inside the target folder; commit() moves the
// earlier parts aside, puts the new ones in their place and only then removes the earlier
// ones. Until then the earlier unpack (and the user's edits of it) stays as it was; without
// commit() the staging folder is removed again. The caller holds the target folder's lock;
// a staging folder a killed run left behind is removed first.
class PartWriter {
 public:
  explicit PartWriter(fs::path dir);
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  const fs::path& staging() const { return stage_; }
  void file(const std::string& name, const std::string& bytes);  // written and closed at once
  OutputFile& open(const std::string& name);                     // closed by commit()
  fs::path folder(const std::string& name);                      // created empty
  void commit();

  static constexpr const char* kStaging = ".bootimg-unpack";   // the parts being written
  static constexpr const char* kEarlier = ".bootimg-earlier";  // the parts being replaced

 private:
  fs::path dir_, stage_, earlier_;
  std::vector<std::unique_ptr<OutputFile>> open_;
  std::vector<std::string> names_;  // what the staging folder holds, in order
  bool committed_ = false;
};

}  // namespace brelvane::bootimg
