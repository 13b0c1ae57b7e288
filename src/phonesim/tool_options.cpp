/*
 * Turns the simulator tool's command line into a ToolOptions and then into one PhoneConfig per
 * port. ParseToolOptions matches each argument against the kOptionRows table, and each row's Apply
 * writes into a local ToolOptions that is copied to the caller only when every argument and the
 * cross-checks pass. Call plans go through ParsePlan and faults through the kFaultRows table. A
 * fault is tried once on a scratch PhoneConfig while parsing but is stored as text, and
 * ConfigForPort runs the same row again on each port's copy of Base. HelpText is built by looping
 * over both tables, so each row added to them is listed in the usage text.
 */
#include "phonesim/tool_options.h"

#include <algorithm>

namespace phonesim {

namespace {

// Splits at every sep and keeps empty pieces: "3,,7" gives "3", "", "7", and an empty text gives
// one empty piece. The result therefore always has at least one element, which --latency relies on
// when it reads parts[0].
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Accepts plain decimal digits only, with no sign or spaces. The 19-digit cap keeps v * 10 from
// overflowing, because 19 nines is below 2^64. out is left untouched on any failure.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// The default max stops one short of 0xFFFFFFFF, which equals kForever. A number parsed with the
// default can never mean "forever"; only the word forever in ParsePlan sets it.
bool ParseU32(std::string_view text, uint32_t& out, uint64_t max = 0xFFFFFFFEu) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, max, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Appends to out, so repeated --ports or --held options add up, and a port already present is
// skipped. 0 and anything above 254 are refused. Ports parsed before a bad one stay in out, but
// ParseToolOptions drops the whole ToolOptions on failure.
bool ParsePortList(std::string_view text, std::vector<unsigned>& out, std::string& error) {
  for (std::string_view part : Split(text, ',')) {
    uint64_t port = 0;
    if (!ParseUnsigned(part, 254, port) || port == 0) {
      error = "bad port number \"" + std::string(part) + "\" (1 to 254)";
      return false;
    }
    if (std::find(out.begin(), out.end(), port) == out.end())
      out.push_back(static_cast<unsigned>(port));
  }
  return true;
}

// ---- faults ------------------------------------------------------------------------------

enum class ArgUse { None, Optional, Required };

// Apply runs twice for each --fault: once on a throwaway config to check the argument, and again
// on the real config in ConfigForPort. It must therefore give the same result from the same text
// both times. It returns false for an unusable argument.
struct FaultRow {
  const char* Kind;
  ArgUse Arg;
  const char* ArgName;
  const char* Help;
  bool (*Apply)(PhoneConfig& c, std::string_view arg);
};

const FaultRow kFaultRows[] = {
    {"silent", ArgUse::None, "", "answers nothing at all",
     [](PhoneConfig& c, std::string_view) { return c.Fault.Silent = true; }},
    {"garbage", ArgUse::Optional, "MS",
     "a junk line every MS (default 700) and before some answers",
     [](PhoneConfig& c, std::string_view a) {
       // The default is set before parsing, so an empty argument leaves 700. "=0" is refused
       // because 0 means no junk at all.
       c.Fault.GarbageEveryMs = 700;
       return a.empty() || (ParseU32(a, c.Fault.GarbageEveryMs) && c.Fault.GarbageEveryMs > 0);
     }},
    {"slow", ArgUse::Required, "MS", "every answer takes MS milliseconds",
     [](PhoneConfig& c, std::string_view a) {
       // Both bounds are set to the same value, so the deterministic jitter range is a single
       // value.
       if (!ParseU32(a, c.LatencyMinMs)) return false;
       c.LatencyMaxMs = c.LatencyMinMs;
       return true;
     }},
    {"wrong-ident", ArgUse::Optional, "TEXT", "ATI answers TEXT (default K274Q_WMB_PC_XXX)",
     [](PhoneConfig& c, std::string_view a) {
       c.Ident = a.empty() ? "K274Q_WMB_PC_XXX" : std::string(a);
       return true;
     }},
    {"radio-off", ArgUse::None, "", "+CFUN: 0 until AT+CFUN=1,1",
     [](PhoneConfig& c, std::string_view) { return c.Fault.RadioOff = true; }},
    {"radio-never", ArgUse::None, "", "+CFUN: 0 even after a restart",
     [](PhoneConfig& c, std::string_view) { return c.Fault.RadioNeverOn = true; }},
    {"sms-error", ArgUse::None, "", "every message is answered +CMS ERROR: 500",
     [](PhoneConfig& c, std::string_view) { return c.Fault.SmsError = true; }},
    {"no-network", ArgUse::Optional, "STAT",
     "not registered: AT+CREG? reports STAT (0, 2 or 3; default 2), every dial ERROR",
     [](PhoneConfig& c, std::string_view a) {
       // Only the exact strings "0", "2" and "3" are accepted, so "02" fails. NoNetwork is already
       // set when a bad value returns false, but only the scratch probe sees that.
       c.Fault.NoNetwork = true;
       if (a.empty()) return true;
       if (a != "0" && a != "2" && a != "3") return false;
       c.Fault.LostRegistration = a[0] - '0';
       return true;
     }},
    {"no-sim", ArgUse::None, "", "AT+CPIN? answers +CME ERROR: 10, every dial ERROR",
     [](PhoneConfig& c, std::string_view) { return c.Fault.NoSim = true; }},
    {"blocked-after", ArgUse::Required, "N",
     "a blocked SIM: from call N+1 on every call ends NO CARRIER at once",
     [](PhoneConfig& c, std::string_view a) {
       // 0 is refused here because BlockedAfterCalls 0 means never blocked.
       return ParseU32(a, c.Fault.BlockedAfterCalls) && c.Fault.BlockedAfterCalls > 0;
     }},
    {"vanish", ArgUse::Required, "SECOND", "the phone is gone from SECOND on (the terminal closes)",
     [](PhoneConfig& c, std::string_view a) {
       uint32_t s = 0;
       if (!ParseU32(a, s)) return false;
       // The multiplication is done in 64 bits, so the largest accepted second, 4294967294,
       // becomes 4294967294000 ms without wrapping.
       c.Fault.VanishAtMs = uint64_t{s} * 1000;
       return true;
     }},
};

// Linear search by exact kind; nullptr when no row matches. ConfigForPort looks up only kinds that
// --fault already found here.
const FaultRow* FindFault(std::string_view kind) {
  for (const FaultRow& row : kFaultRows)
    if (kind == row.Kind) return &row;
  return nullptr;
}

// ---- options -----------------------------------------------------------------------------

struct OptionRow {
  const char* Name;
  const char* ArgName;  // nullptr: a switch
  const char* Help;
  // Apply may fill error itself. When it returns false with error still empty, ParseToolOptions
  // writes a generic "bad value for" message.
  bool (*Apply)(ToolOptions& o, std::string_view arg, std::string& error);
};

// Returns false, so a row can end with return Fail(...) or with a parse || Fail(...).
bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

const OptionRow kOptionRows[] = {
    {"--dir", "DIR", "folder for the comN links (made if missing); required",
     [](ToolOptions& o, std::string_view a, std::string&) {
       // A repeated --dir replaces the earlier value.
       o.Dir = a;
       return true;
     }},
    {"--ports", "LIST", "COM numbers with a phone, e.g. 3,7,9 (default 1)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return ParsePortList(a, o.Ports, e);
     }},
    {"--held", "LIST", "COM numbers that exist but are held by another program",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return ParsePortList(a, o.HeldPorts, e);
     }},
    {"--plan", "PLAN", "what the far end does for any dialled number (default answer)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return ParsePlan(a, o.Base.DefaultPlan, e);
     }},
    {"--number", "NUMBER=PLAN", "the plan for one dialled text (what follows ATD, without ;)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // eq == 0 refuses an empty number. The plan starts from a default CallPlan, not from
       // --plan's DefaultPlan. A repeated NUMBER replaces its earlier plan.
       const size_t eq = a.find('=');
       if (eq == std::string_view::npos || eq == 0) return Fail(e, "--number wants NUMBER=PLAN");
       CallPlan plan;
       if (!ParsePlan(a.substr(eq + 1), plan, e)) return false;
       o.Base.Plans[std::string(a.substr(0, eq))] = plan;
       return true;
     }},
    {"--incoming", "PORT:SECOND:CALLER[:PLAN]",
     "a call to the phone on PORT at SECOND (or once it is free)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // Example: "7:30:13912345678:talk=10" gives port 7, AtMs 30000, caller 13912345678, and the
       // default plan with ring 60 and talk 10. Port 0 passes here but always fails the
       // has-a-phone check later, because Ports never holds 0.
       const std::vector<std::string_view> parts = Split(a, ':');
       IncomingCall call;
       uint64_t port = 0;
       uint32_t second = 0;
       if (parts.size() < 3 || parts.size() > 4 || !ParseUnsigned(parts[0], 254, port) ||
           !ParseU32(parts[1], second) || parts[2].empty())
         return Fail(e, "--incoming wants PORT:SECOND:CALLER[:PLAN]");
       call.Port = static_cast<unsigned>(port);
       call.AtMs = uint64_t{second} * 1000;
       call.Caller = parts[2];
       // The DefaultPlan copied is the one in effect at this point on the command line. A --plan
       // given after this option does not change the call.
       call.Plan = o.Base.DefaultPlan;
       call.Plan.RingSeconds = 60;
       if (parts.size() == 4 && !ParsePlan(parts[3], call.Plan, e)) return false;
       o.Incoming.push_back(std::move(call));
       return true;
     }},
    {"--fault", "PORT:KIND[=ARG]", "a fault of the phone on PORT (kinds below)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       const size_t colon = a.find(':');
       uint64_t port = 0;
       if (colon == std::string_view::npos || !ParseUnsigned(a.substr(0, colon), 254, port))
         return Fail(e, "--fault wants PORT:KIND[=ARG]");
       // "garbage=" yields an empty arg with eq found. An Optional kind then falls back to its
       // default, a Required kind is refused, and a None kind is refused because of the '='.
       std::string_view kind = a.substr(colon + 1);
       std::string_view arg;
       const size_t eq = kind.find('=');
       if (eq != std::string_view::npos) {
         arg = kind.substr(eq + 1);
         kind = kind.substr(0, eq);
       }
       const FaultRow* row = FindFault(kind);
       if (!row) return Fail(e, "unknown fault \"" + std::string(kind) + "\"");
       if ((row->Arg == ArgUse::None && eq != std::string_view::npos) ||
           (row->Arg == ArgUse::Required && arg.empty()))
         return Fail(e, "bad argument for fault " + std::string(kind));
       // Applying to a throwaway config reports a bad argument now without touching Base. The
       // fault itself is applied per port in ConfigForPort.
       PhoneConfig probe;
       if (!row->Apply(probe, arg)) return Fail(e, "bad argument for fault " + std::string(kind));
       o.Faults.push_back({static_cast<unsigned>(port), std::string(kind), std::string(arg)});
       return true;
     }},
    {"--latency", "MIN[,MAX]", "answer delay in ms (default 20,50)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // "50" gives 50..50, "20,50" gives 20..50, and "50,20" is refused because hi < lo. Each
       // bound is capped at 600000 ms.
       const std::vector<std::string_view> parts = Split(a, ',');
       uint32_t lo = 0, hi = 0;
       if (parts.size() > 2 || !ParseU32(parts[0], lo, 600000) ||
           (parts.size() == 2 && (!ParseU32(parts[1], hi, 600000) || hi < lo)))
         return Fail(e, "--latency wants MIN[,MAX] in ms");
       o.Base.LatencyMinMs = lo;
       o.Base.LatencyMaxMs = parts.size() == 2 ? hi : lo;
       return true;
     }},
    {"--restart-ms", "MS", "AT+CFUN=1,1 to +BEGIN (default 3000)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // Fail runs only when the parse fails. A value of 0 is accepted here, unlike the block and
       // line sizes below.
       return ParseU32(a, o.Base.RestartMs) || Fail(e, "bad --restart-ms");
     }},
    {"--audio-rate", "BYTES", "recorded audio bytes per second of talk (default 16000)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return ParseU32(a, o.Base.AudioBytesPerSecond, 1000000) || Fail(e, "bad --audio-rate");
     }},
    {"--audio-block-ms", "MS", "audio per +NRECD: block (default 200; at most 4095 bytes)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // 0 is refused here.
       return (ParseU32(a, o.Base.AudioBlockMs, 600000) && o.Base.AudioBlockMs > 0) ||
              Fail(e, "bad --audio-block-ms");
     }},
    {"--audio-line", "CHARS", "Base64 characters per line (default 76)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return (ParseU32(a, o.Base.AudioLineChars, 100000) && o.Base.AudioLineChars > 0) ||
              Fail(e, "bad --audio-line");
     }},
    {"--audio-kind", "noise|tone", "what the recorded audio sounds like (default noise)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       if (a == "noise")
         o.Base.Audio = AudioKind::Noise;
       else if (a == "tone")
         o.Base.Audio = AudioKind::Tone;
       else
         return Fail(e, "--audio-kind is noise or tone");
       return true;
     }},
    {"--ntalk-every", "N", "a +NTALK: 1 line after every N audio blocks (default 0: none)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       return ParseU32(a, o.Base.NtalkEveryBlocks) || Fail(e, "bad --ntalk-every");
     }},
    {"--ntalk-inside", nullptr, "put those lines between the Base64 lines of a block",
     [](ToolOptions& o, std::string_view, std::string&) { return o.Base.NtalkInsideBlock = true; }},
    {"--sms-mode", "0|1", "+CMGF at power-on (default 0, PDU)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       if (a != "0" && a != "1") return Fail(e, "--sms-mode is 0 or 1");
       // The comparison yields 0 or 1, which are the only values stored.
       o.Base.SmsMode = a == "1";
       return true;
     }},
    {"--seed", "N", "seed of the audio and the answer delays (default 1)",
     [](ToolOptions& o, std::string_view a, std::string& e) {
       // The seed is capped at 2^63 - 1.
       return ParseUnsigned(a, ~uint64_t{0} >> 1, o.Base.Seed) || Fail(e, "bad --seed");
     }},
    {"--truth", "FILE", "write the ground truth here on exit and on SIGUSR1",
     [](ToolOptions& o, std::string_view a, std::string&) {
       o.TruthFile = a;
       return true;
     }},
    {"--log", "FILE", "log every byte received and sent, with times",
     [](ToolOptions& o, std::string_view a, std::string&) {
       o.LogFile = a;
       return true;
     }},
    {"--help", nullptr, "this text",
     [](ToolOptions& o, std::string_view, std::string&) { return o.Help = true; }},
};

// Items are separated by '+', and each has the form K@SECOND. Example: "1@3+#@5" gives key '1' at
// talk second 3 and '#' at second 5. Keys are kept in the order written. The list is cleared
// first, so a keys= item replaces the inherited keys instead of adding to them. Empty text means
// no keys.
bool ParseKeys(std::string_view text, std::vector<KeyPress>& keys) {
  keys.clear();
  if (text.empty()) return true;
  for (std::string_view item : Split(text, '+')) {
    // K@SECOND
    if (item.size() < 3 || item[1] != '@') return false;
    const char k = item[0];
    if (!((k >= '0' && k <= '9') || k == '*' || k == '#' || (k >= 'A' && k <= 'D'))) return false;
    uint32_t second = 0;
    if (!ParseU32(item.substr(2), second)) return false;
    keys.push_back({second, k});
  }
  return true;
}

}  // namespace

// Works on a copy, so items that are not mentioned keep the values passed in, such as the
// 60-second ring that --incoming sets. plan is written only when every item parses. Example:
// "no-answer,ring=5" changes Result and RingSeconds and keeps the rest.
bool ParsePlan(std::string_view text, CallPlan& plan, std::string& error) {
  CallPlan p = plan;
  static const struct {
    const char* Name;
    Outcome Value;
  } kOutcomes[] = {{"answer", Outcome::Answer},
                   {"no-answer", Outcome::NoAnswer},
                   {"no-carrier", Outcome::NoCarrier},
                   {"unreachable", Outcome::Unreachable},
                   {"refused", Outcome::Refused}};
  const std::vector<std::string_view> items = Split(text, ',');
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      bool found = false;
      for (const auto& o : kOutcomes) {
        if (item == o.Name) {
          p.Result = o.Value;
          found = true;
        }
      }
      // An outcome word is accepted only as the first item. "ring=5,answer" fails even though
      // "answer" is a known outcome.
      if (!found || i != 0) return Fail(error, "bad plan item \"" + std::string(item) + "\"");
      continue;
    }
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    bool ok = false;
    // "forever" sets kForever. Any other value goes through ParseU32, whose cap keeps a number
    // from colliding with kForever.
    if (key == "ring" || key == "talk") {
      uint32_t& field = key == "ring" ? p.RingSeconds : p.TalkSeconds;
      if (value == "forever") {
        field = kForever;
        ok = true;
      } else {
        ok = ParseU32(value, field);
      }
    } else if (key == "cme") {
      uint32_t code = 0;
      // Stores the code without changing Result. cme matters only to a refused plan, and an
      // unknown key leaves ok false.
      ok = ParseU32(value, code, 65535);
      if (ok) p.RefuseCode = static_cast<int>(code);
    } else if (key == "setup") {
      ok = ParseU32(value, p.SetupMs);
    } else if (key == "keys") {
      ok = ParseKeys(value, p.Keys);
    } else if (key == "seed") {
      ok = ParseUnsigned(value, ~uint64_t{0} >> 1, p.AudioSeed);
    }
    if (!ok) return Fail(error, "bad plan item \"" + std::string(item) + "\"");
  }
  plan = std::move(p);
  return true;
}

// "--name=value" is split only when the argument starts with "--". A value after '=' may be empty,
// and "--dir=" then fails the --dir check below. An option that takes a value and has no '='
// consumes the next argument, even one that starts with "--".
bool ParseToolOptions(int argc, const char* const* argv, ToolOptions& out, std::string& error) {
  ToolOptions o;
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
  // --help returns before the required checks, so "--help" alone succeeds without --dir.
  if (o.Help) {
    out = std::move(o);
    return true;
  }
  if (o.Dir.empty()) return Fail(error, "--dir is required");
  // The default port is added before the held check. "--held 1" with no --ports therefore fails,
  // because COM1 then both has a phone and is held.
  if (o.Ports.empty()) o.Ports.push_back(1);
  for (unsigned held : o.HeldPorts)
    if (std::find(o.Ports.begin(), o.Ports.end(), held) != o.Ports.end())
      return Fail(error, "COM" + std::to_string(held) + " cannot both have a phone and be held");
  auto hasPhone = [&](unsigned port) {
    return std::find(o.Ports.begin(), o.Ports.end(), port) != o.Ports.end();
  };
  // Incoming calls and faults must name a port with a phone. These checks run after all options
  // are read, so the order of --ports and --fault does not matter.
  for (const IncomingCall& c : o.Incoming)
    if (!hasPhone(c.Port))
      return Fail(error, "--incoming names COM" + std::to_string(c.Port) + ", which has no phone");
  for (const PortFault& f : o.Faults)
    if (!hasPhone(f.Port))
      return Fail(error, "--fault names COM" + std::to_string(f.Port) + ", which has no phone");
  out = std::move(o);
  return true;
}

// Steps run in order: copy Base, set the port's identity, set the seed, then apply the port's
// faults in command-line order. A later fault of the same kind overwrites an earlier one, and
// "slow" overwrites --latency. Seed example: base 1 on port 7 gives 1007.
PhoneConfig ConfigForPort(const ToolOptions& options, unsigned port) {
  PhoneConfig c = options.Base;
  IdentifyByPort(c, port);
  c.Seed = options.Base.Seed * 1000 + port;
  for (const PortFault& f : options.Faults)
    if (f.Port == port) FindFault(f.Kind)->Apply(c, f.Arg);
  return c;
}

std::string HelpText() {
  std::string text =
      "Usage: callforge-phonesim --dir DIR [options]\n"
      "\n"
      "Puts simulated KRV-4150 phones on pseudo-terminals, linked as DIR/comN, and runs them in\n"
      "real time until SIGINT or SIGTERM; then removes the links. SIGUSR1 writes the truth file.\n"
      "Options (also as --name=value):\n";
  for (const OptionRow& r : kOptionRows) {
    std::string left = std::string("  ") + r.Name + (r.ArgName ? std::string(" ") + r.ArgName : "");
    // Option labels are padded to column 34. A longer label, such as "  --incoming
    // PORT:SECOND:CALLER[:PLAN]" at 38 characters, has its help moved to the next line and
    // indented to column 34.
    if (left.size() < 34)
      left.resize(34, ' ');
    else
      left += "\n" + std::string(34, ' ');
    text += left + r.Help + "\n";
  }
  text +=
      "\n"
      "PLAN: [OUTCOME][,ring=S][,talk=S|forever][,setup=MS][,keys=K@S+K@S...][,seed=N][,cme=CODE]\n"
      "  answer       rings S seconds (+NTALK: 1), connects (+NTALK: 2), the far end hangs up\n"
      "               after talk=S seconds (+NTALK: 0); default ring=3,talk=20,setup=1000\n"
      "  no-answer    rings until the program hangs up\n"
      "  no-carrier   \"NO CARRIER\" ring=S seconds after setup, without ringing\n"
      "  unreachable  nothing at all until the program hangs up\n"
      "  refused      the dial is answered ERROR and no call is placed (a barred number);\n"
      "               with cme=CODE it is answered +CME ERROR: CODE\n"
      "  keys         keys reported as +DTMF: K at talk second S, e.g. keys=1@3+#@5\n"
      "  For --incoming, ring=S is how long the caller waits for ATA (default 60).\n"
      "\n"
      "Fault kinds (--fault PORT:KIND[=ARG]):\n";
  for (const FaultRow& f : kFaultRows) {
    std::string left = std::string("  ") + f.Kind;
    if (f.Arg == ArgUse::Required) left += std::string("=") + f.ArgName;
    if (f.Arg == ArgUse::Optional) left += std::string("[=") + f.ArgName + "]";
    // Fault labels are padded to column 22 with no wrapping.
    if (left.size() < 22) left.resize(22, ' ');
    text += left + f.Help + "\n";
  }
  text +=
      "\n"
      "Truth file: one record per line, \"KIND key=value ...\"; text values are %XX-escaped,\n"
      "byte values hexadecimal, a time that never came is -1. Kinds: phone, call, sms, upload.\n"
      "\n"
      "Example:\n"
      "  callforge-phonesim --dir /tmp/com --ports 3,7 --held 5 --number 10086=no-answer \\\n"
      "      --incoming 7:30:13912345678:talk=10 --fault 3:garbage --truth /tmp/truth.txt\n"
      "  CALLFORGE_COM_DIR=/tmp/com callforge\n";
  return text;
}

}  // namespace phonesim
