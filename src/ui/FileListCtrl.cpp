/*
 * Shows one folder as a two-column list and offers its entries by index or by name. SetUpColumns
 * prepares the view and Fill then replaces all rows, ordered by EntryNameLess. Refilling deletes
 * the old items, so selections are carried across by name: SavedSelection before,
 * RestoreSelection, Reselect or SelectNames after. SortOutPaths works apart from the rows and
 * splits a set of paths into files that can be shown together and problems to report.
 */
#include "ui/FileListCtrl.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "sources/FileKinds.h"

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTreeWidget(parent) {}

void CFileListCtrl::SetUpColumns() {
  setColumnCount(2);
  setHeaderLabels({"File", "Size"});
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  // Rows have to stay in the order Fill gives them; sorting by the view would mix "..", folders
  // and files.
  setSortingEnabled(false);
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
  // "File" takes the width the list has; "Size" is as wide as its longest
  // text ("1024.0 K") needs in the list's font, and at least 50 pixels.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::Fixed);
  setColumnWidth(1, std::max(50, fontMetrics().horizontalAdvance("1024.0 K") + 12));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAllColumnsShowFocus(true);
  setIconSize(QSize(16, 16));
}

// With no current entry, the handler of the item view is skipped on purpose and the one of its
// scroll area base is called instead. The viewport is then repainted to show the change of focus.
void CFileListCtrl::focusInEvent(QFocusEvent* event) {
  if (currentIndex().isValid()) {
    QTreeWidget::focusInEvent(event);
    return;
  }
  // The item view would make the first entry current here.
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

// The base class goes first, so the view has dealt with the click before receivers hear of it. The
// signal names no entry and is also sent for a double click on the empty area.
void CFileListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeWidget::mouseDoubleClickEvent(event);
  emit DoubleClicked();
}

bool CFileListCtrl::IsListedExtension(const std::string& name) {
  return SourceKindOf(name) != nullptr;
}

// Bytes are shown exactly below 1024, then with one decimal: 1536 gives "1.5 K". Rounding makes
// 1048575 "1024.0 K", the longest text in K. There is no larger unit than M, so 5 GiB reads
// "5120.0 M".
std::string CFileListCtrl::FormatSizeText(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.1f K", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f M", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

// Compares without regard to case and takes digit runs as numbers, so "a2" comes before "a10".
// Differences in case or leading zeros are only remembered in tie: "a2" sorts before "a02", yet
// "a02b" sorts before "a2c", because the letters decide first.
bool CFileListCtrl::EntryNameLess(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  // Decides names equal but for case or leading zeros.
  int tie = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      // Runs of digits by value: fewer significant digits is less, then
      // the digits themselves; more leading zeros sorts after.
      qsizetype endA = i, endB = j;
      while (endA < a.size() && a[endA].isDigit()) ++endA;
      while (endB < b.size() && b[endB].isDigit()) ++endB;
      // Skipping zeros stops at the last digit of the run, so "000" keeps one digit and has the
      // same value as "0". Working on digits instead of converting them means that long runs
      // cannot overflow.
      qsizetype startA = i, startB = j;
      while (startA + 1 < endA && a[startA].digitValue() == 0) ++startA;
      while (startB + 1 < endB && b[startB].digitValue() == 0) ++startB;
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      for (qsizetype k = 0; k < endA - startA; ++k) {
        const int da = a[startA + k].digitValue(), db = b[startB + k].digitValue();
        if (da != db) return da < db;
      }
      if (tie == 0 && endA - i != endB - j) tie = endA - i < endB - j ? -1 : 1;
      // The runs may differ in length by their leading zeros, so each index moves to the end of
      // its own run.
      i = endA;
      j = endB;
      continue;
    }
    const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb;
    if (tie == 0 && a[i] != b[j]) tie = a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one name is used up here, and the one with text left sorts after. Comparing what is
  // left, not the full lengths, lets "a02" and "a2" come out even and go to the tie.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Identical names leave tie at 0 and give false, as std::sort requires of its comparison.
  return tie < 0;
}

// Painting is off while the rows are replaced. clear deletes the old items and with them the
// selection, so pointers to items must not be kept across a call.
void CFileListCtrl::Fill(const QDir& folder) {
  setUpdatesEnabled(false);
  clear();

  // ".." first, then the folders, then the files this program reads, each
  // group in name order.
  const bool atRoot = folder.isRoot();
  // Read unsorted, because the groups are sorted below with this class's own order.
  const QFileInfoList entries =
      folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Unsorted);
  static const QFileIconProvider icons;
  std::vector<QFileInfo> folders;
  std::vector<QFileInfo> files;
  bool parent = false;
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (name == ".") continue;
    if (name == "..") {
      // Only noted here, so that the row can be added ahead of the sorted folders; a root folder
      // has no parent to offer.
      parent = !atRoot;
    } else if (entry.isDir()) {
      folders.push_back(entry);
    } else if (IsListedExtension(name.toStdString())) {
      files.push_back(entry);
    }
  }
  const auto byName = [](const QFileInfo& a, const QFileInfo& b) {
    return EntryNameLess(a.fileName(), b.fileName());
  };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  QList<QTreeWidgetItem*> items;
  const auto add = [&](const QFileInfo& entry, const QString& size) {
    auto* item = new QTreeWidgetItem(QStringList{entry.fileName(), size});
    item->setIcon(0, icons.icon(entry));
    item->setToolTip(0, entry.fileName());
    items.append(item);
  };
  if (parent) add(QFileInfo(folder.filePath("..")), "<DIR>");
  for (const QFileInfo& entry : folders) add(entry, "<DIR>");
  for (const QFileInfo& entry : files)
    add(entry, QString::fromStdString(FormatSizeText(static_cast<uint64_t>(entry.size()))));
  // The items have no owner until this call hands them to the tree.
  addTopLevelItems(items);
  setUpdatesEnabled(true);
}

// topLevelItem returns null for an index out of range, which gives an empty name here and false in
// the two tests below.
std::string CFileListCtrl::GetEntryName(int index) const {
  const QTreeWidgetItem* item = topLevelItem(index);
  return item != nullptr ? item->text(0).toStdString() : std::string();
}

bool CFileListCtrl::IsSelected(int index) const {
  const QTreeWidgetItem* item = topLevelItem(index);
  return item != nullptr && item->isSelected();
}

bool CFileListCtrl::IsFocused(int index) const {
  const QTreeWidgetItem* item = topLevelItem(index);
  return item != nullptr && item == currentItem();
}

std::string CFileListCtrl::FocusedName() const {
  const QTreeWidgetItem* item = currentItem();
  return item != nullptr ? item->text(0).toStdString() : std::string();
}

// Falls back to the first row when the name is empty or no longer there, and does nothing in an
// empty list. The flags add to the selection without clearing it, so rows selected earlier stay
// selected.
void CFileListCtrl::Reselect(const std::string& name) {
  QTreeWidgetItem* target = nullptr;
  if (!name.empty()) {
    const QString wanted = QString::fromStdString(name);
    for (int i = 0; i < topLevelItemCount() && target == nullptr; ++i)
      if (topLevelItem(i)->text(0) == wanted) target = topLevelItem(i);
  }
  if (target == nullptr) target = topLevelItem(0);
  if (target == nullptr) return;
  setCurrentItem(target, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  scrollToItem(target);
}

// Names without a row are skipped. The first name found, in the order of names and not of the
// rows, becomes the current entry; if none is found, the selection is left cleared.
void CFileListCtrl::SelectNames(const QStringList& names) {
  clearSelection();
  QTreeWidgetItem* current = nullptr;
  for (const QString& name : names) {
    for (int i = 0; i < topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = topLevelItem(i);
      if (item->text(0) != name) continue;
      item->setSelected(true);
      if (current == nullptr) current = item;
    }
  }
  if (current == nullptr) return;
  setCurrentItem(current, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  scrollToItem(current);
}

// Stores names instead of indices, since rows can move when the folder is read again.
CFileListCtrl::Selection CFileListCtrl::SavedSelection() const {
  Selection selection;
  for (int i = 0; i < GetEntryCount(); ++i) {
    if (IsSelected(i)) selection.selected << QString::fromStdString(GetEntryName(i));
    if (IsFocused(i)) selection.focused = QString::fromStdString(GetEntryName(i));
  }
  return selection;
}

void CFileListCtrl::RestoreSelection(const Selection& selection) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    // NoUpdate moves the current entry without selecting it, because the focused row need not have
    // been among the selected ones.
    if (item->text(0) == selection.focused) setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    if (selection.selected.contains(item->text(0))) item->setSelected(true);
  }
}

// The first path that passes the earlier tests sets the folder, and later files must lie in the
// same one: after "/a/x", a readable "/b/y" is listed as a problem. Rejected paths do not set the
// folder, which stays empty if no file qualifies.
CFileListCtrl::ListablePaths CFileListCtrl::SortOutPaths(const std::vector<std::string>& paths) {
  ListablePaths listable;
  for (const std::string& path : paths) {
    const QFileInfo info(QString::fromStdString(path));
    if (!info.exists()) {
      listable.problems.push_back(path + ": no such file or folder");
    } else if (info.isDir()) {
      listable.problems.push_back(path + ": a folder can only be opened on its own");
    } else if (!IsListedExtension(info.fileName().toStdString())) {
      listable.problems.push_back(path + ": not a kind of file this program reads");
    } else if (listable.folder.isEmpty() || info.absolutePath() == listable.folder) {
      listable.folder = info.absolutePath();
      listable.names << info.fileName();
    } else {
      listable.problems.push_back(path + ": not in the folder of the first file");
    }
  }
  return listable;
}
