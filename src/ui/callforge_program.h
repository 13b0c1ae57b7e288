// The callforge program as main() runs it: the Linux serial driver (COM folder from
// CALLFORGE_COM_DIR), the system clock and the application, started in the current directory.
// Tests that drive the whole program make a CallforgeProgram inside their own QApplication.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/sim_guard.h"
#include "fleet/fleet_numbers.h"
#include "platform/folder_lock.h"
#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "records/journal.h"
#include "ui/callforge_app.h"

namespace callforge {

class CMainFrame;

class CallforgeProgram {
 public:
  CallforgeProgram();
  ~CallforgeProgram();
  CallforgeProgram(const CallforgeProgram&) = delete;
  CallforgeProgram& operator=(const CallforgeProgram&) = delete;

  // The application's start-up: the working folder taken (one program per folder), settings
  // from "devcfg.txt", the main window, the engine, the call journal "callforge.db". Needs a
  // QApplication. False when the program must end: another program works in the folder (said
  // in one message, nothing in the folder touched) or the window could not be made.
  bool Start();

  // The fleet to join at Start() (a libpq connection string or URI); "" works alone.
  void SetFleet(std::string conninfo) { fleetConninfo_ = std::move(conninfo); }
  // The connection string as given, for the connections the program's parts open of their own
  // (the fleet view's reader). It may hold a password: never shown, logged or stored.
  const std::string& FleetConninfo() const { return fleetConninfo_; }
  // The fleet joined; null when working alone (none asked for, or it could not be joined).
  fleet::FleetNumbers* Fleet() { return fleet_.get(); }

  CCallforgeApp& App() { return app_; }
  Journal& CallJournal() { return journal_; }
  CMainFrame* MainFrame() { return app_.MainFrame(); }

 private:
  void JoinFleet();

  FolderLock folder_;  // held for the program's life; the last member to go
  PosixPortDriver ports_;
  SystemClock clock_;
  Journal journal_;  // outlives the engine, which writes to it
  SimGuard sims_;    // the limits per SIM card, counted in the journal
  std::string fleetConninfo_;
  std::unique_ptr<fleet::FleetNumbers> fleet_;  // outlives the engine, which takes numbers from it
  // The campaign joined (0 before), for the fleet view's reader on its thread.
  std::shared_ptr<std::atomic<int64_t>> viewCampaign_ = std::make_shared<std::atomic<int64_t>>(0);
  CCallforgeApp app_{ports_, clock_};
};

// The whole program: the QApplication with Qt's own options, "--fleet CONNINFO" (or the
// environment's CALLFORGE_FLEET), start-up, the event loop. Returns the exit code.
int RunCallforge(int argc, char** argv);

}  // namespace callforge
