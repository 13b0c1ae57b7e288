// The command line of callforge-station, and its exit statuses. Parsing is table-driven: an
// option is one row of the table in station_options.cpp (name, argument, help, what it sets).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace callforge {

// Exit statuses, as --help and the manual page list them.
enum StationExit : int {
  ExitJobDone = 0,        // the job ran to its end (or, without --list, the prompt was stored)
  ExitFailed = 1,         // the station could not run at all (the engine did not start)
  ExitBadInput = 2,       // bad options, or a list, prompt or folder that cannot be used
  ExitNoPhone = 3,        // no phone ready, or none left to go on with
  ExitStopped = 4,        // stopped by SIGINT, SIGTERM or SIGHUP, or standard output closed
  ExitFolderHeld = 5,     // another Callforge program works in this folder
  ExitNoFleet = 6,        // the fleet named by --fleet (or CALLFORGE_FLEET) cannot be joined
  ExitJournalFailed = 7,  // the journal cannot record results: the job was stopped
  ExitNoCampaign = 8,     // the fleet holds no such campaign (or none yet)
  ExitAtWork = 9,         // --archive: the campaign or station still works: not archived
};

enum class ResumeChoice { Unsaid, Resume, New };

struct StationOptions {
  std::string Dir;              // working folder; empty: the current directory
  std::vector<unsigned> Ports;  // COM numbers to use; empty: the first three ready
  std::string Prompt;           // WAV file to store in the phones; empty: none
  std::string List;             // number list; empty: no job ("/dev/stdin" for "-")
  bool ListFromStdin = false;   // the list is "-": standard input
  ResumeChoice Resume = ResumeChoice::Unsaid;
  bool Json = false;
  bool Help = false;     // --help or -h
  bool Version = false;  // --version
  // The fleet: a libpq connection string or URI (--fleet, else the environment's
  // CALLFORGE_FLEET); empty works alone.
  std::string Fleet;
  int64_t Campaign = 0;   // --campaign: join this campaign of the fleet without a list
  bool Status = false;    // --status: the campaign's progress, or alone the job's and the SIMs'
  // --archive, --archive-station: archive this campaign or station of the fleet and end.
  int64_t Archive = 0;
  int64_t ArchiveStation = 0;
  // --sim-limits FILE: set the fleet's limits per SIM from FILE (callforge.toml's [sim_limits]
  // and [sims."IMSI"]); --time-zone ZONE: the zone of the fleet's days ("server": the server's
  // own); --show-sim-limits: print them; --lift-sim IMSI: lift the SIM's lock (in the
  // fleet, or alone in this folder's journal). Each then ends.
  std::string SimLimits;
  std::string TimeZone;
  bool ShowSimLimits = false;
  std::string LiftSim;
  bool SimWork() const {
    return !SimLimits.empty() || !TimeZone.empty() || ShowSimLimits || !LiftSim.empty();
  }
  std::string DncImport;  // --dnc-import: add this file's numbers to the do-not-call list
  std::string DncExport;  // --dnc-export: write the do-not-call list to this file
};

// Parses argv[1..]; false with error set (one line, without the program's name) on a bad
// option. "--name=value" is accepted as well as "--name value"; "--" ends the options; one
// operand is the list, as --list names it; a list named "-" is standard input. fleetEnv: the value
// of CALLFORGE_FLEET (nullptr when unset), used when --fleet is not given.
bool ParseStationOptions(int argc, const char* const* argv, StationOptions& out, std::string& error,
                         const char* fleetEnv = nullptr);

// "3,4,7": one to three COM numbers from 1 to 254 (the ports a scan looks at), none twice.
bool ParseStationPorts(std::string_view text, std::vector<unsigned>& ports, std::string& error);

std::string StationHelpText();
// "callforge-station 1.0.5".
std::string StationVersionText();

}  // namespace callforge
