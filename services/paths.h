#pragma once
// Windows-style paths as the jobs write them ("Bin\x", "..\bin\x") turned into native ones.
#include <QString>

namespace brelvane {

// Backslashes become '/', and each component that does not exist with its exact spelling is
// matched without regard to letter case against the folder's entries. Relative paths are
// taken against the current working directory.
QString nativePath(const QString& windowsPath);

// The folder of the running executable, with a trailing separator.
QString programFolder();
// Tests stand a temporary program folder in for the executable's (empty: the real one).
void overrideProgramFolder(const QString& folder);

// The entry `name` of `folder`, matched without regard to letter case when the exact
// spelling is missing: its full path as spelled on disk, or empty when there is none.
// `folder` is a native path taken as it is.
QString entryNamed(const QString& folder, const QString& name);

bool fileExists(
    const QString& windowsPath);  // a file (not a folder), without following a final symlink's target type
bool folderExists(const QString& windowsPath);

}  // namespace brelvane
