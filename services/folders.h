#pragma once
// Picking, measuring, deleting and renaming folders. None of these follows a symbolic link:
// an unpacked Android tree is full of them, some absolute.
#include <QString>
#include <cstdint>

namespace brelvane {

class Prompts;

// The folder browser; true and `folder` set when a folder with a path was chosen.
bool SelectFolder(Prompts& prompts, QString& folder, const QString& title);

// The sum of the sizes of all files below the folder (at any depth); 0 for a folder that is
// missing or cannot be listed. A symlink counts as the link itself.
int64_t AddFolderSize(const QString& folder);

// Deletes the folder with everything in it, as far as it can; failures are silent (the
// callers look at the folder afterwards). Symlinks are removed, never followed. The window
// keeps painting meanwhile: the deletion is a wait, as a tool's run is.
void DeleteFolderTree(const QString& folder);

// Renames a file or folder; never replaces an existing target. Returns whether it worked.
bool ShellRename(const QString& oldPath, const QString& newPath);

// The length of a file in bytes, for the size boxes and watchers; -1 when it cannot be opened.
int64_t measureFile(const QString& file);

}  // namespace brelvane
