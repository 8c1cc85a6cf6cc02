#pragma once
// What the " Boot" and "Recovery" jobs share: choosing and measuring the image, working
// inside the job's folder, judging the tool's run by the files it leaves, and the tool's log.
#include <QString>
#include <QStringList>

class QCheckBox;
class QLineEdit;
class TForm1;

namespace brelvane::bootrecovery {

// The tool writes this description of the header last, only when an unpack succeeded.
inline constexpr const char* kUnpackedDescription = "bootimg.txt";

// The file-open dialog with `filter`; when a file is chosen, `edit` takes its name and the
// size box its size in kilobytes. Throws HandlerError when the file cannot be measured.
void chooseImage(TForm1& form, const QString& filter, QLineEdit* edit, QLineEdit* sizeBox,
                 QCheckBox* autoSize);

// Creates the job's folder `programFolder` + `name` when it is missing. Throws HandlerError
// with the reason when it cannot (a read-only program folder).
void makeJobFolder(const QString& programFolder, const QString& name);

// Copies, never replacing an existing target: false when the target exists (that file is
// the one the job takes). Throws HandlerError naming both files and the reason when the copy
// fails (no space, no permission); a partial copy does not stay.
bool copyWithoutReplacing(const QString& from, const QString& to);

// Makes `programFolder` + `name` the working directory. The scripts call the tool as
// "..\bin\bootimg.exe", so the folder must sit directly in the program folder: from anywhere
// else that name would reach some other program. Throws HandlerError naming the folder.
void enterJobFolder(const QString& programFolder, const QString& name);

// Ends a job whose tool left no result: the whole "log.txt" goes into the log pane (the
// tool's error is its last line, which a successful run's trimming would drop), the file is
// deleted, and the error names what failed and why. `scriptEcho` is a line the job's own
// script adds after the tool, which is not the reason.
[[noreturn]] void failWithLog(TForm1& form, const QString& what, const QString& scriptEcho = {});

}  // namespace brelvane::bootrecovery
