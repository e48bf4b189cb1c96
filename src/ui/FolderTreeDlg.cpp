/*
 * Builds and runs a modal folder picker whose tree is read from disk one level at a time. Each
 * item carries its path and a flag telling whether its children have been read; expanding or
 * selecting an item reads them on first need, and the flag keeps them from being added twice. The
 * selection handler also keeps m_path, which Choose returns after OK. The signals must be
 * connected before the tree is filled, because filling expands and selects the first place and
 * leaves the rest to the handlers.
 */
#include "ui/FolderTreeDlg.h"

#include <QBoxLayout>
#include <QDir>
#include <QDirIterator>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QPushButton>
#include <QStorageInfo>
#include <QTreeWidget>
#include <algorithm>

#include "ui/DialogUnits.h"
#include "ui/WindowLayout.h"

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kListedRole = Qt::UserRole + 1;
constexpr QDir::Filters kFolderFilter = QDir::Dirs | QDir::NoDotAndDotDot;

// Looks only for a first match instead of building the whole list, as it runs once for each item
// made.
bool HasSubFolders(const QString& path) {
  QDirIterator it(path, kFolderFilter);
  return it.hasNext();
}

QTreeWidgetItem* MakeItem(const QString& name, const QString& path) {
  static const QFileIconProvider icons;
  auto* item = new QTreeWidgetItem(QStringList{name});
  item->setData(0, kPathRole, path);
  item->setData(0, kListedRole, false);
  item->setIcon(0, icons.icon(QFileInfo(path)));
  // The arrow is shown although the item has no children yet; without it the user could not expand
  // the item, and OnItemExpanded would not get to read them.
  item->setChildIndicatorPolicy(HasSubFolders(path)
                                    ? QTreeWidgetItem::ShowIndicator
                                    : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

}  // namespace

CFolderTreeDlg::CFolderTreeDlg(QWidget* parent) : CFolderTreeDlg(parent, DefaultPlaces()) {}

CFolderTreeDlg::CFolderTreeDlg(QWidget* parent, const std::vector<FolderPlace>& roots)
    : QDialog(parent, DialogWindowFlags()) {
  setWindowTitle("Change folder");
  const DialogUnits du(font());

  m_tree = new QTreeWidget(this);
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setRootIsDecorated(true);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
  m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);

  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  // Keeps OK the default button even while Cancel has the focus.
  cancel->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* button : {ok, cancel}) {
    button->setMinimumWidth(std::max(du.X(50), button->sizeHint().width()));
    buttons->addWidget(button);
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(7), du.Y(7), du.X(7), du.Y(7));
  outer->setSpacing(du.Y(5));
  outer->addWidget(m_tree, 1);
  outer->addLayout(buttons);
  // The tree comes first in the tab order, as in the layout.
  setTabOrder(m_tree, ok);
  setTabOrder(ok, cancel);
  FixDialogSize(this, du.Size(208, 210));

  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_tree, &QTreeWidget::itemExpanded, this, &CFolderTreeDlg::OnItemExpanded);
  connect(m_tree, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelectionChanged(current); });

  FillTreeRoot(roots);
}

std::vector<FolderPlace> CFolderTreeDlg::DefaultPlaces() {
  std::vector<FolderPlace> places;
  places.push_back({"Home", QDir::homePath()});
  places.push_back({"File System", QDir::rootPath()});
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const QString root = volume.rootPath();
    if (!volume.isValid() || !volume.isReady()) continue;
    // The closing slash keeps out names such as /mntold; /mnt itself has no such slash and is
    // compared on its own.
    if (!root.startsWith("/media/") && !root.startsWith("/mnt/") && root != "/mnt") continue;
    QString name = volume.displayName();
    // displayName() gives the root path for a volume without a name; the last part of the path is
    // used then, so /media/usb appears as "usb".
    if (name.isEmpty() || name == root) name = QFileInfo(root).fileName();
    if (name.isEmpty()) name = root;
    places.push_back({name, root});
  }
  return places;
}

std::optional<std::string> CFolderTreeDlg::Choose(QWidget* owner) {
  CFolderTreeDlg browser(owner);
  if (browser.exec() != QDialog::Accepted) return std::nullopt;
  return browser.GetPath();
}

void CFolderTreeDlg::FillTreeRoot(const std::vector<FolderPlace>& roots) {
  m_tree->clear();
  for (const FolderPlace& place : roots) m_tree->addTopLevelItem(MakeItem(place.name, place.path));
  QTreeWidgetItem* first = m_tree->topLevelItem(0);
  if (first == nullptr) return;
  // Expanding reads the children through OnItemExpanded, and selecting sets m_path through
  // OnSelectionChanged, so OK has a path to return before the user clicks anything.
  first->setExpanded(true);
  m_tree->setCurrentItem(first);
}

void CFolderTreeDlg::AddFolderChildren(QTreeWidgetItem* parent) {
  // Set before anything is read, so an item without a path or sub-folders is not tried again.
  parent->setData(0, kListedRole, true);
  const QString path = parent->data(0, kPathRole).toString();
  if (path.isEmpty()) return;
  const QDir folder(path);
  // Hidden folders are left out: QDir::Hidden is not asked for.
  const QFileInfoList children =
      folder.entryInfoList(kFolderFilter, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  QList<QTreeWidgetItem*> items;
  items.reserve(children.size());
  for (const QFileInfo& child : children) items.append(MakeItem(child.fileName(), child.filePath()));
  parent->addChildren(items);
  // The sub-folders MakeItem saw may be gone by now; the arrow goes with them.
  if (items.isEmpty()) parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void CFolderTreeDlg::OnItemExpanded(QTreeWidgetItem* item) {
  if (item->data(0, kListedRole).toBool()) return;
  AddFolderChildren(item);
}

void CFolderTreeDlg::OnSelectionChanged(QTreeWidgetItem* item) {
  // Cleared first, so an item whose folder no longer exists leaves an empty path, not that of the
  // item selected before.
  m_path.clear();
  if (item == nullptr) return;
  const QString path = item->data(0, kPathRole).toString();
  if (path.isEmpty() || !QFileInfo(path).isDir()) return;
  m_path = path.toStdString();
  if (!item->data(0, kListedRole).toBool() &&
      item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator) {
    AddFolderChildren(item);
  }
}
