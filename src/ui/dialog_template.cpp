/*
 * Turns tables of control specs laid out in dialog units into Qt widgets. TemplateFont picks an
 * installed substitute for a template's face and fixes its pixel size. DialogBaseUnits measures
 * that font, and DialogUnitsToPixels and DialogUnitsToRect scale dialog units by it using MulDiv's
 * rounding. BuildControls sets the font on the parent first, then creates each control through
 * MakeControl, names it after its id and places it.
 */
#include "ui/dialog_template.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTableView>
#include <QTreeWidget>
#include <cstring>

namespace callforge {

namespace {

// a·b/c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
  // The product is widened to 64 bits so it cannot overflow, and c must be positive. MulDiv(3, 7,
  // 4) gives 21 + 2 = 23, divided by 4 is 5, for 5.25; MulDiv(-1, 2, 4) gives -1 for -0.5.
  const long long p = static_cast<long long>(a) * b;
  const long long q = p >= 0 ? (p + c / 2) / c : (p - c / 2) / c;
  return static_cast<int>(q);
}

QString FirstInstalled(std::initializer_list<const char*> faces) {
  const QStringList families = QFontDatabase::families();
  for (const char* face : faces) {
    const QString name = QString::fromUtf8(face);
    // The match ignores case, but the name is returned as spelled in the list; no match gives an
    // empty string.
    if (families.contains(name, Qt::CaseInsensitive)) return name;
  }
  return QString();
}

Qt::Alignment TextAlignment(unsigned flags) {
  Qt::Alignment horizontal = Qt::AlignLeft;
  if (flags & CfCenter) horizontal = Qt::AlignHCenter;
  // Right wins when both centre and right are set; vertical alignment is left to the caller.
  if (flags & CfRight) horizontal = Qt::AlignRight;
  return horizontal;
}

QWidget* MakeControl(QWidget* parent, const ControlSpec& spec) {
  const QString text = spec.Text ? QString::fromUtf8(spec.Text) : QString();
  switch (spec.Kind) {
    case ControlKind::Button: {
      auto* b = new QPushButton(text, parent);
      // Only the button the template names as default answers Enter.
      b->setAutoDefault(false);
      b->setDefault((spec.Flags & CfDefault) != 0);
      return b;
    }
    case ControlKind::CheckBox: {
      auto* c = new QCheckBox(text, parent);
      c->setChecked((spec.Flags & CfChecked) != 0);
      return c;
    }
    case ControlKind::Radio: {
      auto* r = new QRadioButton(text, parent);
      // The radio is not auto-exclusive, so radios sharing a parent do not uncheck one another;
      // each starts from its own flag.
      r->setAutoExclusive(false);
      r->setChecked((spec.Flags & CfChecked) != 0);
      return r;
    }
    case ControlKind::Edit: {
      if (spec.Flags & CfMultiLine) {
        auto* e = new QPlainTextEdit(text, parent);
        e->setReadOnly((spec.Flags & CfReadOnly) != 0);
        return e;
      }
      auto* e = new QLineEdit(text, parent);
      e->setReadOnly((spec.Flags & CfReadOnly) != 0);
      e->setAlignment(TextAlignment(spec.Flags) | Qt::AlignVCenter);
      if (spec.Flags & CfPassword) e->setEchoMode(QLineEdit::Password);
      if (spec.Flags & CfNumber)
        e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
      return e;
    }
    case ControlKind::Static: {
      auto* l = new QLabel(text, parent);
      l->setTextFormat(Qt::PlainText);
      l->setWordWrap((spec.Flags & CfNoWrap) == 0);
      l->setAlignment(TextAlignment(spec.Flags) | Qt::AlignTop);
      if (spec.Flags & CfBorder) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      return l;
    }
    case ControlKind::GroupBox:
      return new QGroupBox(text, parent);
    case ControlKind::ListView: {
      auto* t = new QTreeWidget(parent);
      t->setRootIsDecorated(false);
      t->setItemsExpandable(false);
      t->setUniformRowHeights(true);
      t->setSelectionBehavior(QAbstractItemView::SelectRows);
      t->setSelectionMode(QAbstractItemView::SingleSelection);
      t->setAllColumnsShowFocus(true);
      t->header()->setStretchLastSection(false);
      t->header()->setSectionsMovable(false);
      t->setColumnCount(0);
      if (spec.Flags & CfGridLines)
        t->setStyleSheet(
            "QTreeWidget::item { border-right: 1px solid #d0d0d0;"
            " border-bottom: 1px solid #d0d0d0; }");
      return t;
    }
    case ControlKind::TableView: {
      auto* v = new QTableView(parent);
      v->setSelectionBehavior(QAbstractItemView::SelectRows);
      v->setSelectionMode(QAbstractItemView::SingleSelection);
      v->verticalHeader()->setVisible(false);
      v->horizontalHeader()->setStretchLastSection(false);
      v->horizontalHeader()->setHighlightSections(false);
      v->setShowGrid((spec.Flags & CfGridLines) != 0);
      v->setWordWrap(false);
      return v;
    }
    case ControlKind::ProgressBar: {
      auto* p = new QProgressBar(parent);
      p->setRange(0, 100);
      p->setValue(0);
      p->setTextVisible(false);
      return p;
    }
    case ControlKind::ComboBox: {
      auto* c = new QComboBox(parent);
      if (!text.isEmpty()) c->addItem(text);
      return c;
    }
    case ControlKind::Icon: {
      auto* l = new QLabel(parent);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return l;
    }
  }
  // An unknown kind gives null, and BuildControls skips that spec.
  return nullptr;
}

}  // namespace

DialogBase DialogBaseUnits(const QFont& templateFont) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const QFontMetrics metrics(templateFont);
  const int width = metrics.horizontalAdvance(QString::fromLatin1(kLetters));
  // The average of 52 letters, rounded as the system rounds it.
  DialogBase base{(width / 26 + 1) / 2, metrics.height()};
  // Each unit is at least 1, so no control scales to zero size.
  if (base.Bx < 1) base.Bx = 1;
  if (base.By < 1) base.By = 1;
  return base;
}

QSize DialogUnitsToPixels(const QFont& templateFont, int w, int h) {
  const DialogBase base = DialogBaseUnits(templateFont);
  // A horizontal unit is a quarter of the average width and a vertical unit an eighth of the
  // height: 50 units at Bx 7 give 87.5, rounded to 88 px.
  return QSize(MulDiv(w, base.Bx, 4), MulDiv(h, base.By, 8));
}

QRect DialogUnitsToRect(const QFont& templateFont, int x, int y, int w, int h) {
  const DialogBase base = DialogBaseUnits(templateFont);
  const int left = MulDiv(x, base.Bx, 4);
  const int top = MulDiv(y, base.By, 8);
  // Right and bottom edges convert on their own, as the system converts a rectangle.
  const int right = MulDiv(x + w, base.Bx, 4);
  const int bottom = MulDiv(y + h, base.By, 8);
  // With Bx 7, x 26 and w 50, the left edge is 46 and the right 133, a width of 87, one less than
  // converting the width alone; neighbours that share an edge in dialog units also share it in
  // pixels.
  return QRect(left, top, right - left, bottom - top);
}

QFont TemplateFont(const char* face, int points) {
  QString family;
  // One template face maps to the first installed of a list of CJK faces. The shell dialog face
  // maps to the first installed of a list of sans faces, then to the system's general font. Any
  // other face is used as given, and a null face keeps Qt's default family.
  if (face && std::strcmp(face, "宋体") == 0) {
    family = FirstInstalled({"AR PL UMing CN", "AR PL UMing", "AR PL UMing TW", "WenQuanYi Zen Hei",
                             "Noto Serif CJK SC", "Noto Sans CJK SC"});
  } else if (face && std::strcmp(face, "MS Shell Dlg") == 0) {
    family = FirstInstalled({"Liberation Sans", "DejaVu Sans", "Noto Sans", "FreeSans"});
    if (family.isEmpty()) family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  } else if (face) {
    family = QString::fromUtf8(face);
  }
  // An 8-point template gets MulDiv(8, 96, 72), which is 10.67 rounded to 11 px.
  QFont font;
  if (!family.isEmpty()) font.setFamily(family);
  // Points at 96 dots per inch, as the templates were drawn: a fixed pixel height keeps the
  // layout independent of the screen's reported resolution.
  font.setPixelSize(MulDiv(points, 96, 72));
  font.setStyleHint(QFont::AnyStyle, QFont::PreferDefault);
  return font;
}

QWidget* BuildControls(QWidget* parent, const ControlSpec* specs, size_t n,
                       const QFont& templateFont) {
  // The font is set before the children are made, so each inherits it.
  parent->setFont(templateFont);
  for (size_t i = 0; i < n; ++i) {
    const ControlSpec& spec = specs[i];
    QWidget* w = MakeControl(parent, spec);
    if (!w) continue;
    // Controls with a negative id get no object name; the others are named by their id in decimal.
    if (spec.Id >= 0) w->setObjectName(QString::number(spec.Id));
    QRect r = DialogUnitsToRect(templateFont, spec.X, spec.Y, spec.W, spec.H);
    // A combo box keeps the template's width but takes its own preferred height.
    if (spec.Kind == ControlKind::ComboBox) r.setHeight(w->sizeHint().height());
    w->setGeometry(r);
    if (spec.Flags & CfDisabled) w->setEnabled(false);
    // A group box is lowered so it does not cover the controls drawn inside its frame, which are
    // its siblings.
    if (spec.Kind == ControlKind::GroupBox) w->lower();
    // Each control is shown explicitly, since a child added to a parent that is already visible
    // stays hidden until shown; CfHidden keeps it hidden.
    if (!(spec.Flags & CfHidden))
      w->show();
    else
      w->hide();
  }
  return parent;
}

}  // namespace callforge
