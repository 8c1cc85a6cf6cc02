#include "window_support.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>

#include <QTimer>
#include <cstring>

#include "app/Unit1.h"
#include "app/startup.h"
#include "services/paths.h"
#include "services/process.h"

using brelvane::Answer;
using brelvane::BoxKind;

namespace testsupport {

namespace {
QString kindName(BoxKind kind) {
  switch (kind) {
    case BoxKind::Plain:
      return "Plain";
    case BoxKind::Information:
      return "Information";
    case BoxKind::Confirmation:
      return "Confirmation";
    case BoxKind::Error:
      return "Error";
  }
  return "?";
}
}  // namespace

Answer ScriptedPrompts::message(BoxKind kind, const QString& text) {
  log << kindName(kind) + ": " + text;
  if (kind == BoxKind::Plain || kind == BoxKind::Error) return Answer::Ok;
  if (answers.empty()) {
    unexpected << kindName(kind) + ": " + text;
    return kind == BoxKind::Information ? Answer::Yes : Answer::No;
  }
  Answer a = answers.front();
  answers.pop_front();
  return a;
}

bool ScriptedPrompts::openFile(brelvane::OpenDialog& dialog) {
  log << "openFile: " + dialog.Filter + " | " + dialog.InitialDir;
  lastOpenDialog = dialog;
  if (files.empty()) {
    unexpected << "openFile";
    return false;
  }
  QString f = files.front();
  files.pop_front();
  if (f.isEmpty()) return false;
  dialog.FileName = f;
  return true;
}

bool ScriptedPrompts::selectFolder(const QString& title, QString& folder) {
  log << "selectFolder: " + title;
  if (folders.empty()) {
    unexpected << "selectFolder";
    return false;
  }
  QString f = folders.front();
  folders.pop_front();
  if (f.isEmpty()) return false;
  folder = f;
  return true;
}

void ScriptedPrompts::openFolder(const QString& folder) { log << "openFolder: " + folder; }
void ScriptedPrompts::openUrl(const QString& url) { log << "openUrl: " + url; }
void ScriptedPrompts::beep() { log << "beep"; }

int ScriptedPrompts::showModal(QDialog& dialog) {
  log << "modal: " + dialog.objectName();
  if (modals.empty()) {
    unexpected << "modal: " + dialog.objectName();
    return 0;
  }
  auto act = std::move(modals.front());
  modals.pop_front();
  return act(dialog);
}

QStringList ScriptedPrompts::messages() const {
  QStringList out;
  for (const QString& l : log)
    for (const char* k : {"Plain: ", "Information: ", "Confirmation: ", "Error: "})
      if (l.startsWith(k)) out << l.mid(static_cast<int>(strlen(k)));
  return out;
}

WindowFixture::WindowFixture(bool realDialogs) {
  previousCwd_ = fs::current_path();
  // A Bin of our own, with links to the built tools: a job's batch file and log never meet
  // another test's, and a test may remove a tool without touching the build.
  fs::create_directory(dir_ / "Bin");
  for (const auto& tool : fs::directory_iterator(BRELVANE_BIN_DIR))
    fs::create_symlink(tool.path(), dir_ / "Bin" / tool.path().filename());
  fs::current_path(dir_.path());
  brelvane::overrideProgramFolder(QString::fromStdString(dir_.path().string() + "/"));
  if (realDialogs) {
    form_ = createApplicationForms();
    return;
  }
  auto prompts = std::make_unique<ScriptedPrompts>();
  prompts_ = prompts.get();
  form_ = createApplicationForms(std::move(prompts));
}

WindowFixture::~WindowFixture() {
  destroyApplicationForms();
  brelvane::overrideProgramFolder(QString());
  fs::current_path(previousCwd_);
}

QStringList logLines(TForm1& form) { return form.Memo1->toPlainText().split('\n'); }

void gateTool(WindowFixture& fixture, const std::string& name) {
  const fs::path tool = fixture / "Bin" / name;
  fs::remove(tool);
  writeFile(tool, "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.02; done\nexec '" + binTool(name).string() +
                      "' \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
}

void whenTheToolRuns(const fs::path& toolDir, std::function<void()> act) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, toolDir, act] {
    if (brelvane::waitDepth() == 0) return;
    poll->stop();
    poll->deleteLater();
    act();
    writeFile(toolDir / "go", "");
  });
  poll->start();
}

ModalDriver::ModalDriver() : timer_(new QTimer) {
  timer_->setInterval(10);
  QObject::connect(timer_, &QTimer::timeout, [this] { poll(); });
  timer_->start();
}

ModalDriver::~ModalDriver() { delete timer_; }

void ModalDriver::then(std::function<void(QDialog&)> act) { acts_.push_back(std::move(act)); }

void ModalDriver::poll() {
  auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  if (!dialog || !dialog->isVisible() || dialog->property("driven").toBool()) return;
  dialog->setProperty("driven", true);
  // A dialog shown again (the build option dialog lives as long as the program) is new again.
  QObject::connect(
      dialog, &QDialog::finished, dialog, [dialog] { dialog->setProperty("driven", false); },
      Qt::SingleShotConnection);
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) texts << box->text();
  if (acts_.empty()) {
    unexpected << dialog->metaObject()->className() + QString(": ") +
                      (qobject_cast<QMessageBox*>(dialog) ? texts.last() : dialog->objectName());
    dialog->reject();
    return;
  }
  auto act = std::move(acts_.front());
  acts_.pop_front();
  act(*dialog);
}

void ModalDriver::press(QDialog& dialog, int key) {
  QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &up);
}

void ModalDriver::choose(QDialog& dialog, const QString& path) {
  auto* files = qobject_cast<QFileDialog*>(&dialog);
  ASSERT_NE(files, nullptr) << "not a file dialog: " << dialog.metaObject()->className();
  files->selectFile(path);
  static_cast<QDialog*>(files)->accept();  // QFileDialog::accept, through the public base
}

std::unique_ptr<TestMount> TestMount::readOnly(const fs::path& dir) {
  const std::string d = dir.string();
  if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    if (::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
      return std::unique_ptr<TestMount>(new TestMount(dir, true));
    ::umount(d.c_str());
  }
  if (::geteuid() == 0) return nullptr;  // root writes through any permission
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  return std::unique_ptr<TestMount>(new TestMount(dir, false));
}

std::unique_ptr<TestMount> TestMount::smallDisk(const fs::path& dir, std::size_t bytes) {
  fs::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
  return std::unique_ptr<TestMount>(new TestMount(dir, true));
}

TestMount::~TestMount() {
  if (mounted_)
    ::umount2(dir_.c_str(), MNT_DETACH);
  else
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace testsupport
