// The whole window on virtual time: the application with its document, the engine's timers
// driven by the test, and simulated phones behind the serial seam. Dialogs that run their own
// event loop (progress dialogs, message boxes) are served by real Qt timers meanwhile.
#pragma once

#include <QTimer>
#include <memory>
#include <string>

#include "support/sim_port_driver.h"
#include "support/virtual_clock.h"
#include "ui/callforge_app.h"
#include "ui/form_ctrl.h"
#include "ui/main_frame.h"
#include "ui/ui_test_app.h"

namespace callforge {
class CFormDev;
}

namespace callforge::test {

// Clicks the check box of a device list row as the operator does.
void ClickTick(CFormDev& view, int row);

class UiRig {
 public:
  // Phones on the given COM ports; no settings file (the defaults).
  explicit UiRig(std::initializer_list<unsigned> comPorts = {});
  ~UiRig();

  CMainFrame& Frame() { return *app.MainFrame(); }
  CFormCtrl& Ctrl() { return *Frame().CtrlForm; }
  CCallforgeDoc& Doc() { return app.Doc(); }
  Engine& Eng() { return Ctrl().Eng(); }
  phonesim::SimPhone& Phone(unsigned port) { return ports.Phone(port); }

  // Moves virtual time on, firing the engine's timers, and lets Qt deliver what they raised.
  void AdvanceMs(uint64_t ms);
  void AdvanceSeconds(uint64_t s) { AdvanceMs(s * 1000); }
  // While alive, virtual time moves stepMs on every real millisecond or so: for waits inside a
  // modal dialog.
  std::unique_ptr<QTimer> Drive(uint64_t stepMs);

  SimPortDriver ports;
  VirtualClock clock;
  CCallforgeApp app{ports, clock};
};

}  // namespace callforge::test
