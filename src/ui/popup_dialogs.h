// The two modeless pop-ups of a running job (the connected call's number, a short message's
// result) and the About box. The engine's timers 4 and 5 destroy the pop-ups 5 seconds after
// they open; their buttons only take them off the screen.
#pragma once

#include <QDialog>
#include <QString>

namespace callforge {

// "外呼接通": the number of a call that has just been connected.
class CDialogPopNum : public QDialog {
  Q_OBJECT

 public:
  enum { IdNumber = 1051 };

  explicit CDialogPopNum(QWidget* parent = nullptr);
  QString NumberText;
  // Puts the field into its control.
  void ShowFields();
};

// "短信发送结果": where a short message went, its text and "OK" or "Failed".
class cDialogSmsResult : public QDialog {
  Q_OBJECT

 public:
  enum { IdSentTo = 1052, IdContent = 1053, IdResult = 1054 };

  explicit cDialogSmsResult(QWidget* parent = nullptr);
  QString SentToText;
  QString ContentText;
  QString ResultText;
  void ShowFields();
};

// "About Callforge".
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace callforge
