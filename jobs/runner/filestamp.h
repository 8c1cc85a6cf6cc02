#pragma once
// A file's identity and content time, to tell a file a tool has just written from one left
// by an earlier run.
#include <sys/types.h>

#include <QString>
#include <cstdint>

namespace brelvane::jobs {

struct FileStamp {
  explicit FileStamp(const QString& file);
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  bool sameFile(const FileStamp& other) const;
  // The file exists now and is not the one `before` saw.
  bool writtenSince(const FileStamp& before) const { return exists && !sameFile(before); }
};

}  // namespace brelvane::jobs
