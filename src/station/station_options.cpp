#include "station/station_options.h"

#include <algorithm>
#include <charconv>

#include "engine/records.h"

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
    {"--list", "FILE", "the number list to call, one number a line",
     [](StationOptions& o, std::string_view a, std::string& e) {
       o.List = a;
       return NonEmpty("--list", a, e);
     }},
    {"--resume", nullptr,
     "take up the unfinished job of the same list (the default); for a list that changed since "
     "the job of its name, take the numbers that job settled as settled and dial the rest",
     [](StationOptions& o, std::string_view, std::string& e) {
       if (o.Resume == ResumeChoice::New) return Fail(e, "--resume and --new exclude each other");
       o.Resume = ResumeChoice::Resume;
       return true;
     }},
    {"--new", nullptr, "start the list afresh, dialling every number, whatever job it had",
     [](StationOptions& o, std::string_view, std::string& e) {
       if (o.Resume == ResumeChoice::Resume)
         return Fail(e, "--resume and --new exclude each other");
       o.Resume = ResumeChoice::New;
       return true;
     }},
    {"--fleet", "CONNINFO",
     "work one campaign with other stations, its state in this PostgreSQL database (a libpq "
     "connection string or URI; default: the environment's CALLFORGE_FLEET)",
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
         return Fail(e, "--campaign wants a campaign number, e.g. 3; not \"" + std::string(a) +
                            "\"");
       o.Campaign = id;
       return true;
     }},
    {"--status", nullptr,
     "in a fleet: print the campaign's progress (the latest campaign without --campaign) and end",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Status = true;
       return true;
     }},
    {"--json", nullptr, "write the events as JSON lines on standard output",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Json = true;
       return true;
     }},
    {"--help", nullptr, "this text",
     [](StationOptions& o, std::string_view, std::string&) {
       o.Help = true;
       return true;
     }},
};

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
        port > kMaxOpenPort)
      return Fail(error, "--ports wants COM numbers from 1 to " + std::to_string(kMaxOpenPort) +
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

bool ParseStationOptions(int argc, const char* const* argv, StationOptions& out,
                         std::string& error, const char* fleetEnv) {
  StationOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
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
    if (!row) {
      if (arg.substr(0, 1) != "-")
        return Fail(error, "unexpected argument \"" + std::string(argv[i]) +
                               "\" (the list is given with --list FILE)");
      return Fail(error, "unknown option \"" + std::string(argv[i]) + "\"");
    }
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
  if (!o.Help) {
    if ((o.Status || o.Campaign) && o.Fleet.empty())
      return Fail(error, std::string(o.Status ? "--status" : "--campaign") +
                             " needs a fleet: --fleet CONNINFO or CALLFORGE_FLEET");
    if (o.Campaign && !o.List.empty() && !o.Status)
      return Fail(error, "--campaign and --list exclude each other (a list makes or joins its own "
                         "campaign)");
    if (o.Status && (!o.List.empty() || !o.Prompt.empty()))
      return Fail(error, "--status only prints the campaign's progress: no --list or --prompt");
    if (!o.Status && o.List.empty() && o.Prompt.empty() && !o.Campaign)
      return Fail(error,
                  "nothing to do: give --list FILE (and --prompt FILE.wav to store a prompt)");
  }
  out = std::move(o);
  return true;
}

std::string StationHelpText() {
  std::string text =
      "Usage: callforge-station [--dir DIR] [--ports LIST] [--prompt FILE.wav] --list FILE\n"
      "                         [--resume | --new] [--fleet CONNINFO] [--json]\n"
      "       callforge-station --fleet CONNINFO --campaign ID [--dir DIR] [--ports LIST] [--json]\n"
      "       callforge-station --fleet CONNINFO --status [--campaign ID]\n"
      "\n"
      "Runs a Callforge calling job without a window, in a working folder (the same files as\n"
      "the window: devcfg.txt, callforge.db, the recordings). It connects and checks the\n"
      "phones, stores the prompt in them, loads the list and calls it with the settings of\n"
      "devcfg.txt; incoming calls are answered and recorded. SIGINT or SIGTERM stops the job as\n"
      "\"停止外呼\" does; a second one ends the program at once.\n"
      "\n"
      "Options (also as --name=value):\n";
  for (const OptionRow& row : kOptionRows) {
    std::string left = std::string("  ") + row.Name;
    if (row.ArgName) left += std::string(" ") + row.ArgName;
    if (left.size() < 22)
      left.resize(22, ' ');
    else
      left += "\n" + std::string(22, ' ');
    text += left + row.Help + "\n";
  }
  text +=
      "\n"
      "Phones are COM ports as in the window: CALLFORGE_COM_DIR/comN when that variable is set.\n"
      "\n"
      "Exit status:\n"
      "  0  the job is done (without --list: the prompt was stored)\n"
      "  1  the station could not start\n"
      "  2  bad options, or a list, prompt or folder that cannot be used\n"
      "  3  no phone ready, or none left during the job\n"
      "  4  stopped by SIGINT or SIGTERM\n"
      "  5  another Callforge program works in this folder\n"
      "  6  the fleet cannot be joined (its database out of reach, a refused login, a schema\n"
      "     that is not this program's)\n"
      "\n"
      "In a fleet the campaign is the state: --resume and --new do not apply, and a stop gives\n"
      "the numbers not yet dialled back to the other stations. No password is ever shown; give it\n"
      "the ways libpq reads one (~/.pgpass, PGPASSWORD, a service file).\n";
  return text;
}

}  // namespace callforge
