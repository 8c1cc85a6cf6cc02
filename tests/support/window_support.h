#pragma once
// Driving the window in tests: a scripted prompt seam that records every prompt and gives
// queued answers, and a fixture with a temporary program folder whose Bin/ holds the real tools.
#include <QDialog>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>

#include "services/prompts.h"
#include "support.h"

class TForm1;

namespace testsupport {

class ScriptedPrompts : public brelvane::Prompts {
 public:
  // Every prompt in order: "Plain: text", "Error: text", "Information: text",
  // "Confirmation: text", "openFile: FILTER | INITIALDIR", "selectFolder: TITLE",
  // "openFolder: PATH", "openUrl: URL", "beep", "modal: OBJECTNAME".
  QStringList log;
  QStringList unexpected;  // prompts that found no queued answer

  std::deque<brelvane::Answer> answers;  // Information and Confirmation boxes (Plain/Error answer Ok)
  std::deque<QString> files;             // openFile: a path, or "" for Cancel
  std::deque<QString> folders;           // selectFolder: a path, or "" for Cancel
  // showModal: acts on the dialog (click its buttons...) and returns its result.
  std::deque<std::function<int(QDialog&)>> modals;

  brelvane::OpenDialog lastOpenDialog;

  brelvane::Answer message(brelvane::BoxKind kind, const QString& text) override;
  bool openFile(brelvane::OpenDialog& dialog) override;
  bool selectFolder(const QString& title, QString& folder) override;
  void openFolder(const QString& folder) override;
  void openUrl(const QString& url) override;
  void beep() override;
  int showModal(QDialog& dialog) override;

  // The texts of the message boxes only (any kind), in order.
  QStringList messages() const;
};

// A window test: a temporary program folder (with a Bin of links to the built tools) made the working
// directory and the program's folder, and the four forms created with scripted prompts.
class WindowFixture {
 public:
  WindowFixture();
  ~WindowFixture();
  TForm1& form() { return *form_; }
  ScriptedPrompts& prompts() { return *prompts_; }
  const fs::path& programFolder() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  fs::path previousCwd_;
  ScriptedPrompts* prompts_ = nullptr;
  TForm1* form_ = nullptr;
};

// Lines of the log pane.
QStringList logLines(TForm1& form);

// Puts a script in place of a tool in the program folder's Bin: it waits until a file "go"
// exists in its working directory, then runs the real tool.
void gateTool(WindowFixture& fixture, const std::string& name);
// Once a job waits for its tool, runs `act` (the tool is surely running then), then lets
// a gated tool go by writing "go" into `toolDir`. Call it before starting the job.
void whenTheToolRuns(const fs::path& toolDir, std::function<void()> act);

}  // namespace testsupport
