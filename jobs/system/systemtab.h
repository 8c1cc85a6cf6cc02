#pragma once
// Small pieces the "System" tab's handlers and its build option dialog share.
#include <QColor>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QObject;
class QPlainTextEdit;
class QProgressBar;
class QRadioButton;

namespace brelvane::systemtab {

// The prompts Edit1 holds when nothing is chosen.
inline const QString kSelectFile = "Please, Select the system file !";
inline const QString kSelectFolder = "Select the system folder, please !";

// Everything after the last path separator (or drive colon), and everything up to and
// including it.
QString fileNamePart(const QString& path);
QString folderPart(const QString& path);

// Whole megabytes, truncated, as the size box shows them.
QString megabytes(int64_t bytes);

// The size of a file in bytes; throws HandlerError naming the file when it cannot be read.
int64_t measureOrFail(const QString& file);

// Whether a path can stand inside double quotes on a command line and still name the same
// file: no double quote, no line break, and (outside Windows) no backslash, which the
// command line layer reads as a separator.
bool fitsCommandLine(const QString& path);
QString unfitPathMessage(const QString& path);

// The log pane's lines replaced at once, and a text file's lines (CR LF or LF; a final
// line break ends the last line).
void setLines(QPlainTextEdit* memo, const QStringList& lines);
QStringList readLines(const QString& file);

// The gauge's fore colour is its highlight.
QColor gaugeColour(const QProgressBar* gauge);
void setGaugeColour(QProgressBar* gauge, const QColor& colour);
// Sets the gauge's progress, clamped to its range.
void setGaugeProgress(QProgressBar* gauge, int64_t progress);

// Runs `handler` when a click makes the radio button checked; a click on the button that
// is checked already runs nothing.
void onBecomesChecked(QRadioButton* button, QObject* context, std::function<void()> handler);

}  // namespace brelvane::systemtab
