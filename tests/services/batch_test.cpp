// The batch layer: the line shapes the jobs write, run without a shell.
#include "services/batch.h"
#include "fixture.h"
#include "services/process.h"

using namespace brelvane;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::fs::exists;

namespace {

class BatchTest : public ServiceTest {
 protected:
  // Writes the lines as a job would, runs the script through RunAndWait, deletes it.
  // Returns what RunAndWait gives back: the last error line no file took.
  QString runScript(const QStringList& lines) {
    writeBatchFile("Bin\\job.bat", lines);
    const QString error = RunAndWait("Bin\\job.bat", 0);
    deleteBatchFile("Bin\\job.bat");
    EXPECT_FALSE(exists(work_ / "Bin" / "job.bat"));
    return error;
  }
};

struct LineCase {
  const char* name;
  QStringList lines;
  const char* file;      // the file to look at afterwards
  const char* expected;  // its content
};

class BatchLines : public BatchTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(BatchLines, RunsAsTheCommandInterpreterWould) {
  writeFile(work_ / "old.txt", "old");
  writeFile(work_ / "taken.txt", "taken");
  runScript(GetParam().lines);
  EXPECT_EQ(readFile(work_ / GetParam().file), GetParam().expected);
}

const char* const kNotRecognized =
    "'bin\\missing' is not recognized as an internal or external command,\r\n"
    "operable program or batch file.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Shapes, BatchLines,
    ::testing::Values(LineCase{"quoted_and_bare_arguments_appended",
                               {"bin\\argecho \"a b\" c >> out.txt 2<&1", "Bin\\ArgEcho d >> out.txt"},
                               "out.txt",
                               "a b|c\nd\n"},
                      LineCase{"program_given_by_a_quoted_path_with_blanks",
                               {"\"..\\work dir\\Bin\\ArgEcho\" q >> out.txt"},
                               "out.txt",
                               "q\n"},
                      LineCase{"errors_merged_only_with_2_lt_amp_1",
                               {"Bin\\ArgEcho stderr >> a.txt 2<&1", "Bin\\ArgEcho stderr >> b.txt"},
                               "b.txt",
                               "out\n"},
                      LineCase{"echo_keeps_the_blank_before_the_redirection",
                               {"echo back output: recovery-new.img >> log.txt"},
                               "log.txt",
                               "back output: recovery-new.img \r\n"},
                      LineCase{"missing_program_reports_into_the_merged_log",
                               {"bin\\missing --x >> log.txt 2<&1"},
                               "log.txt",
                               kNotRecognized},
                      LineCase{"ren_renames", {"ren old.txt new.txt"}, "new.txt", "old"},
                      LineCase{"ren_never_replaces", {"ren old.txt taken.txt"}, "taken.txt", "taken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchTest, MergedErrorsGoToTheLog) {
  runScript({"Bin\\ArgEcho stderr >> a.txt 2<&1"});
  const std::string log = readFile(work_ / "a.txt");
  EXPECT_NE(log.find("out"), std::string::npos);
  EXPECT_NE(log.find("err"), std::string::npos);
}

// A tool's error stream that no line redirects, and the interpreter's own complaints, are
// the reason handed back; what went into a log file stays there.
TEST_F(BatchTest, ReturnsTheLastErrorLineNoFileTook) {
  const std::pair<QStringList, QString> cases[] = {
      {{"Bin\\ArgEcho stderr >> b.txt"}, "err"},
      {{"Bin\\ArgEcho stderr >> a.txt 2<&1"}, ""},
      {{"bin\\missing --x"},
       "'bin\\missing' is not recognized as an internal or external command, operable program or batch "
       "file."},
      {{"bin\\missing --x >> log.txt 2<&1"}, ""},
      {{"Bin\\ArgEcho stderr >> b.txt", "ren old.txt taken.txt"},
       "A duplicate file name exists, or the file cannot be found."},
  };
  for (const auto& [lines, error] : cases) {
    writeFile(work_ / "old.txt", "old");
    writeFile(work_ / "taken.txt", "taken");
    EXPECT_EQ(runScript(lines), error) << lines.join(" / ").toStdString();
  }
}

TEST_F(BatchTest, APipedLineRunsNothing) {
  runScript({"Bin\\ArgEcho x > out.txt | Bin\\ArgEcho y"});
  EXPECT_FALSE(exists(work_ / "out.txt"));
  EXPECT_FALSE(exists(work_ / "args.txt"));
}

// A script left behind by an interrupted run never runs in place of the job's own lines.
TEST_F(BatchTest, ALeftoverScriptIsReplacedByTheJobsLines) {
  writeFile(work_ / "Bin" / "job.bat", "@echo off\r\nBin\\ArgEcho stale >> out.txt\r\n");
  writeBatchFile("Bin\\job.bat", {"Bin\\ArgEcho fresh >> out.txt"});
  EXPECT_EQ(readFile(work_ / "Bin" / "job.bat"), "@echo off\r\nBin\\ArgEcho fresh >> out.txt\r\n");
  RunAndWait("Bin\\job.bat", 0);
  EXPECT_EQ(readFile(work_ / "out.txt"), "fresh\n");
}

TEST_F(BatchTest, AScriptThatCannotBeWrittenRaisesAnErrorNamingIt) {
  try {
    writeBatchFile("NoSuchFolder\\job.bat", {"x"});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("NoSuchFolder\\job.bat"), std::string::npos) << e.what();
  }
}

}  // namespace
