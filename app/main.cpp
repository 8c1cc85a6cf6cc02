/*
 * Runs the window under the program folder's lock, which is held until main returns, after the
 * forms are deleted.
 */
#include "app/Unit1.h"
#include "app/application.h"
#include "app/startup.h"
#include "ui/qtprompts.h"

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  app.setApplicationName("Brelvane");
  brelvane::QtPrompts prompts(nullptr);
  const auto lock = claimProgramFolder(prompts);
  if (!lock) return 1;
  TForm1* form = createApplicationForms();
  form->show();
  const int rc = app.exec();
  destroyApplicationForms();
  return rc;
}
