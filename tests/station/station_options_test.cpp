// The station's command line: what each option sets, and one clear line for each mistake.
#include "station/station_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/station_output.h"

namespace callforge::test {
namespace {

bool Parse(std::vector<std::string> args, StationOptions& o, std::string& error,
           const char* fleetEnv = nullptr) {
  // The parser reads its arguments after argv[0], so the program's name goes first here, just as a
  // real command line has it.
  args.insert(args.begin(), "callforge-station");
  std::vector<const char*> argv;
  // The pointers point into args, which is not changed after this loop and lives until Parse
  // returns. fleetEnv goes through as the environment's fleet value, and nullptr means none is
  // set.
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseStationOptions(static_cast<int>(argv.size()), argv.data(), o, error, fleetEnv);
}

TEST(StationOptions, EachOptionSetsItsField) {
  StationOptions o;
  std::string error;
  ASSERT_TRUE(
      Parse({"--dir", "/w", "--ports=7,3", "--prompt", "p.wav", "--list=n.txt", "--new", "--json"},
            o, error))
      << error;
  EXPECT_EQ(o.Dir, "/w");
  // The ports were given as 7,3 but come out as 3,7, so the field's order does not follow the
  // command line.
  EXPECT_EQ(o.Ports, (std::vector<unsigned>{3, 7}));  // in the order the scan finds them
  EXPECT_EQ(o.Prompt, "p.wav");
  EXPECT_EQ(o.List, "n.txt");
  EXPECT_EQ(o.Resume, ResumeChoice::New);
  EXPECT_TRUE(o.Json);

  // A fresh struct shows the defaults when only a list is given: no --resume or --new choice, no
  // ports and no JSON.
  StationOptions d;
  ASSERT_TRUE(Parse({"--list", "n.txt"}, d, error)) << error;
  EXPECT_EQ(d.Resume, ResumeChoice::Unsaid);
  EXPECT_TRUE(d.Ports.empty());
  EXPECT_FALSE(d.Json);

  StationOptions h;
  // --help alone is accepted, although a command with no list and no other task is refused as
  // "nothing to do".
  ASSERT_TRUE(Parse({"--help"}, h, error)) << error;  // needs no list
  EXPECT_TRUE(h.Help);

  // The do-not-call list's files need no list either.
  StationOptions dnc;
  // The two do-not-call options accept both the spaced form and the "=" form, and count as work by
  // themselves.
  ASSERT_TRUE(Parse({"--dnc-import", "in.txt", "--dnc-export=out.txt"}, dnc, error)) << error;
  EXPECT_EQ(dnc.DncImport, "in.txt");
  EXPECT_EQ(dnc.DncExport, "out.txt");
}

TEST(StationOptions, MistakesAreRefusedWithOneLineNamingThem) {
  // Each case names a command line that must be refused, and a piece of text its error must
  // contain.
  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--list", "n.txt", "--speed", "3"}, "unknown option \"--speed\""},
      {{"--list", "a", "b"}, "the list is named twice"},
      {{"a", "--", "b"}, "the list is named twice"},
      {{"--list", "n", "-x"}, "unknown option \"-x\""},
      {{"--list"}, "--list needs FILE"},
      {{"--list="}, "--list needs a file name"},
      {{"--dnc-import="}, "--dnc-import needs a file name"},
      {{"--dnc-export"}, "--dnc-export needs FILE"},
      {{"--list", "n", "--ports", "0"}, "--ports wants COM numbers from 1 to 254"},
      {{"--list", "n", "--ports", "255"}, "--ports wants COM numbers from 1 to 254"},
      {{"--list", "n", "--ports", "3,,4"}, "--ports wants"},
      {{"--list", "n", "--ports", "3,x"}, "--ports wants"},
      {{"--list", "n", "--ports", "3,4,3"}, "--ports names COM3 twice"},
      {{"--list", "n", "--ports", "1,2,3,4"}, "at most 3 phones"},
      {{"--list", "n", "--resume", "--new"}, "--resume and --new exclude each other"},
      {{"--list", "n", "--new", "--resume"}, "--resume and --new exclude each other"},
      {{"--list", "n", "--json=yes"}, "--json takes no value"},
      {{"--ports", "3"}, "nothing to do"},
      {{"--fleet="}, "--fleet needs a connection string"},
      {{"--status", "--list", "n"}, "--status only prints"},
      {{"--lift-sim"}, "--lift-sim needs IMSI"},
      {{"--lift-sim", "46000123456"}, "--lift-sim wants an IMSI of 14 or 15 digits"},
      {{"--lift-sim", "46000123456789x"}, "--lift-sim wants an IMSI"},
      {{"--lift-sim", "460001234567890", "--list", "n"}, "--lift-sim only change or show"},
      {{"--lift-sim", "460001234567890", "--status"}, "--lift-sim only change or show"},
      {{"--campaign", "3"}, "--campaign needs a fleet"},
      {{"--fleet", "db", "--campaign", "0"}, "--campaign wants a campaign number"},
      {{"--fleet", "db", "--campaign", "3x"}, "--campaign wants a campaign number"},
      {{"--fleet", "db", "--campaign", "-2"}, "--campaign wants a campaign number"},
      {{"--fleet", "db", "--campaign", "3", "--list", "n"}, "--campaign and --list exclude"},
      {{"--fleet", "db", "--status", "--list", "n"}, "--status only prints"},
      {{"--fleet", "db"}, "nothing to do"},
      {{"--archive", "3"}, "--archive needs a fleet"},
      {{"--archive-station", "3"}, "--archive-station needs a fleet"},
      {{"--fleet", "db", "--archive", "0"}, "--archive wants a number"},
      {{"--fleet", "db", "--archive-station", "x"}, "--archive-station wants a number"},
      {{"--fleet", "db", "--archive", "3", "--archive-station", "4"}, "one at a time"},
      {{"--fleet", "db", "--archive", "3", "--list", "n"}, "--archive only archives"},
      {{"--fleet", "db", "--archive", "3", "--new"}, "--archive only archives"},
      {{"--fleet", "db", "--archive-station", "3", "--status"}, "--archive-station only archives"},
      {{"--sim-limits", "l.toml"}, "--sim-limits needs a fleet"},
      {{"--time-zone", "UTC"}, "--time-zone needs a fleet"},
      {{"--fleet", "db", "--lift-sim", "46000123456789x"}, "--lift-sim wants an IMSI"},
      {{"--fleet", "db", "--show-sim-limits", "--campaign", "3"}, "only change or show"},
      {{"--fleet", "db", "--time-zone", ""}, "--time-zone"},
      {{"--fleet", "db", "--campaign", "3", "--new"}, "--new makes a new campaign of a list"},
  };
  // For every case the parse must fail, the error must contain Says, and the error must stay on
  // one line. A plain operand after --list counts as naming the list twice. "--" turns what
  // follows into operands.
  for (const auto& c : cases) {
    StationOptions o;
    std::string error;
    std::string line;
    // This builds the command line back up only for the failure message, so a broken case can be
    // found in the output.
    for (const auto& a : c.Args) line += a + " ";
    EXPECT_FALSE(Parse(c.Args, o, error)) << line;
    EXPECT_NE(error.find(c.Says), std::string::npos) << line << ": " << error;
    // The error must hold no newline, so each mistake gives exactly one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Alone, --status prints the folder's SIM figures and --lift-sim lifts a lock: each is all there
// is to do.
TEST(StationOptions, StatusAndLiftSimWorkWithoutAFleet) {
  StationOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--status", "--json"}, o, error)) << error;
  EXPECT_TRUE(o.Status);
  EXPECT_TRUE(o.Fleet.empty());
  // The same struct is reused here. Only the fields that the second command sets are checked.
  ASSERT_TRUE(Parse({"--dir", "w", "--lift-sim=46000123456789"}, o, error)) << error;
  EXPECT_EQ(o.LiftSim, "46000123456789");
  EXPECT_EQ(o.Dir, "w");
}

// The conventions of a command line: -h, --version, "--" ending the options, an operand or "-"
// as the list, and every COM number a scan looks at.
TEST(StationOptions, CommonConventionsHold) {
  // Each row gives a command line and the list, stdin flag, help and version it must give. "-" as
  // the list becomes /dev/stdin with ListFromStdin set.
  const struct {
    std::vector<std::string> Args;
    const char* List;
    bool Stdin;
    bool Help;
    bool Version;
  } cases[] = {
      {{"-h"}, "", false, true, false},
      {{"--version"}, "", false, false, true},
      {{"n.txt"}, "n.txt", false, false, false},
      {{"--new", "--", "-odd.txt"}, "-odd.txt", false, false, false},
      {{"--", "--json"}, "--json", false, false, false},
      {{"-"}, "/dev/stdin", true, false, false},
      {{"--list", "-"}, "/dev/stdin", true, false, false},
      {{"--list=-", "--ports", "254,1"}, "/dev/stdin", true, false, false},
  };
  for (const auto& c : cases) {
    StationOptions o;
    std::string error;
    ASSERT_TRUE(Parse(c.Args, o, error)) << c.Args[0] << ": " << error;
    EXPECT_EQ(o.List, c.List) << c.Args[0];
    EXPECT_EQ(o.ListFromStdin, c.Stdin) << c.Args[0];
    EXPECT_EQ(o.Help, c.Help) << c.Args[0];
    EXPECT_EQ(o.Version, c.Version) << c.Args[0];
    // Json stays false in every row, even where "--json" comes after "--", because from there it
    // is read as the list's name.
    EXPECT_EQ(o.Json, false) << c.Args[0];
  }
  StationOptions o;
  std::string error;
  // 254 and 1 are the edges of the accepted COM range, and they come out sorted.
  ASSERT_TRUE(Parse({"--list=-", "--ports", "254,1"}, o, error)) << error;
  EXPECT_EQ(o.Ports, (std::vector<unsigned>{1, 254}));
  // The rfind with position 0 is a starts-with test: the version text must begin with the
  // program's name and a space.
  EXPECT_EQ(StationVersionText().rfind("callforge-station ", 0), 0u);
}

// The fleet comes from --fleet, else from CALLFORGE_FLEET; --fleet wins over the environment.
TEST(StationOptions, FleetFromOptionOrEnvironment) {
  // Env is handed over as the environment's fleet value. A row with both a --fleet option and Env
  // expects the option's value. Campaign is 0 when no --campaign is given.
  const struct {
    std::vector<std::string> Args;
    const char* Env;
    const char* Fleet;
    int64_t Campaign;
    bool Status;
  } cases[] = {
      {{"--list", "n"}, nullptr, "", 0, false},
      {{"--list", "n"}, "host=/run/pg dbname=calls", "host=/run/pg dbname=calls", 0, false},
      {{"--fleet", "postgresql:///a", "--list", "n"}, "dbname=b", "postgresql:///a", 0, false},
      {{"--fleet=dbname=a user=x", "--campaign", "12"}, nullptr, "dbname=a user=x", 12, false},
      {{"--status"}, "dbname=c", "dbname=c", 0, true},
      {{"--status", "--campaign=4", "--json"}, "dbname=c", "dbname=c", 4, true},
      {{"--list", "n", "--new"}, "dbname=c", "dbname=c", 0, false},
  };
  for (const auto& c : cases) {
    StationOptions o;
    std::string error;
    ASSERT_TRUE(Parse(c.Args, o, error, c.Env)) << c.Args[0] << ": " << error;
    EXPECT_EQ(o.Fleet, c.Fleet);
    EXPECT_EQ(o.Campaign, c.Campaign);
    EXPECT_EQ(o.Status, c.Status);
  }
  // These need a fleet, so the environment value is passed.
  StationOptions a;
  std::string error;
  ASSERT_TRUE(Parse({"--archive=7", "--json"}, a, error, "dbname=c")) << error;
  EXPECT_EQ(a.Archive, 7);
  EXPECT_EQ(a.ArchiveStation, 0);
  // After a, which had Archive 7, is reused, this parse is expected to leave Archive at 0. So
  // fields from an earlier parse must not carry over.
  ASSERT_TRUE(Parse({"--archive-station", "5"}, a, error, "dbname=c")) << error;
  EXPECT_EQ(a.ArchiveStation, 5);
  EXPECT_EQ(a.Archive, 0);
}

TEST(StationOptions, HelpListsEveryOptionAndExitStatus) {
  const std::string help = StationHelpText();
  for (const char* name :
       {"--dir", "--ports", "--prompt", "--list", "--resume", "--new", "--json", "--help",
        "--fleet", "--campaign", "--status", "--archive", "--archive-station", "--sim-limits",
        "--time-zone", "--show-sim-limits", "--lift-sim", "CALLFORGE_FLEET"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // Exit codes 0 to 9 are looked for with two spaces on each side, as they stand in the help's
  // table of exit statuses.
  for (const char* code :
       {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  ", "  7  ", "  8  ", "  9  "})
    EXPECT_NE(help.find(code), std::string::npos) << code;
  for (const char* more : {"-h", "--version", "SIGHUP", "-- ends"})
    EXPECT_NE(help.find(more), std::string::npos) << more;
  // Every line fits an 80-column terminal.
  for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = help.substr(at, end - at);
    // DisplayWidth counts a wide character as two columns, and a line must be under 80, not just
    // up to it.
    EXPECT_LT(DisplayWidth(line), 80u) << line;
  }
}

}  // namespace
}  // namespace callforge::test
