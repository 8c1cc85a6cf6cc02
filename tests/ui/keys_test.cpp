// Return and Enter press the focused button, in the main window and in the dialogs, and the
// default buttons of the message boxes; the program's own dialogs answer.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QTest>

#include "app/Unit1.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "window_support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

TEST(EnterKey, PressesAFocusedButtonOfTheMainWindow) {
  WindowFixture window(true);
  TForm1& form = window.form();
  form.show();
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    ModalDriver dialogs;
    bool fileDialog = false;
    dialogs.then([&](QDialog& d) {
      fileDialog = qobject_cast<QFileDialog*>(&d) != nullptr;
      d.reject();
    });
    form.browse1->setFocus();
    QTest::keyClick(form.browse1, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_TRUE(fileDialog) << key;
    EXPECT_TRUE(dialogs.idle());
  }
  // A disabled button stays silent.
  form.repackbtn3->setFocus();
  QTest::keyClick(form.repackbtn3, Qt::Key_Return);
  EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

// In the build option dialog Return presses the focused button; on a radio button it does
// nothing (the dialog has no default button), and Escape still cancels.
TEST(EnterKey, BuildOptionDialogAnswersTheFocusedButton) {
  WindowFixture window(true);
  TForm1& form = window.form();
  form.show();
  ModalDriver dialogs;
  bool stayedOpen = false;
  dialogs.then([&](QDialog& d) {
    auto& f = static_cast<TForm3&>(d);
    f.RadioButton2->setFocus();
    QTest::keyClick(f.RadioButton2, Qt::Key_Return);
    stayedOpen = f.isVisible();
    f.BitBtn1->setFocus();
    QTest::keyClick(f.BitBtn1, Qt::Key_Return);
  });
  EXPECT_EQ(form.prompts().showModal(*Form3), QDialog::Accepted);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(form.l2->text(), "Image File size");

  dialogs.then([](QDialog& d) {
    auto& f = static_cast<TForm3&>(d);
    f.BitBtn2->setFocus();
    QTest::keyClick(f.BitBtn2, Qt::Key_Return);
  });
  EXPECT_EQ(form.prompts().showModal(*Form3), QDialog::Rejected);
  EXPECT_EQ(form.l2->text(), "");
  EXPECT_TRUE(dialogs.idle());
}

// The About dialog's Ok is its default button: Return closes it.
TEST(EnterKey, AboutDialogClosesOnReturn) {
  WindowFixture window(true);
  window.form().show();
  ModalDriver dialogs;
  QString shown;
  dialogs.then([&](QDialog& d) {
    shown = d.objectName();
    ModalDriver::press(d, Qt::Key_Return);
  });
  window.form().About1->trigger();
  EXPECT_EQ(shown, "F4");
  EXPECT_FALSE(F4->isVisible());
  EXPECT_TRUE(dialogs.idle());
}

// The boxes' default buttons answer Return: OK, Yes of a Yes-only box, Yes of Yes and No.
TEST(EnterKey, MessageBoxesAnswerWithTheirDefaultButton) {
  WindowFixture window(true);
  Prompts& prompts = window.form().prompts();
  ModalDriver dialogs;
  for (int i = 0; i < 3; ++i) dialogs.then([](QDialog& d) { ModalDriver::press(d, Qt::Key_Return); });
  EXPECT_EQ(prompts.message(BoxKind::Plain, "plain"), Answer::Ok);
  EXPECT_EQ(prompts.message(BoxKind::Information, "done"), Answer::Yes);
  EXPECT_EQ(prompts.message(BoxKind::Confirmation, "open ?"), Answer::Yes);
  EXPECT_EQ(dialogs.texts, (QStringList{"plain", "done", "open ?"}));
  EXPECT_TRUE(dialogs.idle());
}

}  // namespace
