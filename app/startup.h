#pragma once
// Start-up: the main window, then the unpack-options, build option and About dialogs.
#include <memory>

#include "services/folderlock.h"
#include "services/prompts.h"

class TForm1;

// Creates Form1, F2, Form3 and F4 in that order (the dialogs hidden). `prompts` null means
// the real Qt boxes.
TForm1* createApplicationForms(std::unique_ptr<brelvane::Prompts> prompts = nullptr);
// Takes the program folder's lock for as long as the result lives. When another program
// runs from the folder, says so through `prompts` and returns null: the program must end.
std::unique_ptr<brelvane::FolderLock> claimProgramFolder(brelvane::Prompts& prompts);

// Deletes what createApplicationForms made.
void destroyApplicationForms();
