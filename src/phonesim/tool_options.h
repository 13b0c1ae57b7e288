// The command line of callforge-phonesim: which ports get phones, how the phones behave, and
// where the ground truth and the log go. Parsing is table-driven; each option is one row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/sim_phone.h"

namespace phonesim {

struct IncomingCall {
  unsigned Port = 0;
  uint64_t AtMs = 0;
  std::string Caller;
  CallPlan Plan;
};

struct PortFault {
  unsigned Port = 0;
  std::string Kind;  // a row of the fault table
  std::string Arg;
};

struct ToolOptions {
  std::string Dir;
  std::vector<unsigned> Ports;      // phones
  std::vector<unsigned> HeldPorts;  // ports held by another program, no phone
  PhoneConfig Base;                 // plans, audio, latency: shared by every phone
  std::vector<PortFault> Faults;
  std::vector<IncomingCall> Incoming;
  std::string TruthFile;
  std::string LogFile;
  bool Help = false;
};

// Parses argv[1..]; false with error set on a bad option. Ports default to COM1.
bool ParseToolOptions(int argc, const char* const* argv, ToolOptions& out, std::string& error);
// "answer,ring=3,talk=20,keys=1@5+#@7,setup=1000,seed=9"; the outcome may be left out.
bool ParsePlan(std::string_view text, CallPlan& plan, std::string& error);
// The phone on one port: the shared settings, the port's faults, its own IMEI, IMSI and seed.
PhoneConfig ConfigForPort(const ToolOptions& options, unsigned port);
std::string HelpText();

}  // namespace phonesim
