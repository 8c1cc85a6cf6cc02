// The real prompt layer, answered through its real widgets as a user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

#include "support.h"
#include "ui/qtprompts.h"

using namespace brelvane;

namespace {

// Runs `act` on the first modal window that shows up after this call.
void whenModalShows(std::function<void(QWidget*)> act) {
  // The timer lives on the heap because this function returns before any dialog exists. It ticks
  // inside the event loop that the dialog itself runs while the caller is blocked in it.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // Stopped before `act` runs: `act` may spin the event loop itself, as the file dialog test
    // does with qWaitFor, and a further tick there would run it twice. deleteLater is used because
    // this code runs inside the timer's own signal.
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start();
}

// The cast is unchecked, so `box` must be a QMessageBox. button() gives null for a button the box
// lacks, so clickNo belongs only to cases whose box has a No button.
QAbstractButton* buttonOf(QWidget* box, QMessageBox::StandardButton which) {
  return static_cast<QMessageBox*>(box)->button(which);
}

struct BoxCase {
  const char* name;
  BoxKind kind;
  std::function<void(QWidget*)> act;
  Answer expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxAnswers : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxAnswers, GiveWhatTheUserDid) {
  // Armed first, because message() does not return until the box is answered.
  whenModalShows(GetParam().act);
  QtPrompts prompts(nullptr);
  EXPECT_EQ(prompts.message(GetParam().kind, "Sparse image created in current directory !"),
            GetParam().expected);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

const auto closeBox = [](QWidget* box) { box->close(); };  // what the title bar's close box sends
const auto escape = [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); };
const auto enter = [](QWidget* box) { QTest::keyClick(box, Qt::Key_Return); };
const auto clickYes = [](QWidget* box) { buttonOf(box, QMessageBox::Yes)->click(); };
const auto clickNo = [](QWidget* box) { buttonOf(box, QMessageBox::No)->click(); };

// Escape and the close box give Closed when Yes is the only button, but No when the box also
// offers No. The generator at the end turns each name into the test's suffix, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    QtPrompts, BoxAnswers,
    ::testing::Values(BoxCase{"yes_only_close_box", BoxKind::Information, closeBox, Answer::Closed},
                      BoxCase{"yes_only_escape", BoxKind::Information, escape, Answer::Closed},
                      BoxCase{"yes_only_yes", BoxKind::Information, clickYes, Answer::Yes},
                      BoxCase{"yes_only_enter", BoxKind::Information, enter, Answer::Yes},
                      BoxCase{"yes_no_yes", BoxKind::Confirmation, clickYes, Answer::Yes},
                      BoxCase{"yes_no_no", BoxKind::Confirmation, clickNo, Answer::No},
                      BoxCase{"yes_no_escape", BoxKind::Confirmation, escape, Answer::No},
                      BoxCase{"yes_no_close_box", BoxKind::Confirmation, closeBox, Answer::No}),
    [](const auto& info) { return std::string(info.param.name); });

// The names the dialog's file list shows once it has read the folder.
QStringList listed(QFileDialog* dialog) {
  // These are the object names inside Qt's own dialog. Without such a view the list comes back
  // empty, and the waits below then time out instead of crashing.
  auto* view = dialog->findChild<QAbstractItemView*>(
      dialog->viewMode() == QFileDialog::Detail ? QStringLiteral("treeView") : QStringLiteral("listView"));
  QStringList names;
  if (!view) return names;
  const QModelIndex root = view->rootIndex();
  for (int row = 0; row < view->model()->rowCount(root); ++row)
    names << view->model()->index(row, 0, root).data().toString();
  // Sorted so that the comparisons do not depend on the order the view shows.
  names.sort();
  return names;
}

// "Tous les fichiers" lists every file, also names without a dot; the first entry only
// the exact name.
TEST(FileDialog, FiltersListWhatTheyName) {
  testsupport::TempDir work;
  testsupport::fs::create_directory(work / "Bin");
  for (const char* name : {"boot.img", "boot", "kernel", "system_a"})
    testsupport::writeFile(work / name, "x");
  const auto q = [](const testsupport::fs::path& p) { return QString::fromStdString(p.string()); };
  QStringList exactOnly, all;
  whenModalShows([&](QWidget* modal) {
    auto* dialog = static_cast<QFileDialog*>(modal);
    // The dialog reads the folder in the background, so the list is polled for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(dialog).contains("boot.img"); }, 5000));
    exactOnly = listed(dialog);
    dialog->selectNameFilter(dialog->nameFilters().at(1));
    // "boot" is hidden by the first filter, so its appearance proves that the second one has taken
    // effect.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(dialog).contains("boot"); }, 5000));
    all = listed(dialog);
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    QTest::keyClicks(name, "kernel");
    QTest::keyClick(name, Qt::Key_Return);
    if (dialog->isVisible()) dialog->reject();  // not chosen: the test fails without hanging
  });
  QtPrompts prompts(nullptr);
  OpenDialog open{"Boot IMG|boot.img|Tous les fichiers|*.*", q(work.path()), {}};
  // An assertion, not an expectation: if nothing was chosen the test ends here and the lists are
  // not compared.
  ASSERT_TRUE(prompts.openFile(open));
  EXPECT_EQ(exactOnly, (QStringList{"Bin", "boot.img"}));  // folders show under every filter
  EXPECT_EQ(all, (QStringList{"Bin", "boot", "boot.img", "kernel", "system_a"}));
  EXPECT_EQ(open.FileName, q(work / "kernel"));
}

}  // namespace
