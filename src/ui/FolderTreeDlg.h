// "Change folder": a tree of folders, rooted at the places a user starts
// from (home, the file-system root, mounted volumes). Sub-folders are listed
// only when an item is first expanded or selected; hidden folders are not
// shown. OK hands back the path of the selected item.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>
#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

struct FolderPlace {
  QString name;
  QString path;
};

class CFolderTreeDlg : public QDialog {
  Q_OBJECT
 public:
  // Rooted at DefaultPlaces().
  explicit CFolderTreeDlg(QWidget* parent = nullptr);
  // Rooted at the given places, in this order.
  CFolderTreeDlg(QWidget* parent, const std::vector<FolderPlace>& roots);

  // The home folder, the file-system root and the volumes mounted under
  // /media and /mnt.
  static std::vector<FolderPlace> DefaultPlaces();

  // Runs the dialog modally over `owner`: the chosen path ("" for an item
  // without one), or nothing when cancelled.
  static std::optional<std::string> Choose(QWidget* owner);

  // Path of the item selected last; "" when it has none.
  std::string GetPath() const { return m_path; }

  QTreeWidget* Tree() const { return m_tree; }

 private:
  void FillTreeRoot(const std::vector<FolderPlace>& roots);
  void AddFolderChildren(QTreeWidgetItem* parent);
  void OnItemExpanded(QTreeWidgetItem* item);
  void OnSelectionChanged(QTreeWidgetItem* item);

  QTreeWidget* m_tree = nullptr;
  std::string m_path;
};
