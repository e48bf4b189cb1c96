/*
 * Builds a small dialog of fixed size with the application's picture, a version text and an OK
 * button that closes it. Everything happens in the constructor: the widgets are made first, then
 * arranged in nested layouts, and the size is fixed last. Measures are in dialog units taken from
 * the font, so they follow its size.
 */
#include "ui/AboutDlg.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"
#include "ui/WindowLayout.h"

#ifndef ZELK_VERSION
// Used only when the build defines no version.
#define ZELK_VERSION "0.0.0"
#endif

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, DialogWindowFlags()) {
  setWindowTitle("About");
  const DialogUnits du(font());

  auto* picture = new QLabel(this);
  const QSize pictureBox = du.Size(40, 36);
  // The smaller side is taken so that the picture fits the box both ways.
  picture->setPixmap(DrawAppPicture(std::min(pictureBox.width(), pictureBox.height())));
  picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  picture->setMinimumWidth(pictureBox.width());

  auto* text = new QLabel(this);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setText(QString("Veltrano ZELK Converter Tool\nVersion %1, built %2\n\n"
                        "Copyright (c) Norvane. All rights reserved.")
                    .arg(ZELK_VERSION, ZELK_BUILD_DATE));
  text->setMinimumWidth(du.X(124));

  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  // A label wider than 50 units, as a style or font may make it, still fits.
  ok->setMinimumWidth(std::max(du.X(50), ok->sizeHint().width()));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* content = new QHBoxLayout;
  content->setSpacing(du.X(16));
  content->addWidget(picture, 0, Qt::AlignTop);
  content->addWidget(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(7), du.Y(7), du.X(9), du.Y(7));
  outer->setSpacing(du.Y(4));
  outer->addLayout(content, 1);
  outer->addLayout(buttons);
  FixDialogSize(this, du.Size(196, 90));
}
