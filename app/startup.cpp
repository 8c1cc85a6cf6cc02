/*
 * Creates and deletes the main window with its dialogs, and claims the program folder.
 */
#include "app/startup.h"

#include "app/Unit1.h"
#include "services/paths.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"

TForm1* createApplicationForms(std::unique_ptr<brelvane::Prompts> prompts) {
  Form1 = new TForm1(std::move(prompts));
  // Form1 must exist first: it is the dialogs' parent, and F4 also receives its Prompts.
  F2 = new TF2(Form1);
  Form3 = new TForm3(Form1);
  F4 = new TF4(Form1, Form1->prompts());
  return Form1;
}

std::unique_ptr<brelvane::FolderLock> claimProgramFolder(brelvane::Prompts& prompts) {
  const QString folder = brelvane::programFolder();
  auto lock = brelvane::FolderLock::take(folder);
  if (!lock)
    prompts.message(brelvane::BoxKind::Plain,
                    "Brelvane is already running from the folder " + folder +
                        ". Both would write the same files: please close it first.");
  return lock;
}

void destroyApplicationForms() {
  // Form1's prompts_ is destroyed before its child dialogs, so TF4's destructor must not use it.
  delete Form1;  // the dialogs are its children
  Form1 = nullptr;
  F2 = nullptr;
  Form3 = nullptr;
  F4 = nullptr;
}
