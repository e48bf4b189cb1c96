// What zelkconv does with its command line: help and version without a
// display, a folder or files handed over by a file manager.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>

#include "UiTestSupport.h"
#include "ui/ConverterDlg.h"

namespace {


QStringList Selected(const CConverterDlg& window) {
  QStringList names;
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.IsSelected(i)) names << QString::fromStdString(window.GetEntryName(i));
  return names;
}

QString Focused(const CConverterDlg& window) {
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.IsFocused(i)) return QString::fromStdString(window.GetEntryName(i));
  return {};
}

TEST(CommandLine, AFolderIsEnteredAndFilesAreSelectedInTheirFolder) {
  ScopedWorkFolder work;
  work.MakeFolder("charts");
  work.MakeFolder("other");
  for (const char* name : {"charts/a.kap", "charts/b.png", "charts/c.png", "charts/notes.txt",
                           "other/d.png"})
    work.MakeFile(name, 10);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);

  EXPECT_TRUE(window.OpenPaths({(work.Path() + "/charts").toStdString()}).empty());
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/charts"));
  EXPECT_EQ(Canonical(window.FolderEdit()->text()), Canonical(work.Path() + "/charts"));
  // As at a start without arguments: nothing selected, nothing current.
  EXPECT_TRUE(Selected(window).isEmpty());
  EXPECT_EQ(Focused(window), "");

  // Relative names are taken from the current folder, as a shell passes them.
  QDir::setCurrent(work.Path());
  const std::vector<std::string> problems =
      window.OpenPaths({"charts/c.png", "charts/a.kap", "charts/notes.txt", "other/d.png",
                        "charts/missing.png", "charts"});
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/charts"));
  EXPECT_EQ(Selected(window).size(), 2);
  EXPECT_TRUE(Selected(window).contains("c.png"));
  EXPECT_TRUE(Selected(window).contains("a.kap"));
  EXPECT_EQ(Focused(window), "c.png");  // the first one named
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "charts/notes.txt: not a kind of file this program reads");
  EXPECT_EQ(problems[1], "other/d.png: not in the folder of the first file");
  EXPECT_EQ(problems[2], "charts/missing.png: no such file or folder");
  EXPECT_EQ(problems[3], "charts: a folder can only be opened on its own");

  // Nothing usable: the window stays where it is.
  EXPECT_EQ(window.OpenPaths({"nowhere.png"}).size(), 1u);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/charts"));
  EXPECT_TRUE(prompts.shown.empty());
}

// Runs the built program with no display at all.
QProcess* RunWithoutDisplay(const QStringList& arguments) {
  auto* process = new QProcess;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(name);
  process->setProcessEnvironment(environment);
  process->start(ZELKCONV_PATH, arguments);
  process->waitForFinished(30000);
  return process;
}

TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
  std::unique_ptr<QProcess> help(RunWithoutDisplay({"--help"}));
  EXPECT_EQ(help->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(help->exitCode(), 0);
  const QByteArray text = help->readAllStandardOutput();
  EXPECT_TRUE(text.startsWith("Usage: zelkconv [FOLDER | FILE...]\n"));
  // The keys and the dropping of files the window takes are told too.
  EXPECT_TRUE(text.contains("F5 reads the folder again"));
  EXPECT_TRUE(text.contains("dragged onto the\nwindow"));

  std::unique_ptr<QProcess> version(RunWithoutDisplay({"-V"}));
  EXPECT_EQ(version->exitCode(), 0);
  EXPECT_EQ(version->readAllStandardOutput(), QByteArray("zelkconv " ZELK_VERSION "\n"));
}

TEST(CommandLine, AnUnknownOptionIsAUsageError) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(environment);
  process.start(ZELKCONV_PATH, {"--frobnicate"});
  process.waitForFinished(30000);
  EXPECT_EQ(process.exitCode(), 2);
  const QString error = process.readAllStandardError();
  EXPECT_TRUE(error.endsWith("zelkconv: unknown option '--frobnicate' (see zelkconv --help)\n"))
      << error.toStdString();
}

}  // namespace
