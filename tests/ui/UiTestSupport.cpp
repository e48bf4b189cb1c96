#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <cstdlib>

#include "settings/SettingsStore.h"

ScopedWorkFolder::ScopedWorkFolder() : m_previous(QDir::currentPath()) {
  // The canonical path is what the current directory reads back as.
  EXPECT_TRUE(m_dir.isValid());
  QDir::setCurrent(m_dir.path());
  UseSettingsFile(SettingsFile().toStdString());
}

ScopedWorkFolder::~ScopedWorkFolder() {
  QDir::setCurrent(m_previous);
  UseSettingsFile("");
}

void ScopedWorkFolder::MakeFile(const QString& relative, qint64 size) const {
  QFile file(m_dir.path() + "/" + relative);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  if (size > 0) {
    ASSERT_TRUE(file.resize(size));
  }
}

void ScopedWorkFolder::MakeFolder(const QString& relative) const {
  ASSERT_TRUE(QDir(m_dir.path()).mkpath(relative));
}

int main(int argc, char** argv) {
  // Whatever a test forgets to redirect must not reach the user's settings.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  // Without a display: a screen of 1366 x 768, as a small laptop has.
  QTemporaryDir screens;
  if (qgetenv("QT_QPA_PLATFORM").isEmpty() || qgetenv("QT_QPA_PLATFORM") == "offscreen") {
    QFile config(screens.filePath("screens.json"));
    if (config.open(QIODevice::WriteOnly))
      config.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366,
                       "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    config.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.fileName()).toLocal8Bit());
  }
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Norvane");
  QApplication::setApplicationName("zelkconv");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
