#include "app/startup.h"

#include "app/Unit1.h"
#include "jobs/system/Unit3.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"

TForm1* createApplicationForms(std::unique_ptr<brelvane::Prompts> prompts) {
  Form1 = new TForm1(std::move(prompts));
  F2 = new TF2(Form1);
  Form3 = new TForm3(Form1);
  F4 = new TF4(Form1, Form1->prompts());
  return Form1;
}

void destroyApplicationForms() {
  delete Form1;  // the dialogs are its children
  Form1 = nullptr;
  F2 = nullptr;
  Form3 = nullptr;
  F4 = nullptr;
}
