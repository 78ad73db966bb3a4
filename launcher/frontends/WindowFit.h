#pragma once

#include <QSize>

class QWidget;

// Scales a window built of absolutely placed widgets down to fit within available (the free area of
// its screen, in the same units as the window's size), as if it were drawn smaller: every geometry,
// font size, layout spacing and style-sheet length shrinks by one factor, so the layout and the
// artwork stay as they were. A window that already fits is left untouched.
void fitWindowInto(QWidget* window, QSize available);
