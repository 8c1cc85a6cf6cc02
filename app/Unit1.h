#pragma once
// The main window: every job is a click handler of this class, and all state the jobs share
// lives here. Handlers are defined where the layout puts them (jobs/<tab>/, ui/).
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/unitvalues.h"
#include "services/prompts.h"
#include "ui/logview.h"

class TF2;
class TForm3;
class TF4;

// The size boxes: a one-line box whose double click toggles auto and manual size.
class TSizeBox : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;
 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// The log pane, with its double click.
class TLogPane : public brelvane::LogView {
  Q_OBJECT
 public:
  using brelvane::LogView::LogView;
 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  // `prompts` answers every modal question; null means the real Qt boxes.
  explicit TForm1(std::unique_ptr<brelvane::Prompts> prompts = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;

  brelvane::Prompts& prompts() { return *prompts_; }

  // Runs a handler as the application does: an error it throws is shown in a message box
  // and the program goes on.
  void guarded(const std::function<void()>& handler);
  // The same for a job button: while another job waits for a tool, it only beeps.
  void guardedJob(const std::function<void()>& handler);
  // Whether a job's handler is running (waiting for a tool, or showing its last boxes).
  bool jobRunning() const { return jobDepth_ > 0; }

  // Fields.
  QString path;       // the program's folder, with a trailing separator
  bool bool_ = true;  // spinner phase ("bool" is a keyword in C++)

  // State holders that are never seen.
  QLabel* l2 = nullptr;             // build option answer: "sparse", "raw" or ""
  QLabel* imgsize = nullptr;        // "000"
  QLabel* foldsize = nullptr;       // "000"
  QLabel* imsize = nullptr;         // "000"
  QPlainTextEdit* Memo3 = nullptr;  // the script buffer
  QPushButton* unpackbtn1 = nullptr;
  QPushButton* BitBtn5 = nullptr;
  QPushButton* unpackbtn2 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* Image2 = nullptr;  // loader for logo.bmp

  // Window.
  TLogPane* Memo1 = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QWidget* TabSheet4 = nullptr;
  QWidget* TabSheet5 = nullptr;
  QWidget* TabSheet6 = nullptr;
  QMenuBar* MainMenu1 = nullptr;
  QAction* Exit1 = nullptr;
  QAction* Option1 = nullptr;
  QAction* N1 = nullptr;
  QAction* About1 = nullptr;
  brelvane::OpenDialog OpenDialog1;

  // "System" tab.
  QFrame* Panel1 = nullptr;
  QGroupBox* RadioGroup1 = nullptr;
  QRadioButton* RadioButton1 = nullptr;
  QRadioButton* RadioButton2 = nullptr;
  QProgressBar* Gauge1 = nullptr;
  TSizeBox* Memo2 = nullptr;
  QLabel* Label2 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* startbtn1 = nullptr;
  QPushButton* browse1 = nullptr;
  QFrame* Panel5 = nullptr;
  QLabel* Image3 = nullptr;

  // "System.New.Dat" tab.
  QFrame* Panel2 = nullptr;
  QGroupBox* RadioGroup2 = nullptr;
  QRadioButton* rb3 = nullptr;
  QRadioButton* rb4 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QPushButton* browse2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QPushButton* browse3 = nullptr;
  TSizeBox* Memob = nullptr;
  QLabel* Label4 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QCheckBox* CheckBox5 = nullptr;
  QPushButton* startbtn2 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QPushButton* Browse4 = nullptr;

  // " Boot" tab.
  QFrame* Panel3 = nullptr;
  TSizeBox* Memoc = nullptr;
  QLabel* Label5 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QPushButton* unpackbtn3 = nullptr;
  QPushButton* repackbtn3 = nullptr;
  QLineEdit* Edit5 = nullptr;
  QPushButton* Browse5 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QCheckBox* CheckBox6 = nullptr;
  QCheckBox* CheckBox7 = nullptr;

  // "Recovery" tab.
  QFrame* Panel4 = nullptr;
  TSizeBox* Memod = nullptr;
  QLabel* Label6 = nullptr;
  QCheckBox* CheckBox4 = nullptr;
  QPushButton* unpackbtn4 = nullptr;
  QPushButton* repackbtn4 = nullptr;
  QLineEdit* Edit6 = nullptr;
  QPushButton* Browse6 = nullptr;
  QPushButton* BitBtn1 = nullptr;

  // "Payload" tab: unpack only.
  QFrame* Panel6 = nullptr;
  QGroupBox* RadioGroup3 = nullptr;
  QRadioButton* rb5 = nullptr;
  QProgressBar* Gauge2 = nullptr;
  QLineEdit* Edit7 = nullptr;
  QPushButton* startbtn3 = nullptr;
  QPushButton* browse7 = nullptr;

  // "Super" tab.
  QFrame* Panel7 = nullptr;
  QGroupBox* RadioGroup4 = nullptr;
  QRadioButton* rb6 = nullptr;
  QRadioButton* rb7 = nullptr;
  QProgressBar* Gauge3 = nullptr;
  TSizeBox* Memoe = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* Edit8 = nullptr;
  QPushButton* startbtn4 = nullptr;
  QPushButton* browse8 = nullptr;

  // Timers, all stopped at start.
  QTimer* Timer2 = nullptr;   // 200 ms
  QTimer* Timer3 = nullptr;   // 300 ms
  QTimer* Timer4 = nullptr;   // 300 ms
  QTimer* Timer7 = nullptr;   // 500 ms
  QTimer* Timer4b = nullptr;  // 300 ms
  QTimer* Timer5 = nullptr;   // 300 ms
  QTimer* Timer6 = nullptr;   // 500 ms

  // Window and menu (app/).
  void FormCreate();
  void Exit1Click();
  void About1Click();
  void Option1Click();

  // The look (ui/).
  void Memo1DblClick();

  // "System" tab (jobs/system/).
  void unpackbtn1Click();
  void browse1Click();
  void RadioButton1Click();
  void RadioButton2Click();
  void Memo2DblClick();
  void startbtn1Click();
  void Timer2Timer();
  void Timer3Timer();

  // "System.New.Dat" tab (jobs/newdat/).
  void browse2Click();
  void browse3Click();
  void Browse4Click();
  void rb3Click();
  void rb4Click();
  void CheckBox5Click();
  void MemobDblClick();
  void unpackbtn2Click();
  void Timer4Timer();
  void Timer7Timer();
  void startbtn2Click();
  void Timer4bTimer();
  void Timer5Timer();
  void Timer6Timer();

  // " Boot" and "Recovery" tabs (jobs/bootrecovery/).
  void Browse5Click();
  void unpackbtn3Click();
  void repackbtn3Click();
  void Browse6Click();
  void unpackbtn4Click();
  void repackbtn4Click();
  void BitBtn1Click();

  // "Payload" tab (jobs/payload/).
  void browse7Click();
  void startbtn3Click();

  // "Super" tab (jobs/super/).
  void browse8Click();
  void rb6Click();
  void rb7Click();
  void MemoeDblClick();
  void startbtn4Click();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose

 private:
  void createControls();        // app/: every control with its initial state and caption
  void createMenu();            // app/
  void applyLook();             // ui/: places, sizes, fonts, colours, pictures, focus order
  void wireWindow();            // app/ and ui/ handlers
  void wireSystemTab();         // jobs/system/
  void wireNewDatTab();         // jobs/newdat/
  void wireBootRecoveryTabs();  // jobs/bootrecovery/
  void wirePayloadTab();        // jobs/payload/
  void wireSuperTab();          // jobs/super/
  void repackSuper();           // jobs/super/: START in Repack mode

  // A close confirmed during a job waits for the job's handler to return.
  void closeAfterJob();

  std::unique_ptr<brelvane::Prompts> prompts_;
  int jobDepth_ = 0;
  bool closePending_ = false;    // confirmed while a job ran
  bool closeConfirmed_ = false;  // the job has returned: close without asking again
};

// The main window and the three dialogs, created at start-up in this order.
extern TForm1* Form1;
extern TF2* F2;
extern TForm3* Form3;
extern TF4* F4;
