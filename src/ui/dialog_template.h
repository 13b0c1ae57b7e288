// Forms and dialogs as tables of controls in dialog units, built into Qt widgets by one builder.
// A dialog unit is a quarter of the template font's average Latin letter width horizontally and
// an eighth of its height vertically, so a table lays out the same for any installed face.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstddef>

namespace callforge {

enum class ControlKind {
  Button,       // QPushButton
  CheckBox,     // QCheckBox
  Radio,        // QRadioButton
  Edit,         // QLineEdit, or QPlainTextEdit with CfMultiLine
  Static,       // QLabel
  GroupBox,     // QGroupBox, kept beneath the controls it frames (they are its siblings)
  ListView,     // QTreeWidget in report style: header, flat rows, full-row selection
  TableView,    // QTableView for model/view lists: full-row selection, no row header
  ProgressBar,  // QProgressBar, range 0 to 100, no text
  ComboBox,     // QComboBox; H is the dropped-down height, the box itself keeps its own height
  Icon,         // QLabel meant to hold a picture
};

// Control flags (bitwise or).
enum ControlFlag : unsigned {
  CfNone = 0,
  CfReadOnly = 1u << 0,     // edit: read-only
  CfDisabled = 1u << 1,     // created disabled
  CfDefault = 1u << 2,      // button: the default button
  CfMultiLine = 1u << 3,    // edit: several lines
  CfBorder = 1u << 4,       // static: sunken frame
  CfHidden = 1u << 5,       // created hidden
  CfCenter = 1u << 6,       // text centred
  CfRight = 1u << 7,        // text right-aligned
  CfNoWrap = 1u << 8,       // static: one line, no word wrap
  CfChecked = 1u << 9,      // check box / radio: checked at start
  CfGridLines = 1u << 10,   // list: grid lines between cells
  CfCheckBoxes = 1u << 11,  // list: a check box in the first column of every row
  CfNumber = 1u << 12,      // edit: digits only
  CfPassword = 1u << 13,    // edit: hides what is typed
};

// One control of a template. Text is UTF-8 (may be nullptr); X, Y, W, H in dialog units.
struct ControlSpec {
  int Id;  // object name (QString::number(Id)); negative ids get no object name
  ControlKind Kind;
  const char* Text;
  int X, Y, W, H;
  unsigned Flags;
};

// Average width of the 52 Latin letters and height of the font, the two base units.
struct DialogBase {
  int Bx;
  int By;
};
DialogBase DialogBaseUnits(const QFont& templateFont);

// Dialog units to pixels (x·bx/4, y·by/8, rounded as the system rounds).
QSize DialogUnitsToPixels(const QFont& templateFont, int w, int h);
QRect DialogUnitsToRect(const QFont& templateFont, int x, int y, int w, int h);

// The font of a template: face "宋体" (a Song/Ming face: AR PL UMing, then WenQuanYi) or
// "MS Shell Dlg" (a sans face), the size in points as the system turns them into pixels at
// 96 dots per inch. Any other face is taken as it is.
QFont TemplateFont(const char* face, int points);

// Creates the controls as children of parent, in table order, with parent's font set to
// templateFont. Returns parent.
QWidget* BuildControls(QWidget* parent, const ControlSpec* specs, size_t n,
                       const QFont& templateFont);

template <size_t N>
QWidget* BuildControls(QWidget* parent, const ControlSpec (&specs)[N], const QFont& templateFont) {
  return BuildControls(parent, specs, N, templateFont);
}

// The control with that id under root, or nullptr.
template <class T>
T* FindControl(const QWidget* root, int id) {
  return root ? root->findChild<T*>(QString::number(id)) : nullptr;
}

}  // namespace callforge
