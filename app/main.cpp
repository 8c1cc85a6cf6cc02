#include "app/Unit1.h"
#include "app/application.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  app.setApplicationName("Brelvane");
  TForm1* form = createApplicationForms();
  form->show();
  const int rc = app.exec();
  destroyApplicationForms();
  return rc;
}
