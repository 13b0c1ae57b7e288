// The program's own pictures, drawn with QPainter: the four 48 x 48 navigation pictograms and
// the program icon.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace callforge {

constexpr int kNavPictureSize = 48;

// Pictogram of navigation item 0 to 3: handset with an arrow pointing out, handset with an arrow
// pointing in, desk telephone, two gear wheels. Normal: black on white; highlighted: white on
// black.
QPixmap NavPicture(int index, bool highlighted);

// The program icon (a white handset on a blue tile), size x size pixels.
QPixmap ProgramPicture(int size = 32);
QIcon ProgramIcon();

}  // namespace callforge
