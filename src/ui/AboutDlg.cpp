#include "ui/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"

#ifndef ZELK_VERSION
#define ZELK_VERSION "0.0.0"
#endif

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const DialogUnits du(font());
  setFixedSize(du.Size(196, 90));

  auto* picture = new QLabel(this);
  const QRect pictureRect = du.Rect(7, 7, 40, 36);
  picture->setPixmap(DrawAppPicture(std::min(pictureRect.width(), pictureRect.height())));
  picture->setGeometry(pictureRect);

  auto* text = new QLabel(this);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setText(QString("Veltrano ZELK Converter Tool\nVersion %1, built %2\n\n"
                        "Copyright (c) Norvane. All rights reserved.")
                    .arg(ZELK_VERSION, __DATE__));
  du.Place(text, 63, 7, 124, 58);

  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  du.Place(ok, 73, 69, 50, 14);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
