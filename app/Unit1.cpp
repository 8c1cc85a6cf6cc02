/*
 * Builds the main window and sets the rules its handlers run under. The constructor creates the
 * controls, has them styled and wired, then runs the start-up handler. guarded turns exceptions
 * into message boxes, and guardedJob adds a refusal to start while a tool is waited for and a
 * count of running handlers in jobDepth_. closeEvent reads that count: a close confirmed during a
 * job is kept in closePending_ and carried out by closeAfterJob once the outermost job has
 * returned.
 */
#include "app/Unit1.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QMenu>

#include "services/errors.h"
#include "services/paths.h"
#include "services/process.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "ui/buttons.h"
#include "ui/lookkit.h"
#include "ui/qtprompts.h"

using namespace brelvane;

// Null until createApplicationForms sets them. Form1 is still null while TForm1's constructor
// runs, so code reached from there has to use `this`.
TForm1* Form1 = nullptr;
TF2* F2 = nullptr;
TForm3* Form3 = nullptr;
TF4* F4 = nullptr;

// The base class goes first, so the line edit has made its own word selection before handlers of
// doubleClicked run.
void TSizeBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QLineEdit::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

void TLogPane::mouseDoubleClickEvent(QMouseEvent* event) {
  brelvane::LogView::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

// The order matters, because the control pointers start null: wireWindow connects Memo1 from
// createControls and the actions from createMenu, and FormCreate uses Gauge1, Image2, Image3 and
// Panel5.
TForm1::TForm1(std::unique_ptr<Prompts> prompts, QWidget* parent)
    : QMainWindow(parent), prompts_(prompts ? std::move(prompts) : std::make_unique<QtPrompts>(this)) {
  // These values are global to the process, not members, so a second window would otherwise start
  // with the sizes the first one left.
  resetUnitValues();
  createControls();
  createMenu();
  applyLook();
  wireWindow();
  wireSystemTab();
  wireNewDatTab();
  wireBootRecoveryTabs();
  wirePayloadTab();
  wireSuperTab();
  pressOnEnter(this);
  // An unreadable logo.bmp ends in a message box here; unguarded, the exception would leave the
  // constructor and there would be no window.
  guarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

// Only std::exception and types derived from it are caught; anything else passes on to the caller.
// What the handler changed before it threw stays changed.
void TForm1::guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    prompts_->message(BoxKind::Error, QString::fromStdString(e.what()));
  }
}

void TForm1::guardedJob(const std::function<void()>& handler) {
  // A job waiting for a tool holds the working directory, the script buffer and the size
  // values; a second job started inside that wait would corrupt them.
  if (waitDepth() > 0) {
    prompts_->beep();
    return;
  }
  // Lowers the count when the function is left, also by an exception that guarded lets through.
  // That is after the test below, which therefore still counts this job.
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(jobDepth_);
  guarded(handler);
  // 1 means the outermost job; a nested one sees 2 and leaves the close to its caller. The call
  // has to be queued: made directly, closeAfterJob would still find jobRunning() true and return
  // without closing.
  if (jobDepth_ == 1 && closePending_)
    QMetaObject::invokeMethod(this, &TForm1::closeAfterJob, Qt::QueuedConnection);
}

void TForm1::closeAfterJob() {
  // Tested again because, since the call was queued, the user may have answered No to another
  // close, or a new job may have begun. That job queues its own call when it ends.
  if (!closePending_ || jobRunning()) return;
  closeConfirmed_ = true;
  close();
}

namespace {
using look::make;

QPushButton* button(QWidget* parent, const char* name, const QString& caption) {
  auto* b = make<QPushButton>(parent, name);
  b->setText(caption);
  return b;
}

// The box starts ticked in either case; with `enabled` false the user sees the tick but cannot
// remove it.
QCheckBox* checkBox(QWidget* parent, const char* name, const QString& caption, bool enabled) {
  auto* c = make<QCheckBox>(parent, name);
  c->setText(caption);
  c->setChecked(true);
  c->setEnabled(enabled);
  return c;
}

QLabel* label(QWidget* parent, const char* name, const QString& caption) {
  auto* l = make<QLabel>(parent, name);
  l->setText(caption);
  return l;
}

TSizeBox* sizeBox(QWidget* parent, const char* name) {
  auto* m = make<TSizeBox>(parent, name);
  m->setText("000");
  m->setReadOnly(true);
  return m;
}

// Read-only blocks typing but not setText, so the path shown is one that code has put there.
QLineEdit* pathBox(QWidget* parent, const char* name) {
  auto* e = make<QLineEdit>(parent, name);
  e->setReadOnly(true);
  return e;
}

// Setting the interval does not start the timer; it stays idle until start() is called. The parent
// deletes it.
QTimer* timer(QObject* parent, const char* name, int interval) {
  auto* t = new QTimer(parent);
  t->setObjectName(name);
  t->setInterval(interval);
  return t;
}
}  // namespace

void TForm1::createControls() {
  auto* central = make<QWidget>(this, "Form1Client");
  setCentralWidget(central);

  // State holders: hidden, or placed where the fixed-size window never shows them.
  l2 = label(central, "l2", "Image File size");
  l2->hide();
  imgsize = label(central, "imgsize", "000");
  foldsize = label(central, "foldsize", "000");
  imsize = label(central, "imsize", "000");
  imsize->hide();
  Memo3 = make<QPlainTextEdit>(central, "Memo3");
  Memo3->setPlainText("");
  Memo3->hide();
  unpackbtn1 = button(central, "unpackbtn1", "Unpack");
  BitBtn5 = button(central, "BitBtn5", "Unpack dat");
  unpackbtn2 = button(central, "unpackbtn2", "Unpack2");
  ProgressBar1 = make<QProgressBar>(central, "ProgressBar1");
  // An empty range makes Qt draw a busy indicator instead of a percentage.
  ProgressBar1->setRange(0, 0);
  ProgressBar1->hide();
  Image2 = make<QLabel>(central, "Image2");
  Image2->hide();

  Memo1 = make<TLogPane>(central, "Memo1");
  PageControl1 = make<QTabWidget>(central, "PageControl1");
  // The pages are made without a parent because addTab takes them over. The order of the addTab
  // calls gives the tab indexes, "System" being 0.
  TabSheet1 = make<QWidget>(nullptr, "TabSheet1");
  TabSheet2 = make<QWidget>(nullptr, "TabSheet2");
  TabSheet3 = make<QWidget>(nullptr, "TabSheet3");
  TabSheet4 = make<QWidget>(nullptr, "TabSheet4");
  TabSheet5 = make<QWidget>(nullptr, "TabSheet5");
  TabSheet6 = make<QWidget>(nullptr, "TabSheet6");
  PageControl1->addTab(TabSheet1, "System");
  PageControl1->addTab(TabSheet2, "System.New.Dat");
  PageControl1->addTab(TabSheet3, " Boot");
  PageControl1->addTab(TabSheet4, "Recovery");
  PageControl1->addTab(TabSheet5, "Payload");
  PageControl1->addTab(TabSheet6, "Super");
  PageControl1->setCurrentIndex(0);

  // "System".
  Panel1 = make<QFrame>(TabSheet1, "Panel1");
  RadioGroup1 = make<QGroupBox>(Panel1, "RadioGroup1");
  // Both radio buttons are given Panel1 as parent, not the group box. Qt makes radio buttons
  // exclusive among siblings, so moving just one of them elsewhere would let both be on.
  RadioButton1 = make<QRadioButton>(Panel1, "RadioButton1");
  RadioButton1->setText("Unpack ");
  RadioButton1->setChecked(true);
  RadioButton2 = make<QRadioButton>(Panel1, "RadioButton2");
  RadioButton2->setText("Repack");
  Gauge1 = make<QProgressBar>(Panel1, "Gauge1");
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  Memo2 = sizeBox(Panel1, "Memo2");
  Label2 = label(Panel1, "Label2", "Mb");
  CheckBox1 = checkBox(Panel1, "CheckBox1", "Auto Size", false);
  Edit1 = pathBox(Panel1, "Edit1");
  startbtn1 = button(Panel1, "startbtn1", "START");
  browse1 = button(Panel1, "browse1", " Browse");
  Panel5 = make<QFrame>(Panel1, "Panel5");
  Image3 = make<QLabel>(Panel5, "Image3");

  // "System.New.Dat".
  Panel2 = make<QFrame>(TabSheet2, "Panel2");
  RadioGroup2 = make<QGroupBox>(Panel2, "RadioGroup2");
  rb3 = make<QRadioButton>(Panel2, "rb3");
  rb3->setText("Unpack ");
  rb3->setChecked(true);
  rb4 = make<QRadioButton>(Panel2, "rb4");
  rb4->setText("Repack");
  Edit2 = pathBox(Panel2, "Edit2");
  browse2 = button(Panel2, "browse2", "Browse");
  Edit3 = pathBox(Panel2, "Edit3");
  browse3 = button(Panel2, "browse3", "Browse");
  Memob = sizeBox(Panel2, "Memob");
  Label4 = label(Panel2, "Label4", "Mb");
  CheckBox2 = checkBox(Panel2, "CheckBox2", "Auto Size", false);
  CheckBox5 = checkBox(Panel2, "CheckBox5", "Default AOSP Contexts", true);
  startbtn2 = button(Panel2, "startbtn2", "START");
  Edit4 = pathBox(Panel2, "Edit4");
  Edit4->setEnabled(false);
  Browse4 = button(Panel2, "Browse4", "Browse");
  Browse4->setEnabled(false);

  // " Boot".
  Panel3 = make<QFrame>(TabSheet3, "Panel3");
  Memoc = sizeBox(Panel3, "Memoc");
  Memoc->setEnabled(false);
  Label5 = label(Panel3, "Label5", "Ko");
  CheckBox3 = checkBox(Panel3, "CheckBox3", "Auto Size", false);
  unpackbtn3 = button(Panel3, "unpackbtn3", "Unpack");
  repackbtn3 = button(Panel3, "repackbtn3", "Repack");
  repackbtn3->setEnabled(false);
  Edit5 = pathBox(Panel3, "Edit5");
  Browse5 = button(Panel3, "Browse5", " Browse");
  GroupBox1 = make<QGroupBox>(Panel3, "GroupBox1");
  CheckBox6 = checkBox(GroupBox1, "CheckBox6", " MTK Boot", false);
  CheckBox7 = checkBox(GroupBox1, "CheckBox7", " STD Boot", false);

  // "Recovery".
  Panel4 = make<QFrame>(TabSheet4, "Panel4");
  Memod = sizeBox(Panel4, "Memod");
  Memod->setEnabled(false);
  Label6 = label(Panel4, "Label6", "Ko");
  CheckBox4 = checkBox(Panel4, "CheckBox4", "Auto Size", false);
  unpackbtn4 = button(Panel4, "unpackbtn4", "Unpack");
  repackbtn4 = button(Panel4, "repackbtn4", "Repack");
  repackbtn4->setEnabled(false);
  Edit6 = pathBox(Panel4, "Edit6");
  Browse6 = button(Panel4, "Browse6", " Browse");
  BitBtn1 = button(Panel4, "BitBtn1", "Open folder");

  // "Payload".
  Panel6 = make<QFrame>(TabSheet5, "Panel6");
  RadioGroup3 = make<QGroupBox>(Panel6, "RadioGroup3");
  rb5 = make<QRadioButton>(Panel6, "rb5");
  rb5->setText("Unpack ");
  rb5->setChecked(true);
  Gauge2 = make<QProgressBar>(Panel6, "Gauge2");
  Gauge2->setRange(0, 100);
  Gauge2->setValue(0);
  Edit7 = pathBox(Panel6, "Edit7");
  startbtn3 = button(Panel6, "startbtn3", "START");
  // A disabled button ignores click() from code as well as the mouse, so a handler has to enable
  // it first.
  startbtn3->setEnabled(false);
  browse7 = button(Panel6, "browse7", " Browse");

  // "Super".
  Panel7 = make<QFrame>(TabSheet6, "Panel7");
  RadioGroup4 = make<QGroupBox>(Panel7, "RadioGroup4");
  rb6 = make<QRadioButton>(Panel7, "rb6");
  rb6->setText("Unpack ");
  rb6->setChecked(true);
  rb7 = make<QRadioButton>(Panel7, "rb7");
  rb7->setText("Repack");
  Gauge3 = make<QProgressBar>(Panel7, "Gauge3");
  Gauge3->setRange(0, 100);
  Gauge3->setValue(0);
  Memoe = sizeBox(Panel7, "Memoe");
  Label7 = label(Panel7, "Label7", "Mb");
  Edit8 = pathBox(Panel7, "Edit8");
  startbtn4 = button(Panel7, "startbtn4", "START");
  startbtn4->setEnabled(false);
  browse8 = button(Panel7, "browse8", " Browse");

  Timer2 = timer(this, "Timer2", 200);
  Timer3 = timer(this, "Timer3", 300);
  Timer4 = timer(this, "Timer4", 300);
  Timer7 = timer(this, "Timer7", 500);
  Timer4b = timer(this, "Timer4b", 300);
  Timer5 = timer(this, "Timer5", 300);
  Timer6 = timer(this, "Timer6", 500);
}

void TForm1::createMenu() {
  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  QMenu* file = MainMenu1->addMenu("File");
  Exit1 = file->addAction("Exit");
  Exit1->setObjectName("Exit1");
  QMenu* settings = MainMenu1->addMenu("Settings");
  Option1 = settings->addAction("Option");
  Option1->setObjectName("Option1");
  // While disabled, the action does not emit triggered, so the menu does not reach Option1Click.
  Option1->setEnabled(false);
  // An ordinary action with dashes for text, not a Qt separator; wireWindow connects nothing to
  // it.
  N1 = settings->addAction("------------");
  N1->setObjectName("N1");
  About1 = settings->addAction("About");
  About1->setObjectName("About1");
}

// These use guarded, not guardedJob, so they still answer while a job waits for a tool. That is
// how Exit can reach closeEvent in the middle of a job.
void TForm1::wireWindow() {
  connect(Exit1, &QAction::triggered, this, [this] { guarded([this] { Exit1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { guarded([this] { About1Click(); }); });
  connect(Option1, &QAction::triggered, this, [this] { guarded([this] { Option1Click(); }); });
  connect(Memo1, &TLogPane::doubleClicked, this, [this] { guarded([this] { Memo1DblClick(); }); });
}

void TForm1::FormCreate() {
  Gauge1->setValue(0);
  // Set before the logo test, whose early return would otherwise leave it empty.
  path = programFolder();
  // Only the working directory at start-up is looked at.
  if (!QFileInfo::exists("logo.bmp")) return;
  QImageReader reader("logo.bmp", "bmp");
  const QImage picture = reader.read();
  if (picture.isNull()) raiseError("Cannot load \"logo.bmp\": " + reader.errorString());
  Image2->setPixmap(QPixmap::fromImage(picture));
  Image2->resize(picture.size());
  // A logo of exactly 200 x 55 is accepted; one of 201 x 40 or 120 x 56 is dropped without a
  // message, and Image3 stays without a picture.
  if (picture.height() > 55 || picture.width() > 200) {
    Image2->clear();
    return;
  }
  Image3->setPixmap(QPixmap::fromImage(picture));
  // A smaller logo is stretched to fill the label, without keeping its proportions.
  Image3->setScaledContents(true);
  Image3->setAutoFillBackground(true);  // opaque
  // Read once, so applyLook must have sized Panel5 already; a later change of the panel would not
  // move the picture.
  Image3->setGeometry(Panel5->contentsRect());
  Image2->clear();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!closeConfirmed_) {
    const bool yes = prompts_->message(BoxKind::Confirmation, "Do you want to exit ?") == Answer::Yes;
    // A job's tool is never stopped and its output never judged half-written: the job runs
    // to its end, then the program ends. The last answer counts.
    if (!yes || jobRunning()) {
      // Yes followed by No during the same job leaves this false, so the window stays open when
      // the job ends.
      closePending_ = yes;
      event->ignore();
      return;
    }
  }
  // Both flags are cleared so that a window shown again after closing asks its question again.
  closePending_ = false;
  closeConfirmed_ = false;
  event->accept();
}

// close() goes through closeEvent, so the menu asks the same question as the window's close
// button.
void TForm1::Exit1Click() { close(); }

void TForm1::About1Click() { prompts_->showModal(*F4); }

void TForm1::Option1Click() { F2->show(); }
