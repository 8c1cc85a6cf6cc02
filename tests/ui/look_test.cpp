// The main window's look: places, captions, fonts, colours, focus order, the log pane's colours.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QTabBar>
#include <QTest>

#include "app/Unit1.h"
#include "window_support.h"

using testsupport::WindowFixture;

namespace {

// The Active group is named explicitly, so the answer doesn't change when a widget is disabled or
// its window lacks focus. The mask drops the alpha byte, which leaves 0xRRGGBB to compare with the
// literals in the tables.
QRgb rgbOf(const QWidget* w, QPalette::ColorRole role) {
  return w->palette().color(QPalette::Active, role).rgb() & 0xFFFFFF;
}

TEST(MainWindowLook, FrameCaptionAndFixedClientArea) {
  WindowFixture fx;
  TForm1& f = fx.form();
  EXPECT_EQ(f.windowTitle(), "Brelvane  v2.0  @Varnholm");
  EXPECT_EQ(f.centralWidget()->size(), QSize(628, 512));
  f.show();
  QApplication::processEvents();
  // The size is checked again after show(), because showing a window runs its layout and could
  // still change the client area.
  EXPECT_EQ(f.centralWidget()->size(), QSize(628, 512));
  EXPECT_EQ(f.minimumSize(), f.maximumSize()) << "the window must not be resizable";
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(f.centralWidget()->y(), f.MainMenu1->height()) << "the menu bar lies above the client area";
  // QIcon may return a smaller pixmap than requested but doesn't enlarge a bitmap, so an exact 256
  // x 256 result needs a picture at least that large.
  for (int s : {16, 32, 48, 128, 256}) EXPECT_EQ(f.windowIcon().pixmap(s, s).size(), QSize(s, s)) << s;

  QStringList tabs;
  for (int i = 0; i < f.PageControl1->count(); ++i) tabs << f.PageControl1->tabText(i);
  // The order matters as well as the words: other tests reach pages by index, with Payload at 4
  // and Super at 5. The leading space in " Boot" is part of the caption.
  EXPECT_EQ(tabs, (QStringList{"System", "System.New.Dat", " Boot", "Recovery", "Payload", "Super"}));
  EXPECT_EQ(f.browse1->text(), " Browse");
  EXPECT_EQ(f.Browse5->text(), " Browse");
  EXPECT_EQ(f.Memo2->toolTip(), "Double click to changeto auto or manual size");
}

TEST(MainWindowLook, PlacesAndSizes) {
  WindowFixture fx;
  TForm1& f = fx.form();
  // Each rectangle is relative to the widget's own parent. That is why controls on different
  // pages, such as Memoc and Memod, can have the same one.
  const std::vector<std::pair<QWidget*, QRect>> places = {
      {f.Memo1, {16, 10, 600, 248}},
      {f.PageControl1, {16, 266, 600, 228}},
      {f.ProgressBar1, {129, 346, 176, 20}},
      {f.Panel1, {10, 22, 567, 155}},
      {f.RadioGroup1, {10, 16, 79, 65}},
      {f.RadioButton1, {16, 28, 65, 17}},
      {f.RadioButton2, {16, 53, 65, 17}},
      {f.Gauge1, {98, 28, 178, 22}},
      {f.Memo2, {98, 56, 60, 22}},
      {f.Label2, {162, 62, 19, 16}},
      {f.CheckBox1, {194, 62, 73, 17}},
      {f.Edit1, {98, 100, 367, 24}},
      {f.startbtn1, {14, 98, 74, 28}},
      {f.browse1, {478, 98, 73, 28}},
      {f.Panel5, {352, 20, 201, 52}},
      {f.Image3, {7, -3, 191, 57}},
      {f.Panel2, {11, 17, 567, 164}},
      {f.RadioGroup2, {10, 19, 80, 65}},
      {f.rb3, {18, 32, 65, 17}},
      {f.rb4, {18, 56, 65, 17}},
      {f.Edit2, {102, 24, 387, 24}},
      {f.browse2, {496, 24, 57, 25}},
      {f.Edit3, {102, 54, 387, 24}},
      {f.browse3, {496, 54, 57, 25}},
      {f.Memob, {102, 90, 60, 22}},
      {f.Label4, {166, 96, 19, 19}},
      {f.CheckBox2, {195, 95, 73, 19}},
      {f.CheckBox5, {269, 96, 130, 17}},
      {f.startbtn2, {14, 112, 74, 30}},
      {f.Edit4, {102, 116, 387, 24}},
      {f.Browse4, {496, 116, 57, 25}},
      {f.Panel3, {10, 32, 568, 145}},
      {f.Panel4, {10, 32, 567, 145}},
      {f.Memoc, {104, 56, 60, 24}},
      {f.Memod, {104, 56, 60, 24}},
      {f.Label5, {169, 64, 19, 17}},
      {f.Label6, {169, 64, 19, 17}},
      {f.CheckBox3, {200, 64, 69, 17}},
      {f.CheckBox4, {200, 64, 69, 17}},
      {f.unpackbtn3, {16, 55, 75, 27}},
      {f.unpackbtn4, {16, 55, 75, 27}},
      {f.repackbtn3, {16, 85, 75, 27}},
      {f.repackbtn4, {16, 85, 75, 27}},
      {f.Edit5, {104, 87, 361, 23}},
      {f.Edit6, {104, 87, 361, 23}},
      {f.Browse5, {480, 86, 73, 25}},
      {f.Browse6, {480, 86, 73, 25}},
      {f.GroupBox1, {460, 12, 94, 54}},
      {f.CheckBox6, {12, 8, 81, 17}},
      {f.CheckBox7, {12, 28, 77, 17}},
      {f.BitBtn1, {460, 16, 90, 27}},
  };
  for (const auto& [w, rect] : places) {
    const std::string name = w->objectName().toStdString();
    // Check boxes are split off because their width depends on the font that draws the caption.
    // Everything else must match its rectangle exactly.
    if (!qobject_cast<QCheckBox*>(w)) {
      EXPECT_EQ(w->geometry(), rect) << name;
      continue;
    }
    // A check box may grow to its caption, never shrink or move.
    EXPECT_EQ(w->pos(), rect.topLeft()) << name;
    EXPECT_EQ(w->height(), rect.height()) << name;
    EXPECT_GE(w->width(), rect.width()) << name;
    // CheckBox1, for example, must sit at (194, 62) and be 17 high, but may be wider than 73 when
    // its size hint asks for more.
    EXPECT_GE(w->width(), w->sizeHint().width()) << name << " clips its caption";
  }

  // The state holders never show: hidden, or beyond the fixed client area.
  const QRect client(0, 0, 628, 512);
  // The casts give the list a single element type; a braced list of different widget pointers
  // can't be deduced in a range-for.
  for (QWidget* w : {static_cast<QWidget*>(f.imgsize), static_cast<QWidget*>(f.foldsize),
                     static_cast<QWidget*>(f.unpackbtn1), static_cast<QWidget*>(f.BitBtn5),
                     static_cast<QWidget*>(f.unpackbtn2)}) {
    // isHidden() reports the widget's own state, whereas isVisible() would also be false just
    // because the window isn't shown. These widgets are not hidden, so their position alone keeps
    // them out of sight.
    EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_FALSE(w->geometry().intersects(client)) << w->objectName().toStdString();
  }
  for (QWidget* w :
       {static_cast<QWidget*>(f.l2), static_cast<QWidget*>(f.imsize), static_cast<QWidget*>(f.Memo3),
        static_cast<QWidget*>(f.ProgressBar1), static_cast<QWidget*>(f.Image2)})
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();

  // Shown by a watcher, the busy bar lies above the tab control.
  EXPECT_EQ(f.ProgressBar1->parentWidget(), f.centralWidget());
  // Qt keeps child widgets in stacking order, with later ones drawn on top. The bar at (129, 346)
  // lies within the tab control's area, so an earlier place in this list would leave it covered.
  const QObjectList& siblings = f.centralWidget()->children();
  EXPECT_GT(siblings.indexOf(f.ProgressBar1), siblings.indexOf(f.PageControl1));
}

// The two newer pages take the System page's places; the four older pages are drawn exactly
// as in a window without the newer tabs, and their tab captions stay where they were.
TEST(MainWindowLook, NewerPagesLeaveTheOlderOnesPixelForPixel) {
  WindowFixture fx;
  TForm1& f = fx.form();
  // Each tuple holds one newer page's controls in the same order as the names on the left, so both
  // pages go through the same comparisons with the System page.
  for (auto [panel, group, gauge, edit, start, browse] :
       {std::tuple{f.Panel6, f.RadioGroup3, f.Gauge2, f.Edit7, f.startbtn3, f.browse7},
        std::tuple{f.Panel7, f.RadioGroup4, f.Gauge3, f.Edit8, f.startbtn4, f.browse8}}) {
    EXPECT_EQ(panel->geometry(), f.Panel1->geometry());
    EXPECT_EQ(group->geometry(), f.RadioGroup1->geometry());
    EXPECT_EQ(gauge->geometry(), f.Gauge1->geometry());
    EXPECT_EQ(edit->geometry(), f.Edit1->geometry());
    EXPECT_EQ(start->geometry(), f.startbtn1->geometry());
    EXPECT_EQ(browse->geometry(), f.browse1->geometry());
    EXPECT_EQ(start->font(), f.startbtn1->font());
    EXPECT_EQ(rgbOf(start, QPalette::ButtonText), rgbOf(f.startbtn1, QPalette::ButtonText));
  }
  EXPECT_EQ(f.Memoe->geometry(), f.Memo2->geometry());
  EXPECT_EQ(f.rb6->geometry(), f.RadioButton1->geometry());
  EXPECT_EQ(f.rb7->geometry(), f.RadioButton2->geometry());
  f.show();
  QApplication::processEvents();

  // A second complete window, cut down to the four older pages, serves as the reference picture,
  // so no stored images are needed and the fonts and style are the same on both sides.
  WindowFixture older;
  TForm1& o = older.form();
  // The higher index goes first. Removing tab 4 first would move the last tab down to 4, and index
  // 5 would no longer exist.
  o.PageControl1->removeTab(5);
  o.PageControl1->removeTab(4);
  o.show();
  QApplication::processEvents();
  for (int i = 0; i < 4; ++i) {
    // Both windows are switched to the same page and their events processed before the grab, so
    // the two pictures show the same settled state.
    f.PageControl1->setCurrentIndex(i);
    o.PageControl1->setCurrentIndex(i);
    QApplication::processEvents();
    // grab() renders the page with its children, and comparing QImages compares their size and
    // pixels, so a shift of a single pixel fails.
    EXPECT_EQ(f.PageControl1->currentWidget()->grab().toImage(),
              o.PageControl1->currentWidget()->grab().toImage())
        << "page " << i;
    // The tab bar isn't part of the grabbed page, so the captions' places are compared separately.
    // This catches tabs squeezed or moved by the two extra ones.
    EXPECT_EQ(f.PageControl1->tabBar()->tabRect(i), o.PageControl1->tabBar()->tabRect(i)) << "tab " << i;
  }
  // All six captions are seen without scrolling.
  const QRect last = f.PageControl1->tabBar()->tabRect(5);
  // The last tab has to end within the tab control's width; a row that ran past it would need
  // scroll buttons.
  EXPECT_LE(last.right(), f.PageControl1->width());
}

TEST(MainWindowLook, Fonts) {
  WindowFixture fx;
  TForm1& f = fx.form();
  struct Case {
    QWidget* w;
    const char* family;
    // Sizes are in pixels. QFont::pixelSize() returns -1 for a font set in points, so a match also
    // shows that the size doesn't depend on the screen's resolution.
    int px;
    bool bold;
  };
  const Case cases[] = {
      {f.centralWidget(), "MS Sans Serif", 11, false},
      {f.Memo1, "MS Sans Serif", 11, true},
      {f.PageControl1, "Comic Sans MS", 13, false},
      {f.Panel1, "Comic Sans MS", 13, false},  // controls without a font of their own
      {f.RadioButton1, "Arial Narrow", 13, true},
      {f.rb4, "Arial Narrow", 13, true},
      {f.Memo2, "MS Serif", 16, true},
      {f.Memod, "MS Serif", 16, true},
      {f.Label2, "MS Sans Serif", 13, false},
      {f.Label6, "MS Sans Serif", 13, false},
      {f.CheckBox1, "MS Sans Serif", 11, false},
      {f.CheckBox5, "MS Sans Serif", 11, false},
      {f.Edit1, "Comic Sans MS", 11, false},
      {f.Edit6, "Comic Sans MS", 11, false},
      {f.startbtn1, "MS Sans Serif", 11, true},
      {f.browse2, "MS Sans Serif", 11, true},
      {f.unpackbtn3, "MS Sans Serif", 11, true},
      {f.CheckBox6, "Arial", 12, false},
      {f.BitBtn1, "Comic Sans MS", 12, false},
  };
  for (const Case& c : cases) {
    // QWidget::font() gives the font as requested, including what is inherited from the parent.
    // The family can therefore match here even when it isn't installed; the font really used for
    // drawing is checked further down.
    const QFont font = c.w->font();
    const std::string name = c.w->objectName().toStdString();
    EXPECT_EQ(font.family(), c.family) << name;
    EXPECT_EQ(font.pixelSize(), c.px) << name;
    EXPECT_EQ(font.bold(), c.bold) << name;
  }

  // A missing font is drawn with its metric-compatible stand-in, not with whatever is near.
  const std::pair<QWidget*, QString> standIns[] = {
      {f.Memo1, "Liberation Sans"},
      {f.Edit1, "Comic Neue"},
      {f.RadioButton1, "Liberation Sans Narrow"},
      {f.Memo2, "Liberation Serif"},
      {f.CheckBox6, "Liberation Sans"},
  };
  for (const auto& [w, standIn] : standIns) {
    const QString family = w->font().family();
    if (QFontDatabase::hasFamily(family)) continue;  // the real font is installed
    if (!QFontDatabase::hasFamily(standIn)) {
      // ADD_FAILURE() doesn't end the test, so the remaining pairs are still checked and one run
      // lists every missing font.
      ADD_FAILURE() << standIn.toStdString() << " is not installed (set-up installs it)";
      continue;
    }
    // QFontInfo describes the font that was matched, not the one requested, so it shows what the
    // text is really drawn with.
    EXPECT_EQ(QFontInfo(w->font()).family(), standIn) << family.toStdString();
  }
}

TEST(MainWindowLook, ColoursAndCursors) {
  WindowFixture fx;
  TForm1& f = fx.form();
  struct Case {
    QWidget* w;
    QPalette::ColorRole role;
    QRgb colour;
  };
  const Case cases[] = {
      {f.Memo1, QPalette::Base, 0x008080},
      {f.Memo1, QPalette::Text, 0xFFFFFF},
      {f.RadioButton1, QPalette::WindowText, 0x004040},
      {f.RadioButton2, QPalette::WindowText, 0x000000},
      {f.rb3, QPalette::WindowText, 0x004040},
      {f.rb4, QPalette::WindowText, 0x000000},
      {f.Gauge1, QPalette::Highlight, 0x000080},
      {f.Memo2, QPalette::Text, 0x808080},
      {f.Memoc, QPalette::Text, 0x808080},
      {f.startbtn1, QPalette::ButtonText, 0xB90000},
      {f.browse1, QPalette::ButtonText, 0x004040},
      {f.browse3, QPalette::ButtonText, 0x004040},
      {f.Browse4, QPalette::ButtonText, 0x004040},
      {f.startbtn2, QPalette::ButtonText, 0x008080},
      {f.unpackbtn3, QPalette::ButtonText, 0x000080},
      {f.unpackbtn4, QPalette::ButtonText, 0x000080},
      {f.repackbtn4, QPalette::ButtonText, 0x000000},
      {f.Browse5, QPalette::ButtonText, 0x008080},
      {f.Browse6, QPalette::ButtonText, 0x008080},
      {f.BitBtn1, QPalette::ButtonText, 0x000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rgbOf(c.w, c.role), c.colour) << c.w->objectName().toStdString() << " role " << c.role;

  // Disabled size boxes keep their gray; disabled buttons still look disabled; the text
  // boxes keep the menu colour when the window is inactive.
  EXPECT_EQ(f.Memoc->palette().color(QPalette::Disabled, QPalette::Text).rgb() & 0xFFFFFF, 0x808080u);
  // A button given its own text colour in all palette groups would no longer turn gray when
  // disabled. Browse4 shows the rule: 0x004040 in the Active group, but the application's own gray
  // in the Disabled one.
  const QColor grayed = QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
  for (QPushButton* b : {f.repackbtn3, f.Browse4})
    EXPECT_EQ(b->palette().color(QPalette::Disabled, QPalette::ButtonText), grayed)
        << b->objectName().toStdString();
  // Menus can have a palette of their own, so the colour is looked up under the class name "QMenu"
  // and not in the general palette.
  const QColor menu = QApplication::palette("QMenu").color(QPalette::Window);
  for (QWidget* e : {static_cast<QWidget*>(f.Edit1), static_cast<QWidget*>(f.Edit4)})
    EXPECT_EQ(e->palette().color(QPalette::Inactive, QPalette::Base), menu) << e->objectName().toStdString();
  const QColor light = QApplication::palette().color(QPalette::Midlight);
  for (QWidget* p : {static_cast<QWidget*>(f.Panel1), static_cast<QWidget*>(f.Panel2),
                     static_cast<QWidget*>(f.Panel3), static_cast<QWidget*>(f.Panel4)}) {
    // A plain child widget paints its Window colour when autoFillBackground is on, so the colour
    // check below needs this one beside it.
    EXPECT_TRUE(p->autoFillBackground()) << p->objectName().toStdString();
    EXPECT_EQ(p->palette().color(QPalette::Window), light) << p->objectName().toStdString();
  }

  for (QWidget* w : {static_cast<QWidget*>(f.Memo2), static_cast<QWidget*>(f.startbtn1),
                     static_cast<QWidget*>(f.startbtn2), static_cast<QWidget*>(f.unpackbtn3),
                     static_cast<QWidget*>(f.repackbtn3), static_cast<QWidget*>(f.unpackbtn4),
                     static_cast<QWidget*>(f.repackbtn4)})
    EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor) << w->objectName().toStdString();
  // The contrast with an edit box shows that the hand was set on the controls themselves and not
  // inherited from the window.
  EXPECT_NE(f.Edit1->cursor().shape(), Qt::PointingHandCursor);

  // Pictures: START beside its caption, Browse to the right of it.
  for (QPushButton* b : {f.startbtn1, f.startbtn2, f.browse1, f.Browse5, f.Browse6}) {
    EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
    EXPECT_EQ(b->iconSize(), QSize(16, 16)) << b->objectName().toStdString();
  }
  EXPECT_EQ(f.startbtn1->layoutDirection(), Qt::LeftToRight);
  // A push button places its icon before the text in layout direction, so turning the direction
  // round is what moves the Browse picture to the right.
  EXPECT_EQ(f.browse1->layoutDirection(), Qt::RightToLeft);
}

TEST(MainWindowLook, FocusOrder) {
  WindowFixture fx;
  TForm1& f = fx.form();
  // The list leaves out the controls of the two newer pages. The walk below skips unlisted
  // widgets, so those may stand anywhere in the chain without failing the test.
  const std::vector<QWidget*> order = {
      f.Memo1,      f.unpackbtn1, f.BitBtn5,      f.PageControl1, f.Memo2,     f.Edit1,      f.CheckBox1,
      f.startbtn1,  f.browse1,    f.RadioButton1, f.RadioButton2, f.Edit2,     f.CheckBox2,  f.startbtn2,
      f.Browse4,    f.Edit3,      f.Edit4,        f.browse3,      f.browse2,   f.CheckBox5,  f.rb3,
      f.rb4,        f.Memob,      f.Memoc,        f.Edit5,        f.CheckBox3, f.repackbtn3, f.unpackbtn3,
      f.Browse5,    f.CheckBox6,  f.CheckBox7,    f.Memod,        f.Edit6,     f.CheckBox4,  f.repackbtn4,
      f.unpackbtn4, f.Browse6,    f.BitBtn1,      f.unpackbtn2};
  // Turns a widget of the chain into its place in the list, or -1 if it isn't listed. A listed
  // control is also recognised by its focus proxy, since a QTabWidget, for example, hands focus on
  // to its tab bar.
  auto index = [&](QWidget* w) {
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == w || order[i]->focusProxy() == w) return int(i);
    return -1;
  };
  // Walk the chain once round from the log pane; the listed controls come in this order.
  std::vector<QWidget*> seen;
  // The focus chain is a ring, so starting at the log pane and stopping on return to it visits
  // each widget once. The body has to run before the test, because the start and the end are the
  // same widget.
  QWidget* w = f.Memo1;
  do {
    const int i = index(w);
    // A control and its proxy map to the same entry. When they follow each other in the chain,
    // comparing with the last one recorded keeps the entry from being added twice.
    if (i >= 0 && (seen.empty() || seen.back() != order[i])) seen.push_back(order[i]);
    w = w->nextInFocusChain();
  } while (w != f.Memo1);
  // This must be an ASSERT: the loop below indexes seen by the list's positions and would read
  // past its end if a control were missing.
  ASSERT_EQ(seen.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(seen[i], order[i]) << i << ": " << seen[i]->objectName().toStdString();
}

TEST(MainWindowLook, LogPaneColourCycleOfNineStates) {
  WindowFixture fx;
  TForm1& f = fx.form();
  // Each pair is background, then text. The last pair equals the colours the pane starts with, so
  // the ninth double click closes the circle. The third and fourth states are both black and
  // differ in text colour alone, so the step from either one has to look at the text as well.
  const std::vector<std::pair<QRgb, QRgb>> expected = {
      {0x000080, 0xFFFF00}, {0xFFFFFF, 0x000000}, {0x000000, 0x80FF80},
      {0x000000, 0x00FFFF}, {0x008000, 0xFFFF00}, {0xFF8000, 0x000000},
      {0x000040, 0xFFFFFF}, {0x800080, 0xFFFFFF}, {0x008080, 0xFFFFFF}};
  for (size_t i = 0; i < expected.size(); ++i) {
    // In a scroll area the viewport receives the mouse events, so the double click is sent there
    // and not to the pane itself.
    QTest::mouseDClick(f.Memo1->viewport(), Qt::LeftButton);
    EXPECT_EQ(rgbOf(f.Memo1, QPalette::Base), expected[i].first) << "double-click " << i + 1;
    EXPECT_EQ(rgbOf(f.Memo1, QPalette::Text), expected[i].second) << "double-click " << i + 1;
  }

  // Colours outside the cycle stay as they are; black with another text colour too.
  for (auto [base, text] : {std::pair<QRgb, QRgb>{0x123456, 0xFFFFFF}, {0x000000, 0xFFFFFF}}) {
    QPalette p = f.Memo1->palette();
    p.setColor(QPalette::Base, QColor::fromRgb(base));
    p.setColor(QPalette::Text, QColor::fromRgb(text));
    f.Memo1->setPalette(p);
    // The handler is called directly, since this part is about its choice of colours and not the
    // mouse. Black with white text matches neither black state of the cycle, whose texts are
    // 0x80FF80 and 0x00FFFF, so both colours must come back unchanged.
    f.Memo1DblClick();
    EXPECT_EQ(rgbOf(f.Memo1, QPalette::Base), base);
    EXPECT_EQ(rgbOf(f.Memo1, QPalette::Text), text);
  }
}

}  // namespace
