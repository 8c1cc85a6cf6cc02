#pragma once
// What the " Boot" and "Recovery" jobs share: choosing and measuring the image, working
// inside the job's folder, judging the tool's run by the files it leaves, and the tool's log.
#include <sys/types.h>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class TForm1;

namespace brelvane::bootrecovery {

// The tool writes this description of the header last, only when an unpack succeeded.
inline constexpr const char* kUnpackedDescription = "bootimg.txt";

// The file-open dialog with `filter`; when a file is chosen, `edit` takes its name and the
// size box its size in kilobytes. Throws HandlerError when the file cannot be measured.
void chooseImage(TForm1& form, const QString& filter, QLineEdit* edit, QLineEdit* sizeBox,
                 QCheckBox* autoSize);

// Copies, never replacing an existing target. True when the copy was made.
bool copyWithoutReplacing(const QString& from, const QString& to);

// Makes `programFolder` + `name` the working directory. The scripts call the tool as
// "..\bin\bootimg.exe", so the folder must sit directly in the program folder: from anywhere
// else that name would reach some other program. Throws HandlerError naming the folder.
void enterJobFolder(const QString& programFolder, const QString& name);

// A file's identity and content time, to tell a file the tool has just written from one
// left by an earlier run.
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

// Ends a job whose tool left no result: the whole "log.txt" goes into the log pane (the
// tool's error is its last line, which a successful run's trimming would drop), the file is
// deleted, and the error names what failed and why. `scriptEcho` is a line the job's own
// script adds after the tool, which is not the reason.
[[noreturn]] void failWithLog(TForm1& form, const QString& what, const QString& scriptEcho = {});

// Ends a job on every path: the working directory goes back to the program folder, and a
// job that ends early (an error thrown) gets its button back and its undo step run.
class JobScope {
 public:
  JobScope(TForm1& form, QPushButton* button) : form_(form), button_(button) {}
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;
  void onFailure(std::function<void()> undo) { undo_ = std::move(undo); }
  void finished() { finished_ = true; }

 private:
  TForm1& form_;
  QPushButton* button_;
  std::function<void()> undo_;
  bool finished_ = false;
};

}  // namespace brelvane::bootrecovery
