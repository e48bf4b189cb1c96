// "Change folder": lazily listed tree of folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "UiTestSupport.h"
#include "ui/FolderTreeDlg.h"

namespace {

QStringList ChildNames(const QTreeWidgetItem* item) {
  QStringList names;
  for (int i = 0; i < item->childCount(); ++i) names << item->child(i)->text(0);
  return names;
}

QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& name) {
  for (int i = 0; i < item->childCount(); ++i)
    if (item->child(i)->text(0) == name) return item->child(i);
  return nullptr;
}

}  // namespace

TEST(FolderTreeDlg, ListsFoldersLazilyOnceAndHandsBackTheSelectedPath) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QDir dir(root.path());
  for (const char* path : {"beta", "Alpha/inner/deep", "Alpha/second", ".hidden/x", "empty"})
    ASSERT_TRUE(dir.mkpath(path));
  {
    QFile file(root.path() + "/map.png");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  CFolderTreeDlg dialog(nullptr, {{"Maps", root.path()}, {"Other", QDir::rootPath()}});
  EXPECT_EQ(dialog.windowTitle(), "Change folder");
  QTreeWidget* tree = dialog.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* maps = tree->topLevelItem(0);

  // The first root is expanded and selected; its folders (no files, no
  // hidden folders) are listed in name order.
  EXPECT_TRUE(maps->isExpanded());
  EXPECT_EQ(tree->currentItem(), maps);
  EXPECT_EQ(dialog.GetPath(), root.path().toStdString());
  EXPECT_EQ(ChildNames(maps), (QStringList{"Alpha", "beta", "empty"}));

  // Only folders with sub-folders offer an expand button; nothing below the
  // first level is listed yet.
  QTreeWidgetItem* alpha = Child(maps, "Alpha");
  QTreeWidgetItem* empty = Child(maps, "empty");
  ASSERT_TRUE(alpha && empty);
  EXPECT_EQ(alpha->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  EXPECT_NE(empty->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  EXPECT_EQ(alpha->childCount(), 0);

  // Selecting lists the children; expanding, collapsing and expanding again
  // adds nothing twice.
  tree->setCurrentItem(alpha);
  EXPECT_EQ(dialog.GetPath(), (root.path() + "/Alpha").toStdString());
  EXPECT_EQ(ChildNames(alpha), (QStringList{"inner", "second"}));
  alpha->setExpanded(true);
  alpha->setExpanded(false);
  alpha->setExpanded(true);
  EXPECT_EQ(alpha->childCount(), 2);

  // OK hands back the path of the item selected last.
  tree->setCurrentItem(Child(alpha, "inner"));
  WhenModalOpens([&](QWidget*) { QTest::keyClick(&dialog, Qt::Key_Return); });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_EQ(dialog.GetPath(), (root.path() + "/Alpha/inner").toStdString());
}

TEST(FolderTreeDlg, ItemWhoseFolderIsGoneGivesNoPath) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir(root.path()).mkpath("gone"));
  CFolderTreeDlg dialog(nullptr, {{"Maps", root.path()}});
  QTreeWidgetItem* gone = Child(dialog.Tree()->topLevelItem(0), "gone");
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(QDir(root.path()).rmdir("gone"));
  dialog.Tree()->setCurrentItem(gone);
  EXPECT_EQ(dialog.GetPath(), "");
}

TEST(FolderTreeDlg, DefaultPlacesStartAtHomeAndTheRoot) {
  const std::vector<FolderPlace> places = CFolderTreeDlg::DefaultPlaces();
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places[0].path, QDir::homePath());
  EXPECT_EQ(places[1].path, QDir::rootPath());
  for (size_t i = 2; i < places.size(); ++i)
    EXPECT_TRUE(places[i].path.startsWith("/media/") || places[i].path.startsWith("/mnt"))
        << places[i].path.toStdString();
}
