// The main window's file list: the current folder's sub-folders and the
// files this program reads, in name order, with their sizes; the batch
// commands read it as their FileList.
#pragma once

#include <QDir>
#include <QStringList>
#include <QTreeWidget>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"

// The file list: a two-column report view that reports double-clicks
// anywhere in it, on an entry or on empty space.
class CFileListCtrl : public QTreeWidget, public FileList {
  Q_OBJECT
 public:
  explicit CFileListCtrl(QWidget* parent = nullptr);

  // ---- FileList: entry names with their selected and focused states ----
  int GetEntryCount() const override { return topLevelItemCount(); }
  std::string GetEntryName(int index) const override;
  bool IsSelected(int index) const override;
  bool IsFocused(int index) const override;
  // The focused entry's name ("" when none).
  std::string FocusedName() const;

  // Selects and focuses the entry `name` (the first entry when it is empty
  // or not in the list); other entries keep their states.
  void Reselect(const std::string& name);
  // Selects exactly the entries of `names` and focuses the first of them
  // in list order.
  void SelectNames(const QStringList& names);
  // The selected entries and the focused one, by name, for putting back
  // after a refill (RestoreSelection: where they still exist).
  struct Selection {
    QStringList selected;
    QString focused;
  };
  Selection SavedSelection() const;
  void RestoreSelection(const Selection& selection);

  // Two columns, "File" and "Size", one row an entry, several selectable.
  void SetUpColumns();
  // Shows the entries of `folder`: ".." first (but at a root), then the
  // folders, then the files this program reads, each group in name order
  // (see EntryNameLess), with their sizes.
  void Fill(const QDir& folder);
  // The order of names in the list: letters compared without regard to
  // case, runs of digits by their value ("map9" before "map10"); names that
  // differ only in case or leading zeros in a fixed order.
  static bool EntryNameLess(const QString& a, const QString& b);
  static std::string FormatSizeText(uint64_t bytes);
  static bool IsListedExtension(const std::string& name);
  // What the list can show of files handed over from outside (a file
  // manager, the command line): the folder of the first file it reads, the
  // names of those in that folder, and every other path with the reason it
  // cannot be shown.
  struct ListablePaths {
    QString folder;  // empty: none can be shown
    QStringList names;
    std::vector<std::string> problems;
  };
  static ListablePaths SortOutPaths(const std::vector<std::string>& paths);

 signals:
  void DoubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // No entry becomes current just because the list gets the focus: until the
  // user moves, Enter opens nothing.
  void focusInEvent(QFocusEvent* event) override;
};
