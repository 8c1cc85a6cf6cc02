// The About dialog and the unpack-options dialog.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QTest>

#include "app/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "window_support.h"

using testsupport::WindowFixture;

namespace {

// QColor::rgb() puts 0xFF in the top byte of an opaque colour, so the mask cuts the value down to
// 0xRRGGBB. Teal text, for example, reads 0xFF008080 before the mask and 0x008080 after it, which
// can be compared with the plain literals below.
QRgb textRgb(const QWidget* w) { return w->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF; }

TEST(AboutDialog, LooksAsDesigned) {
  WindowFixture fx;
  EXPECT_EQ(F4->size(), QSize(317, 200));
  // Equal minimum and maximum sizes are how Qt fixes a window's size, so this check is what proves
  // that the dialog can't be resized.
  EXPECT_EQ(F4->minimumSize(), F4->maximumSize());
  EXPECT_EQ(F4->windowTitle(), " ");  // an empty one shows the program's name
  EXPECT_FALSE(F4->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(F4->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(F4->isVisible());
  EXPECT_EQ(F4->Label1->text(), "Brelvane v2.0");
  EXPECT_EQ(F4->Label3->text(), "Varnholm");
  EXPECT_EQ(F4->BitBtn1->text(), "Ok");
  EXPECT_EQ(F4->Label4->text(), TF4::MakerPage);
  EXPECT_EQ(F4->BitBtn1->geometry(), QRect(120, 162, 75, 25));
  EXPECT_EQ(F4->Panel1->geometry(), QRect(22, 16, 274, 137));
  EXPECT_EQ(F4->Label4->geometry(), QRect(48, 90, 174, 13));
  EXPECT_EQ(F4->Label1->font().family(), "Comic Sans MS");
  EXPECT_EQ(F4->Label1->font().pixelSize(), 13);
  EXPECT_EQ(textRgb(F4->Label1), 0x008080u);
  EXPECT_EQ(textRgb(F4->Label2), 0x004040u);
  EXPECT_EQ(textRgb(F4->Label6), 0xFF0000u);
  EXPECT_EQ(textRgb(F4->Label5), 0x3F3F3Fu);
  EXPECT_TRUE(F4->Label3->font().bold());
  EXPECT_EQ(F4->Label3->font().pixelSize(), 19);
  // The background is compared with the running application's palette instead of a literal,
  // because Midlight depends on the style and platform.
  const QColor light = QApplication::palette().color(QPalette::Midlight);
  EXPECT_EQ(F4->palette().color(QPalette::Window), light);

  // Every text shows whole inside the panel, in the fonts that draw it; the name's two
  // words side by side.
  for (QLabel* l : {F4->Label1, F4->Label2, F4->Label3, F4->Label6, F4->Label4, F4->Label5}) {
    // The advance is measured with the label's own font, so a substitute font with wider letters
    // makes this fail even though the geometry is unchanged.
    EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width())
        << l->objectName().toStdString();
    // A label's geometry is in its parent's coordinates and contentsRect() is in the panel's own,
    // so the two can be compared directly for children of the panel.
    EXPECT_TRUE(F4->Panel1->contentsRect().contains(l->geometry())) << l->objectName().toStdString();
  }
  // right() is x + width - 1, the last column inside the label, so a strict "less than" lets the
  // two labels touch but not overlap.
  EXPECT_LT(F4->Label3->geometry().right(), F4->Label6->x());
  EXPECT_EQ(F4->Label3->y(), F4->Label6->y());
}

TEST(AboutDialog, PlacedFromTheMainWindowOnEveryShowing) {
  WindowFixture fx;
  TForm1& f = fx.form();
  std::vector<QPoint> places;
  // The dialog lands 124 to the right of and 80 below the main window's position: (100, 60) gives
  // (224, 140) and (420, 300) gives (544, 380). The third point lies far out so that any clamping
  // to a screen would change the result.
  for (QPoint mainAt : {QPoint(100, 60), QPoint(420, 300), QPoint(3000, 2000)}) {
    f.move(mainAt);
    // The handler has to be queued before trigger(), since it stands in for the modal run that the
    // menu action starts. One is queued for each showing.
    fx.prompts().modals.push_back([&](QDialog& d) {
      d.show();  // the modal run shows it
      places.push_back(d.pos());
      // Ok has to close the dialog by itself; the handler then returns result(), as a real modal
      // run would.
      QTest::mouseClick(F4->BitBtn1, Qt::LeftButton);
      EXPECT_FALSE(d.isVisible());
      return d.result();
    });
    f.About1->trigger();
  }
  // The log shows that each showing went through the prompts object and wasn't a direct exec() on
  // the dialog.
  EXPECT_EQ(fx.prompts().log, (QStringList{"modal: F4", "modal: F4", "modal: F4"}));
  // Not clamped to the screen.
  EXPECT_EQ(places, (std::vector<QPoint>{{224, 140}, {544, 380}, {3124, 2080}}));
}

TEST(AboutDialog, LinkTurnsBlueOnHoverAndOpensTheMakersPage) {
  WindowFixture fx;
  QLabel* link = F4->Label4;
  EXPECT_EQ(textRgb(link), 0x000080u);
  // The enter and leave events are built by hand, so the hover colour can be tested without a real
  // pointer over the label. sendEvent() delivers at once, so the colour can be read on the next
  // line.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(link, &enter);
  EXPECT_EQ(textRgb(link), 0x0000FFu);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(link, &leave);
  EXPECT_EQ(textRgb(link), 0x000080u);

  F4->show();
  QTest::mouseClick(link, Qt::LeftButton);
  QTest::mouseClick(link, Qt::RightButton);
  F4->hide();
  // Two clicks leave a single entry: the left one opens the page and the right one does nothing.
  EXPECT_EQ(fx.prompts().log, (QStringList{"openUrl: " + TF4::MakerPage}));
}

TEST(UnpackOptionsDialog, KeepsItsChoiceAndAffectsNothing) {
  WindowFixture fx;
  TForm1& f = fx.form();
  EXPECT_FALSE(f.Option1->isEnabled());
  // QAction::trigger() has no effect on a disabled action. That is why the rest of the test calls
  // Option1Click() directly to get the dialog open.
  f.Option1->trigger();  // disabled: nothing happens
  EXPECT_FALSE(F2->isVisible());

  EXPECT_EQ(F2->size(), QSize(241, 185));
  EXPECT_EQ(F2->pos(), QPoint(491, 197));
  EXPECT_EQ(F2->RadioGroup2->title(), "Unpack new image ");
  EXPECT_EQ(F2->RadioGroup2->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF, 0x400000u);
  EXPECT_EQ(F2->RadioButton1->text(), "Clear old system folder");
  EXPECT_EQ(F2->RadioButton2->text(), "Save it to system_last");
  EXPECT_TRUE(F2->RadioButton1->isChecked());

  f.Option1Click();
  EXPECT_TRUE(F2->isVisible());
  // The dialog must not be modal: Option1Click() returns while it is still open, and the clicks
  // below depend on that.
  EXPECT_FALSE(F2->isModal());
  QTest::mouseClick(F2->RadioButton2, Qt::LeftButton);
  EXPECT_FALSE(F2->RadioButton1->isChecked()) << "the two buttons exclude each other";
  QTest::mouseClick(F2->BitBtn2, Qt::LeftButton);  // Cancel
  EXPECT_FALSE(F2->isVisible());
  // Reopening after Cancel shows the second button still checked, so Cancel hides the dialog
  // without restoring the earlier choice.
  f.Option1Click();
  EXPECT_TRUE(F2->RadioButton2->isChecked());
  QTest::mouseClick(F2->BitBtn1, Qt::LeftButton);  // Ok
  EXPECT_FALSE(F2->isVisible());
  EXPECT_TRUE(F2->RadioButton2->isChecked());
  // After both Cancel and Ok the path is still empty and no prompt was logged, so the choice lives
  // in the radio buttons alone.
  EXPECT_TRUE(F2->path.isEmpty());
  EXPECT_TRUE(fx.prompts().log.isEmpty());
}

}  // namespace
