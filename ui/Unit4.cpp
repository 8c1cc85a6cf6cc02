#include "ui/Unit4.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <algorithm>

#include "ui/lookkit.h"

using namespace brelvane::look;

namespace {
QLabel* label(QWidget* parent, const char* name, const QString& text, const QRect& place, const QFont& font,
              QColor colour) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setGeometry(place);
  l->setFont(font);
  setTextColour(l, QPalette::WindowText, colour);
  return l;
}

int textWidth(const QLabel* l) { return QFontMetrics(l->font()).horizontalAdvance(l->text()) + 2; }

// A text longer than its designed box widens the box evenly on both sides.
void widenAroundCentre(QLabel* l) {
  const int extra = textWidth(l) - l->width();
  if (extra > 0) l->setGeometry(l->x() - (extra + 1) / 2, l->y(), l->width() + extra, l->height());
}

const QColor LinkNavy = rgb(0x000080);
const QColor LinkBlue = rgb(0x0000FF);
}  // namespace

TF4::TF4(QWidget* window, brelvane::Prompts& prompts) : QDialog(window), window_(window), prompts_(prompts) {
  setObjectName("F4");
  brelvane::look::emptyCaption(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(317, 200);
  setFont(pixelFont("MS Sans Serif", 11));
  setColour(this, QPalette::Window, threeDLight());
  setAutoFillBackground(true);

  BitBtn1 = new QPushButton("Ok", this);
  BitBtn1->setObjectName("BitBtn1");
  place(BitBtn1, 120, 162, 75, 25);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  place(Panel1, 22, 16, 274, 137);
  bevelFrame(Panel1);

  // The texts sit centred in their designed boxes, which are centred on the panel.
  const QColor windowText = palette().color(QPalette::WindowText);
  Label1 = label(Panel1, "Label1", "Brelvane v2.0", {40, 16, 188, 18}, pixelFont("Comic Sans MS", 13),
                 rgb(0x008080));
  Label2 = label(Panel1, "Label2", "written and drawn by", {72, 34, 113, 13}, pixelFont("MS Sans Serif", 11),
                 rgb(0x004040));
  Label3 = label(Panel1, "Label3", "Varnholm", {72, 56, 68, 22}, pixelFont("Arial", 19, true), windowText);
  Label6 = label(Panel1, "Label6", "Labs", {144, 56, 45, 22}, pixelFont("Arial", 19, true), rgb(0xFF0000));
  Label6->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label4 = label(Panel1, "Label4", MakerPage, {48, 90, 174, 13}, pixelFont("MS Sans Serif", 11), LinkNavy);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->installEventFilter(this);
  Label5 = label(Panel1, "Label5", "varnholm.example", {88, 104, 86, 13}, pixelFont("MS Sans Serif", 11),
                 rgb(0x3F3F3F));
  Label5->setAutoFillBackground(false);  // transparent
  for (QLabel* l : {Label1, Label2, Label4, Label5}) {
    l->setAlignment(Qt::AlignCenter);
    widenAroundCentre(l);
  }
  // The maker's name and its red second word stay side by side, the pair centred on the
  // panel as designed, each as wide as its text needs.
  const int gap = Label6->x() - (Label3->x() + Label3->width());
  const int centre = (Label3->x() + Label6->x() + Label6->width()) / 2;
  const int nameWidth = std::max(Label3->width(), textWidth(Label3));
  const int wordWidth = std::max(Label6->width(), textWidth(Label6));
  const int left = centre - (nameWidth + gap + wordWidth) / 2;
  Label3->setGeometry(left, Label3->y(), nameWidth, Label3->height());
  Label6->setGeometry(left + nameWidth + gap, Label6->y(), wordWidth, Label6->height());

  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
}

// Placed before the window is mapped, so the move counts from the frame as the main window's does.
void TF4::setVisible(bool visible) {
  if (visible && !isVisible()) FormActivate();
  QDialog::setVisible(visible);
}

bool TF4::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label4) {
    switch (event->type()) {
      case QEvent::Enter:
        Label4MouseEnter();
        break;
      case QEvent::Leave:
        Label4MouseLeave();
        break;
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
            Label4->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
          Label4Click();
        break;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Each showing places the dialog anew at fixed offsets from the main window, unclamped.
void TF4::FormActivate() { move(window_->x() + 124, window_->y() + 80); }

void TF4::BitBtn1Click() { accept(); }

void TF4::Label4MouseEnter() { setTextColour(Label4, QPalette::WindowText, LinkBlue); }

void TF4::Label4MouseLeave() { setTextColour(Label4, QPalette::WindowText, LinkNavy); }

void TF4::Label4Click() { prompts_.openUrl(MakerPage); }
