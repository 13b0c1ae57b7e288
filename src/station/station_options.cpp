#include "station/station_options.h"

#include <algorithm>
#include <charconv>

#include "engine/records.h"
#include "records/callforge_settings.h"

namespace callforge {

namespace {

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

struct OptionRow {
  const char* Name;
  const char* ArgName;  // nullptr: a switch
  const char* Help;
  bool (*Apply)(StationOptions& o, std::string_view arg, std::string& error);
};

bool NonEmpty(std::string_view name, std::string_view arg, std::string& error) {
  if (!arg.empty()) return true;
  return Fail(error, std::string(name) + " needs a file name");
}

// A campaign's or station's number, from 1.
bool SetId(std::string_view name, std::string_view a, int64_t& id, std::string& error) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), value);
  if (a.empty() || ec != std::errc{} || end != a.data() + a.size() || value < 1)
    return Fail(error,
                std::string(name) + " wants a number, e.g. 3; not \"" + std::string(a) + "\"");
  id = value;
  return true;
}

bool SetList(StationOptions& o, std::string_view a, std::string& error) {
  if (!o.List.empty()) return Fail(error, "the list is named twice");
  o.ListFromStdin = a == "-";
  o.List = o.ListFromStdin ? "/dev/stdin" : std::string(a);
  return true;
}

const OptionRow kOptionRows[] = {
    {"--dir", "DIR", "work in DIR, as if started there (default: the current directory)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.Dir = a;
       return NonEmpty("--dir", a, e);
     }},
    {"--ports", "LIST", "COM numbers of the phones, e.g. 3,4,7 (default: the first three ready)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       return ParseStationPorts(a, o.Ports, e);
     }},
    {"--prompt", "FILE.wav", "store this voice prompt in the phones first (8 kHz 16-bit mono)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.Prompt = a;
       return NonEmpty("--prompt", a, e);
     }},
    {"--list", "FILE", "the number list to call, one number a line (- reads standard input)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       return SetList(o, a, e) && NonEmpty("--list", a, e);
     }},
    {"--resume", nullptr,
     "take up the unfinished job of the same list (the default); for a list that changed since "
     "the job of its name, take the numbers that job settled as settled and dial the rest",
     [](StationOptions& o, std::string_view, std::string& e) {
       if (o.Resume == ResumeChoice::New) return Fail(e, "--resume and --new exclude each other");
       o.Resume = ResumeChoice::Resume;
       return true;
     }},
    {"--new", nullptr,
     "start the list afresh, dialling every number, whatever job it had; in a fleet: a new "
     "campaign of the list, whatever campaigns of it there are",
     [](StationOptions& o, std::string_view, std::string& e) {
       if (o.Resume == ResumeChoice::Resume)
         return Fail(e, "--resume and --new exclude each other");
       o.Resume = ResumeChoice::New;
       return true;
     }},
    {"--fleet", "CONNINFO",
     "work one campaign with other stations, its state in this PostgreSQL database (a libpq "
     "connection string or URI; default: CALLFORGE_FLEET)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.Fleet = a;
       if (a.empty()) return Fail(e, "--fleet needs a connection string");
       return true;
     }},
    {"--campaign", "ID", "in a fleet: join this campaign instead of loading a list",
     [](StationOptions& o, std::string_view a, std::string& e) {
       long long id = 0;
       const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), id);
       if (a.empty() || ec != std::errc{} || end != a.data() + a.size() || id < 1)
         return Fail(e,
                     "--campaign wants a campaign number, e.g. 3; not \"" + std::string(a) + "\"");
       o.Campaign = id;
       return true;
     }},
    {"--status", nullptr,
     "print the progress and end: in a fleet the campaign's (the latest campaign without "
     "--campaign); alone the newest job's of this folder's journal, with its numbers waiting for a "
     "retry, and the figures of each SIM card the journal knows",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Status = true;
       return true;
     }},
    {"--archive", "ID",
     "in a fleet: archive campaign ID (refused while a station works in it) and end; it leaves "
     "the lists of campaigns, its numbers and calls stay",
     [](StationOptions& o, std::string_view a, std::string& e) {
       return SetId("--archive", a, o.Archive, e);
     }},
    {"--archive-station", "ID",
     "in a fleet: archive station ID (refused while it works) and end; it leaves the lists of "
     "stations",
     [](StationOptions& o, std::string_view a, std::string& e) {
       return SetId("--archive-station", a, o.ArchiveStation, e);
     }},
    {"--sim-limits", "FILE",
     "in a fleet: set the fleet's limits per SIM card from FILE, written as callforge.toml's "
     "[sim_limits] and [sims.\"IMSI\"] (they replace the fleet's limits, names and overrides; "
     "other sections are not read), print them and end",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.SimLimits = a;
       return NonEmpty("--sim-limits", a, e);
     }},
    {"--time-zone", "ZONE",
     "in a fleet: the time zone whose days count the SIMs' calls (e.g. Asia/Shanghai; server: "
     "the database server's own, the default), print the limits and end",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.TimeZone = a;
       if (a.empty()) return Fail(e, "--time-zone needs a zone, e.g. Asia/Shanghai, or server");
       return true;
     }},
    {"--show-sim-limits", nullptr,
     "in a fleet: print the fleet's limits per SIM card (as --sim-limits reads them) and end",
     [](StationOptions& o, std::string_view, std::string&) {
       o.ShowSimLimits = true;
       return true;
     }},
    {"--lift-sim", "IMSI",
     "lift the lock of the SIM card of that IMSI and end: in a fleet in its database, else in "
     "this folder's journal (a station running here dials with it again within seconds)",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.LiftSim = a;
       if (!records::IsImsi(o.LiftSim))
         return Fail(e,
                     "--lift-sim wants an IMSI of 14 or 15 digits; not \"" + std::string(a) + "\"");
       return true;
     }},
    {"--dnc-import", "FILE",
     "add the numbers of FILE (one a line, as a number list) to the do-not-call list of this "
     "folder (with --fleet: the fleet's, shared by every campaign); they are never dialled",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.DncImport = a;
       return NonEmpty("--dnc-import", a, e);
     }},
    {"--dnc-export", "FILE",
     "write the do-not-call list of this folder (with --fleet: the fleet's) to FILE, one number "
     "a line",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.DncExport = a;
       return NonEmpty("--dnc-export", a, e);
     }},
    {"--json", nullptr, "write the events as JSON lines on standard output",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Json = true;
       return true;
     }},
    {"--help", nullptr, "this text (also -h)",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Help = true;
       return true;
     }},
    {"--version", nullptr, "the program's version",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Version = true;
       return true;
     }},
};

// The help's option lines: the option in a column of kHelpIndent, its text wrapped to fit 80
// columns.
constexpr size_t kHelpIndent = 22;
constexpr size_t kHelpWidth = 79;

std::string WrapHelp(std::string left, std::string_view help) {
  std::string text;
  if (left.size() < kHelpIndent)
    left.resize(kHelpIndent, ' ');
  else
    left += "\n" + std::string(kHelpIndent, ' ');
  std::string line = left;
  size_t lineLength = kHelpIndent;
  size_t at = 0;
  bool first = true;
  while (at < help.size()) {
    size_t space = help.find(' ', at);
    if (space == std::string_view::npos) space = help.size();
    const std::string_view word = help.substr(at, space - at);
    if (!first && lineLength + 1 + word.size() > kHelpWidth) {
      text += line + "\n";
      line = std::string(kHelpIndent, ' ');
      lineLength = kHelpIndent;
      first = true;
    }
    if (!first) {
      line += ' ';
      ++lineLength;
    }
    line += word;
    lineLength += word.size();
    first = false;
    at = space + 1;
  }
  return text + line + "\n";
}

}  // namespace

bool ParseStationPorts(std::string_view text, std::vector<unsigned>& ports, std::string& error) {
  std::vector<unsigned> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    const std::string_view part =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || port < 1 ||
        port > kMaxScanPort)
      return Fail(error, "--ports wants COM numbers from 1 to " + std::to_string(kMaxScanPort) +
                             ", e.g. 3,4,7; not \"" + std::string(text) + "\"");
    if (std::find(out.begin(), out.end(), port) != out.end())
      return Fail(error, "--ports names COM" + std::to_string(port) + " twice");
    out.push_back(port);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (out.size() > kSlotCount)
    return Fail(error, "--ports names " + std::to_string(out.size()) + " ports; at most " +
                           std::to_string(kSlotCount) + " phones take part");
  std::sort(out.begin(), out.end());
  ports = std::move(out);
  return true;
}

bool ParseStationOptions(int argc, const char* const* argv, StationOptions& out, std::string& error,
                         const char* fleetEnv) {
  StationOptions o;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // An operand ("-" too) is the list.
    if (optionsEnded || arg == "-" || arg.substr(0, 1) != "-") {
      if (arg.empty()) return Fail(error, "an empty argument is no list");
      if (!SetList(o, arg, error)) return false;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::string_view value;
    bool inlineValue = false;
    const size_t eq = arg.find('=');
    if (arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptionRows)
      if (arg == r.Name) row = &r;
    if (!row) return Fail(error, "unknown option \"" + std::string(argv[i]) + "\"");
    if (row->ArgName && !inlineValue) {
      if (i + 1 >= argc) return Fail(error, std::string(row->Name) + " needs " + row->ArgName);
      value = argv[++i];
    } else if (!row->ArgName && inlineValue) {
      return Fail(error, std::string(row->Name) + " takes no value");
    }
    if (!row->Apply(o, value, error)) {
      if (error.empty()) error = "bad value for " + std::string(row->Name);
      return false;
    }
  }
  if (o.Fleet.empty() && fleetEnv) o.Fleet = fleetEnv;
  if (!o.Help && !o.Version) {
    const bool archive = o.Archive || o.ArchiveStation;
    // --lift-sim alone lifts a lock in this folder's journal; with a fleet, in the database.
    const bool fleetSimWork = !o.SimLimits.empty() || !o.TimeZone.empty() || o.ShowSimLimits;
    if (fleetSimWork && o.Fleet.empty())
      return Fail(error, std::string(!o.SimLimits.empty()  ? "--sim-limits"
                                     : !o.TimeZone.empty() ? "--time-zone"
                                                           : "--show-sim-limits") +
                             " needs a fleet: --fleet CONNINFO or CALLFORGE_FLEET");
    if (o.SimWork() && (o.Status || o.Campaign || archive || !o.List.empty() || !o.Prompt.empty() ||
                        o.Resume != ResumeChoice::Unsaid))
      return Fail(error,
                  "--sim-limits, --time-zone, --show-sim-limits and --lift-sim only change or "
                  "show the SIM cards: no --list, --prompt, --campaign, --status, "
                  "--archive, --resume or --new");
    if ((o.Campaign || archive) && o.Fleet.empty())
      return Fail(error, std::string(o.Campaign  ? "--campaign"
                                     : o.Archive ? "--archive"
                                                 : "--archive-station") +
                             " needs a fleet: --fleet CONNINFO or CALLFORGE_FLEET");
    if (archive && (o.Archive && o.ArchiveStation))
      return Fail(error, "--archive and --archive-station: one at a time");
    if (archive && (o.Status || o.Campaign || !o.List.empty() || !o.Prompt.empty() ||
                    o.Resume != ResumeChoice::Unsaid))
      return Fail(error, std::string(o.Archive ? "--archive" : "--archive-station") +
                             " only archives: no --list, --prompt, --campaign, --status, "
                             "--resume or --new");
    if (o.Campaign && o.Resume == ResumeChoice::New && !o.Fleet.empty())
      return Fail(error, "--new makes a new campaign of a list: give --list FILE, not --campaign");
    if (o.Campaign && !o.List.empty() && !o.Status)
      return Fail(error,
                  "--campaign and --list exclude each other (a list makes or joins its own "
                  "campaign)");
    if (o.Status && (!o.List.empty() || !o.Prompt.empty()))
      return Fail(error, "--status only prints the progress: no --list or --prompt");
    if (!o.Status && !archive && !o.SimWork() && o.List.empty() && o.Prompt.empty() &&
        !o.Campaign && o.DncImport.empty() && o.DncExport.empty())
      return Fail(error,
                  "nothing to do: give --list FILE (and --prompt FILE.wav to store a prompt)");
  }
  out = std::move(o);
  return true;
}

std::string StationHelpText() {
  std::string text =
      "Usage: callforge-station [OPTIONS] --list FILE\n"
      "       callforge-station [OPTIONS] [--] FILE\n"
      "       callforge-station --fleet CONNINFO --campaign ID [OPTIONS]\n"
      "       callforge-station --fleet CONNINFO --status [--campaign ID] [--json]\n"
      "       callforge-station [--dir DIR] --status [--json]\n"
      "       callforge-station [--dir DIR] --lift-sim IMSI\n"
      "       callforge-station --fleet CONNINFO --archive ID\n"
      "       callforge-station --fleet CONNINFO --archive-station ID\n"
      "       callforge-station --fleet CONNINFO --sim-limits FILE [--time-zone ZONE]\n"
      "       callforge-station --fleet CONNINFO --show-sim-limits | --lift-sim IMSI\n"
      "\n"
      "Runs a Callforge calling job without a window, in a working folder (the same\n"
      "files as the window: devcfg.txt, callforge.db, the recordings). It connects and\n"
      "checks the phones, stores the prompt in them, loads the list and calls it with\n"
      "the settings of devcfg.txt; incoming calls are answered and recorded. SIGINT,\n"
      "SIGTERM or SIGHUP stops the job as \"停止外呼\" does, and so does standard output\n"
      "closing; a second SIGINT or SIGTERM ends the program at once.\n"
      "\n"
      "Options (also as --name=value; -- ends them):\n";
  for (const OptionRow& row : kOptionRows) {
    std::string left = std::string("  ") + row.Name;
    if (row.ArgName) left += std::string(" ") + row.ArgName;
    text += WrapHelp(left, row.Help);
  }
  text +=
      "\n"
      "Phones are COM ports as in the window: CALLFORGE_COM_DIR/comN when that\n"
      "variable is set.\n"
      "\n"
      "Exit status:\n"
      "  0  the job is done (without --list: the prompt was stored)\n"
      "  1  the station could not start\n"
      "  2  bad options, or a list, prompt or folder that cannot be used (--lift-sim:\n"
      "     a SIM the journal does not know)\n"
      "  3  no phone ready, or none left during the job\n"
      "  4  stopped by SIGINT, SIGTERM or SIGHUP, or standard output closed\n"
      "  5  another Callforge program works in this folder\n"
      "  6  the fleet cannot be joined (its database out of reach, a refused login, a\n"
      "     schema that is not this program's)\n"
      "  7  the journal cannot record results: the job was stopped\n"
      "  8  the fleet holds no such campaign or station (--campaign, --status,\n"
      "     --archive), or the campaign is archived; --lift-sim: no such SIM card\n"
      "  9  --archive: the campaign or station still works; nothing was archived\n"
      "\n"
      "In a fleet the campaign is the state: a list joins the newest campaign of its\n"
      "content; when that one is finished the station says so and ends (status 0), and\n"
      "--new starts a new campaign of the list, which stations started later without\n"
      "--new join. A stop gives the numbers not yet dialled back to the other\n"
      "stations. No password is ever shown; give it the ways libpq reads one\n"
      "(~/.pgpass, PGPASSWORD, a service file).\n";
  return text;
}

std::string StationVersionText() {
  return std::string("callforge-station ") + CALLFORGE_VERSION + "\n";
}

}  // namespace callforge
