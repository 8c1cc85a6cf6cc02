#include <QApplication>
#include <QIcon>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <tuple>

#include "app/Unit1.h"
#include "ui/fonts.h"
#include "ui/lookkit.h"
#include "ui/pictures.h"

using namespace brelvane::look;

namespace {

constexpr int ClientWidth = 628;
constexpr int ClientHeight = 512;

const QColor Teal = rgb(0x008080);
const QColor DarkTeal = rgb(0x004040);
const QColor Navy = rgb(0x000080);
const QColor Black = rgb(0x000000);

void textBox(QLineEdit* e, int left, int top, int width, int height) {
  place(e, left, top, width, height);
  e->setFont(pixelFont("Comic Sans MS", 11));
  setColour(e, QPalette::Base, menuColour());
}

// `framed`: a plain border; otherwise flat, without a border.
void sizeBox(TSizeBox* m, int left, int top, int width, int height, bool framed) {
  place(m, left, top, width, height);
  m->setFont(pixelFont("MS Serif", 16, true));
  m->setAlignment(Qt::AlignCenter);
  m->setFrame(framed);
  setColour(m, QPalette::Text, rgb(0x808080));
}

void label(QLabel* l, int left, int top, int width, int height) {
  place(l, left, top, width, height);
  l->setFont(pixelFont("MS Sans Serif", 13));
}

// A check box grows to its caption when the stand-in font draws it wider than designed.
void checkBox(QCheckBox* c, int left, int top, int width, int height,
              const QFont& font = pixelFont("MS Sans Serif", 11)) {
  c->setFont(font);
  place(c, left, top, std::max(width, c->sizeHint().width()), height);
}

void modeButton(QRadioButton* r, int left, int top, QColor colour) {
  place(r, left, top, 65, 17);
  r->setFont(pixelFont("Arial Narrow", 13, true));
  setTextColour(r, QPalette::WindowText, colour);
}

void button(QPushButton* b, int left, int top, int width, int height, QColor colour) {
  place(b, left, top, width, height);
  b->setFont(pixelFont("MS Sans Serif", 11, true));
  setTextColour(b, QPalette::ButtonText, colour);
}

void picture(QPushButton* b, const QIcon& icon, bool right) {
  b->setIcon(icon);
  b->setIconSize(QSize(16, 16));
  // A push button draws its icon before the caption in the reading direction.
  if (right) b->setLayoutDirection(Qt::RightToLeft);
}

void tabPanel(QFrame* panel, int left, int top, int width, int height) {
  place(panel, left, top, width, height);
  bevelPanel(panel, threeDLight());
}

void chainFocus(std::initializer_list<QWidget*> order) {
  QWidget* previous = nullptr;
  for (QWidget* w : order) {
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

}  // namespace

// Places, sizes, fonts, colours and pictures of the main window.
void TForm1::applyLook() {
  brelvane::installFontStandIns();

  setWindowTitle("Brelvane  v2.0  @Varnholm");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  const QIcon icon = brelvane::programIcon();
  setWindowIcon(icon);
  QApplication::setWindowIcon(icon);  // the dialogs and the message boxes

  QWidget* client = centralWidget();
  client->setFixedSize(ClientWidth, ClientHeight);
  client->setFont(pixelFont("MS Sans Serif", 11));  // the menu bar keeps the platform's font
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // State holders beyond the fixed client area: never seen, still taking the focus.
  place(imgsize, 660, 20, 25, 13);
  place(foldsize, 660, 40, 25, 13);
  place(l2, 660, 60, 80, 13);
  place(imsize, 660, 80, 25, 13);
  place(Memo3, 660, 100, 100, 40);
  place(Image2, 660, 150, 10, 10);
  place(unpackbtn1, 660, 200, 75, 25);
  place(BitBtn5, 660, 230, 75, 25);
  place(unpackbtn2, 660, 260, 75, 25);

  place(Memo1, 16, 10, 600, 248);
  // Latin listings drawn without shaping (no kerning, as the bitmap font had): a long listing
  // lays out and paints each shown line for a quarter less work.
  QFont logFont = pixelFont("MS Sans Serif", 11, true);
  logFont.setStyleStrategy(QFont::PreferNoShaping);
  Memo1->setFont(logFont);
  setColour(Memo1, QPalette::Base, Teal);
  setColour(Memo1, QPalette::Text, rgb(0xFFFFFF));
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  place(PageControl1, 16, 266, 600, 228);
  PageControl1->setFont(pixelFont("Comic Sans MS", 13));

  // The busy bar lies over the System tab's gauge when a watcher shows it.
  place(ProgressBar1, 129, 346, 176, 20);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->raise();

  const QIcon start = brelvane::startPicture();
  const QIcon browse = brelvane::browsePicture();

  // "System".
  tabPanel(Panel1, 10, 22, 567, 155);
  place(RadioGroup1, 10, 16, 79, 65);
  modeButton(RadioButton1, 16, 28, DarkTeal);
  modeButton(RadioButton2, 16, 53, Black);
  place(Gauge1, 98, 28, 178, 22);
  Gauge1->setAlignment(Qt::AlignCenter);
  Gauge1->setFormat("%p%");
  setColour(Gauge1, QPalette::Highlight, Navy);
  sizeBox(Memo2, 98, 56, 60, 22, false);
  Memo2->setCursor(Qt::PointingHandCursor);
  Memo2->setToolTip("Double click to changeto auto or manual size");
  label(Label2, 162, 62, 19, 16);
  checkBox(CheckBox1, 194, 62, 73, 17);
  textBox(Edit1, 98, 100, 367, 24);
  button(startbtn1, 14, 98, 74, 28, rgb(0xB90000));
  picture(startbtn1, start, false);
  startbtn1->setCursor(Qt::PointingHandCursor);
  button(browse1, 478, 98, 73, 28, DarkTeal);
  picture(browse1, browse, true);
  place(Panel5, 352, 20, 201, 52);
  bevelFrame(Panel5);
  place(Image3, 7, -3, 191, 57);
  Image3->setPixmap(brelvane::builtInLogo());
  Image3->setAlignment(Qt::AlignCenter);
  Image3->setScaledContents(true);
  Image3->setAutoFillBackground(false);  // the logo's transparent parts show the panel

  // "System.New.Dat".
  tabPanel(Panel2, 11, 17, 567, 164);
  place(RadioGroup2, 10, 19, 80, 65);
  modeButton(rb3, 18, 32, DarkTeal);
  modeButton(rb4, 18, 56, Black);
  textBox(Edit2, 102, 24, 387, 24);
  button(browse2, 496, 24, 57, 25, DarkTeal);
  textBox(Edit3, 102, 54, 387, 24);
  button(browse3, 496, 54, 57, 25, DarkTeal);
  sizeBox(Memob, 102, 90, 60, 22, false);
  label(Label4, 166, 96, 19, 19);
  checkBox(CheckBox2, 195, 95, 73, 19);
  checkBox(CheckBox5, 269, 96, 130, 17);
  button(startbtn2, 14, 112, 74, 30, Teal);
  picture(startbtn2, start, false);
  startbtn2->setCursor(Qt::PointingHandCursor);
  textBox(Edit4, 102, 116, 387, 24);
  button(Browse4, 496, 116, 57, 25, DarkTeal);

  // " Boot" and "Recovery", laid out alike.
  tabPanel(Panel3, 10, 32, 568, 145);
  tabPanel(Panel4, 10, 32, 567, 145);
  for (auto [memo, ko, autoSize, unpack, repack, edit, browseButton] :
       {std::tuple{Memoc, Label5, CheckBox3, unpackbtn3, repackbtn3, Edit5, Browse5},
        std::tuple{Memod, Label6, CheckBox4, unpackbtn4, repackbtn4, Edit6, Browse6}}) {
    sizeBox(memo, 104, 56, 60, 24, true);
    label(ko, 169, 64, 19, 17);
    checkBox(autoSize, 200, 64, 69, 17);
    button(unpack, 16, 55, 75, 27, Navy);
    unpack->setCursor(Qt::PointingHandCursor);
    button(repack, 16, 85, 75, 27, Black);
    repack->setCursor(Qt::PointingHandCursor);
    textBox(edit, 104, 87, 361, 23);
    button(browseButton, 480, 86, 73, 25, Teal);
    picture(browseButton, browse, true);
  }
  place(GroupBox1, 460, 12, 94, 54);
  GroupBox1->setFont(pixelFont("Arial", 12));
  checkBox(CheckBox6, 12, 8, 81, 17, pixelFont("Arial", 12));
  checkBox(CheckBox7, 12, 28, 77, 17, pixelFont("Arial", 12));
  place(BitBtn1, 460, 16, 90, 27);
  BitBtn1->setFont(pixelFont("Comic Sans MS", 12));
  setTextColour(BitBtn1, QPalette::ButtonText, Black);

  // "Payload" and "Super": the System page's look.
  for (auto [panel, group, gauge, edit, startButton, browseButton] :
       {std::tuple{Panel6, RadioGroup3, Gauge2, Edit7, startbtn3, browse7},
        std::tuple{Panel7, RadioGroup4, Gauge3, Edit8, startbtn4, browse8}}) {
    tabPanel(panel, 10, 22, 567, 155);
    place(group, 10, 16, 79, 65);
    place(gauge, 98, 28, 178, 22);
    gauge->setAlignment(Qt::AlignCenter);
    gauge->setFormat("%p%");
    setColour(gauge, QPalette::Highlight, Navy);
    textBox(edit, 98, 100, 367, 24);
    button(startButton, 14, 98, 74, 28, rgb(0xB90000));
    picture(startButton, start, false);
    startButton->setCursor(Qt::PointingHandCursor);
    button(browseButton, 478, 98, 73, 28, DarkTeal);
    picture(browseButton, browse, true);
  }
  modeButton(rb5, 16, 28, DarkTeal);
  modeButton(rb6, 16, 28, DarkTeal);
  modeButton(rb7, 16, 53, Black);
  sizeBox(Memoe, 98, 56, 60, 22, false);
  Memoe->setCursor(Qt::PointingHandCursor);
  Memoe->setToolTip("Double click to changeto auto or manual size");
  label(Label7, 162, 62, 19, 16);

  // Tab key order; the controls of the pages that are not shown are skipped.
  chainFocus({Memo1,      unpackbtn1, BitBtn5,      PageControl1, Memo2,     Edit1,      CheckBox1,
              startbtn1,  browse1,    RadioButton1, RadioButton2, Edit2,     CheckBox2,  startbtn2,
              Browse4,    Edit3,      Edit4,        browse3,      browse2,   CheckBox5,  rb3,
              rb4,        Memob,      Memoc,        Edit5,        CheckBox3, repackbtn3, unpackbtn3,
              Browse5,    CheckBox6,  CheckBox7,    Memod,        Edit6,     CheckBox4,  repackbtn4,
              unpackbtn4, Browse6,    BitBtn1,      Edit7,        startbtn3, browse7,    rb5,
              Memoe,      Edit8,      startbtn4,    browse8,      rb6,       rb7,        unpackbtn2});

  // Centred on the desktop; the size is fixed from here on, and the window manager is told
  // so (no maximize button, no resizing frame), as for the dialogs.
  adjustSize();
  setFixedSize(size());
  if (const QScreen* s = screen())
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), s->availableGeometry()));
}

// The log pane's colours move to the next pair of a fixed nine-state cycle.
void TForm1::Memo1DblClick() {
  struct Step {
    QRgb background;
    std::optional<QRgb> text;  // none: any text colour
    QRgb newBackground;
    QRgb newText;
  };
  static const Step cycle[] = {
      {0x000000, 0x80FF80, 0x000000, 0x00FFFF},     {0x000000, 0x00FFFF, 0x008000, 0xFFFF00},
      {0x008000, std::nullopt, 0xFF8000, 0x000000}, {0xFF8000, std::nullopt, 0x000040, 0xFFFFFF},
      {0x000040, std::nullopt, 0x800080, 0xFFFFFF}, {0x800080, std::nullopt, 0x008080, 0xFFFFFF},
      {0x008080, std::nullopt, 0x000080, 0xFFFF00}, {0x000080, std::nullopt, 0xFFFFFF, 0x000000},
      {0xFFFFFF, std::nullopt, 0x000000, 0x80FF80},
  };
  const QRgb background = Memo1->palette().color(QPalette::Base).rgb() & 0xFFFFFF;
  const QRgb text = Memo1->palette().color(QPalette::Text).rgb() & 0xFFFFFF;
  for (const Step& s : cycle) {
    if (background != s.background || (s.text && text != *s.text)) continue;
    setColour(Memo1, QPalette::Base, rgb(s.newBackground));
    setColour(Memo1, QPalette::Text, rgb(s.newText));
    return;
  }
}
