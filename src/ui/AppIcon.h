// The program's picture: a folded map sheet cut into frames. Drawn in code so
// the window icon and the About box need no image files; res/zelkconv.svg is
// the same drawing for the desktop.
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap DrawAppPicture(int size);
QIcon AppIcon();
