#include "ui/callforge_program.h"

#include <QApplication>

#include "ui/form_ctrl.h"
#include "ui/message_box.h"
#include "ui/main_frame.h"

namespace callforge {

CallforgeProgram::CallforgeProgram() = default;

CallforgeProgram::~CallforgeProgram() = default;

bool CallforgeProgram::Start() {
  // Before anything reads or writes the folder: a copy already working here would have its
  // live recordings repaired and its running job offered as unfinished.
  if (folder_.Take() == FolderLockResult::Held) {
    LoadQtTranslations();
    ShowMessage(nullptr, QString::fromUtf8(FolderHeldText()));
    return false;
  }
  // A folder that cannot be locked at all (a file system without locks) is worked in as before.
  if (!app_.InitInstance()) return false;
  if (CFormCtrl* ctrl = MainFrame()->CtrlForm) {
    // A journal that cannot be used is reported once; the program runs on without it.
    journal_.Open(kJournalFileName, ctrl);
    ctrl->Eng().Log = &journal_;
  }
  return true;
}

int RunCallforge(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  CallforgeProgram program;
  if (!program.Start()) return 1;
  return qtApp.exec();
}

}  // namespace callforge
