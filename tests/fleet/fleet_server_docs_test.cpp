// The server set-up that docs/fleet.md walks through, run as written where a private server can
// run it: its roles and grants (the SQL of the tagged blocks, on a private server: two sites'
// stations on one campaign with exactly those grants, and each grant needed), its
// postgresql.conf and pg_hba.conf lines (loaded by a private server that still listens on its
// socket alone), its openssl commands (in a scratch folder), its version query and backups.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_dashboard.h"
#include "fleet/fleet_exports.h"
#include "fleet/fleet_store.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

namespace fs = std::filesystem;
using test::PgCluster;

std::string DocsText() {
  std::ifstream in(std::string(CALLFORGE_TEST_DATA) + "/../../docs/fleet.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body of the one fenced block whose info string is "LANG TAG" ("" when none or several).
std::string Block(const std::string& lang, const std::string& tag) {
  std::istringstream in(DocsText());
  const std::string fence = "```" + lang + " " + tag;
  std::string line, body;
  int found = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside) {
      if (line == "```")
        inside = false;
      else
        body += line + "\n";
    } else if (line == fence) {
      inside = true;
      ++found;
    }
  }
  return found == 1 ? body : std::string();
}

// The statements of a block of SQL, each ending with ';' at the end of a line.
std::vector<std::string> Statements(const std::string& sql) {
  std::vector<std::string> out;
  std::istringstream in(sql);
  std::string line, statement;
  while (std::getline(in, line)) {
    statement += line + "\n";
    if (!line.empty() && line.back() == ';') {
      out.push_back(statement);
      statement.clear();
    }
  }
  if (statement.find_first_not_of(" \n") != std::string::npos) out.push_back(statement);
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string PgBin() {
  std::string best;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql"))
    if (fs::exists(e.path() / "bin" / "pg_dump") && e.path().string() > best)
      best = e.path().string();
  return best.empty() ? best : best + "/bin";
}

struct Scratch {
  Scratch() {
    char name[] = "/tmp/callforge-docs-XXXXXX";
    Dir = mkdtemp(name) ? name : "";
  }
  ~Scratch() {
    std::error_code ignored;
    if (!Dir.empty()) fs::remove_all(Dir, ignored);
  }
  std::string Dir;
};

// Runs a block of shell commands with bash -e in dir; "runuser -u postgres --" runs the rest
// as this test (the private server's superuser is PGUSER over its socket). Its output in *out.
bool RunShell(const std::string& script, const std::string& dir, PgCluster* pg, std::string* out) {
  const std::string bin = dir + "/.bin";
  fs::create_directories(bin);
  {
    std::ofstream shim(bin + "/runuser");
    shim << "#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\nshift\nexec "
            "\"$@\"\n";
  }
  fs::permissions(bin + "/runuser", fs::perms::owner_all);
  std::ofstream(dir + "/.script.sh") << script;
  std::string env = "PATH='" + bin + ":" + PgBin() + ":/usr/bin:/bin' ";
  if (pg)
    env += "PGHOST='" + pg->SocketDir() + "' PGUSER='" + PgCluster::Superuser() +
           "' PGDATABASE=postgres ";
  const std::string command = "cd '" + dir + "' && " + env + "bash -e .script.sh > .out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir + "/.out");
  std::stringstream s;
  s << in.rdbuf();
  if (out) *out = s.str();
  return status == 0;
}

// The value of a one-row, one-column query as the cluster's superuser ("" on any failure).
std::string Value(PgCluster& pg, const std::string& sql, const std::string& db = "postgres") {
  PgConn c(PQconnectdb(pg.Conninfo(db).c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) return "";
  PgResult r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return "";
  return PQgetvalue(r.get(), 0, 0);
}

class ServerDocs : public ::testing::Test {
 protected:
  static PgCluster& Server() {
    static PgCluster pg;
    return pg;
  }
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
  }
  static bool RunSql(const std::string& sql, const std::string& db) {
    for (const std::string& s : Statements(sql))
      if (!Server().Psql(s, db)) return false;
    return true;
  }
};

std::vector<std::string> Numbers(unsigned n, unsigned seed) {
  std::vector<std::string> v;
  for (unsigned i = 0; i < n; ++i) v.push_back("139" + std::to_string(seed * 1000 + 10000000 + i));
  return v;
}

// Two sites' stations work one campaign to its end with what the program does in a fleet: the
// first loads the list, the second joins it; claims, dials, settles, gives back, heartbeats,
// reaps, frees an earlier run's numbers, reconciles, finishes and records the notice, leaves;
// the status, the view's figures and the exports read it. "" when all went, else which failed.
std::string TwoSites(PgCluster& pg, unsigned seed) {
  const std::string list = "campaign-" + std::to_string(seed) + ".txt";
  FleetStore a, b;
  if (!a.Open(pg.Conninfo("calls", "site_a"))) return "site_a joins: " + a.Message();
  if (!b.Open(pg.Conninfo("calls", "site_b"))) return "site_b joins: " + b.Message();
  const auto numbers = Numbers(8, seed);
  bool created = false;
  const auto ca = a.MakeCampaign(list, "hash-" + std::to_string(seed), numbers, &created);
  if (!ca || !created) return "site_a makes the campaign: " + a.Message();
  const auto cb = b.MakeCampaign(list, "hash-" + std::to_string(seed), numbers, &created);
  if (!cb || *cb != *ca || created) return "site_b joins the campaign: " + b.Message();
  const auto sa = a.JoinStation(*ca, "pc1:/srv/calls", "COM3", 600);
  const auto sb = b.JoinStation(*ca, "pc2:/srv/calls", "COM4", 600);
  if (!sa || !sb) return "stations join: " + a.Message() + b.Message();
  if (a.Heartbeat(*sa, "COM3", true, 600, nullptr) != StepOutcome::Done)
    return "heartbeat: " + a.Message();
  if (!a.ReapSilent(*ca)) return "reap: " + a.Message();
  // site_b claims two, loses track of one (reconcile) and frees the other as an earlier run's.
  FleetClaim lost, held;
  if (b.Claim(*ca, *sb, &lost) != StepOutcome::Done ||
      b.Claim(*ca, *sb, &held) != StepOutcome::Done)
    return "claim: " + b.Message();
  if (b.Reconcile(*ca, *sb, {held.Token}) != StepOutcome::Done) return "reconcile: " + b.Message();
  if (b.MarkDialling(*ca, held.Row, held.Token) != StepOutcome::Done)
    return "dialling: " + b.Message();
  if (b.FreeHeld({{*ca, held.Row, held.Token, true}}) != StepOutcome::Done)
    return "free held: " + b.Message();
  FleetClaim back;
  if (a.Claim(*ca, *sa, &back) != StepOutcome::Done ||
      a.GiveBack(*ca, back.Row, back.Token, false) != StepOutcome::Done)
    return "give back: " + a.Message();
  // The last number goes on the do-not-call list: the claim settles it without a dial.
  if (const auto added = a.AddDoNotCall({numbers.back()}, "86", "导入 dnc.txt");
      !added || *added != 1)
    return "do-not-call import: " + a.Message();
  // site_b's phone has a SIM: its claims check and count it, a refused dial takes the count
  // back, its settles judge the call on it.
  const FleetSim sim{"460001234567890", "860000000000001", 4};
  if (b.MarkDialling(*ca, held.Row, held.Token, sim.Imsi) != StepOutcome::Refused)
    return "a refused dial with a SIM: " + b.Message();
  bool finisher = false;
  for (int turn = 0;; ++turn) {
    FleetStore& s = turn % 2 ? b : a;
    const int64_t station = turn % 2 ? *sb : *sa;
    const FleetSim* phoneSim = turn % 2 ? &sim : nullptr;
    const FleetCallSim call{sim.Imsi, sim.Imei, false, 20};
    FleetClaim c;
    uint64_t barred = 0;
    const StepOutcome got = s.Claim(*ca, station, &c, phoneSim, &barred);
    if (barred > 0 && !finisher) {
      // A listed number was settled by the claim: it may have been the last (as the worker
      // checks after such a claim).
      const auto done = s.FinishIfComplete(*ca, station);
      if (!done) return "finish check: " + s.Message();
      if (*done && s.NoticeSent(*ca, station) != StepOutcome::Done)
        return "notice sent: " + s.Message();
      finisher = finisher || *done;
    }
    if (got == StepOutcome::Empty) break;
    if (got != StepOutcome::Done) return "claim: " + s.Message();
    if (s.MarkDialling(*ca, c.Row, c.Token, phoneSim ? sim.Imsi : "") != StepOutcome::Done)
      return "dialling: " + s.Message();
    const FleetResult r{static_cast<uint8_t>(4 + turn % 3), 12, "1", 3};
    if (s.Settle(*ca, station, c.Row, c.Token, r, false, phoneSim ? &call : nullptr) !=
        StepOutcome::Done)
      return "settle: " + s.Message();
    const auto done = s.FinishIfComplete(*ca, station);
    if (!done) return "finish check: " + s.Message();
    if (*done) {
      finisher = true;
      if (s.NoticeSent(*ca, station) != StepOutcome::Done) return "notice sent: " + s.Message();
    }
  }
  if (!finisher) return "nobody finished the campaign";
  if (a.Leave(*sa, *ca) != StepOutcome::Done) return "leave: " + a.Message();
  const auto st = a.Status(*ca);
  if (!st || st->ByState[Settled] != numbers.size()) return "status: " + a.Message();
  if (const auto listed = b.DoNotCallNumbers(); !listed || listed->empty())
    return "do-not-call export: " + b.Message();
  FleetStore reader;
  if (!reader.OpenToRead(pg.Conninfo("calls", "site_b")) || !reader.Status(*ca))
    return "--status: " + reader.Message();
  if (!ReadDashboard(b, *ca)) return "fleet view: " + b.Message();
  Scratch files;
  ExportChoice all;
  all.All = true;
  if (const std::string e = ExportCampaignNumbers(b, *ca, all, files.Dir + "/n.txt"); !e.empty())
    return "export numbers: " + e;
  if (const std::string e = WriteCampaignReport(b, *ca, files.Dir + "/r.csv", 0); !e.empty())
    return "call report: " + e;
  return "";
}

// The roles, the owner's first join, the grants: two sites work a campaign to its end, and
// without any one privilege granted they cannot.
TEST_F(ServerDocs, RolesAndGrantsAreExactlyWhatStationsNeed) {
  const std::string roles = Block("sql", "callforge-roles");
  const std::string grants = Block("sql", "callforge-grants");
  ASSERT_FALSE(roles.empty());
  ASSERT_FALSE(grants.empty());
  ASSERT_TRUE(RunSql(roles, "postgres")) << Server().Why();
  // The owner's first join makes the schema (and finds no campaign 1 in it).
  {
    FleetStore owner;
    ASSERT_TRUE(owner.Open(Server().Conninfo("calls", "callforge_owner"))) << owner.Message();
    EXPECT_FALSE(owner.FindCampaign(1));
  }
  // Before the grants a site's station is told what to grant.
  {
    FleetStore early;
    EXPECT_FALSE(early.Open(Server().Conninfo("calls", "site_a")));
    EXPECT_NE(std::string::npos, early.Message().find("GRANT")) << early.Message();
  }
  ASSERT_TRUE(RunSql(grants, "calls")) << Server().Why();
  unsigned seed = 1;
  ASSERT_EQ("", TwoSites(Server(), seed++));

  // Every privilege of every GRANT, taken away alone, stops the stations somewhere.
  std::vector<std::string> single;
  for (const std::string& g : Statements(roles + grants)) {
    const size_t on = g.find(" ON "), to = g.find(" TO ");
    if (g.rfind("GRANT ", 0) != 0 || on == std::string::npos || to == std::string::npos) continue;
    std::istringstream privileges(g.substr(6, on - 6));
    std::string p;
    while (std::getline(privileges, p, ','))
      single.push_back(p.substr(p.find_first_not_of(' ')) + g.substr(on, to - on) + " %s " +
                       g.substr(to + 4, g.find(';') - to - 4));
  }
  ASSERT_GE(single.size(), 10u);
  for (const std::string& s : single) {
    SCOPED_TRACE(s);
    const std::string revoke = "REVOKE " + Replace(s, " %s ", " FROM ");
    ASSERT_TRUE(Server().Psql(revoke, "calls")) << Server().Why();
    EXPECT_NE("", TwoSites(Server(), seed++));
    ASSERT_TRUE(Server().Psql("GRANT " + Replace(s, " %s ", " TO "), "calls")) << Server().Why();
  }
  EXPECT_EQ("", TwoSites(Server(), seed++));

  // The query the docs give a DBA reads the outcomes by name.
  const std::string query = Block("sql", "callforge-outcomes");
  ASSERT_FALSE(query.empty());
  EXPECT_NE("",
            Value(Server(), "SELECT count(*) FROM (" + Replace(query, ";", "") + ") q", "calls"));
}

// The docs' version query, and both backups, against the private server; the dump reads back.
TEST_F(ServerDocs, VersionQueryAndBackups) {
  ASSERT_TRUE(Server().Psql("CREATE DATABASE calls_backup")) << Server().Why();
  {
    FleetStore owner;
    ASSERT_TRUE(owner.Open(Server().Conninfo("calls_backup"))) << owner.Message();
  }
  Scratch scratch;
  std::string out;
  const std::string version = Block("sh", "callforge-version");
  ASSERT_FALSE(version.empty());
  ASSERT_TRUE(RunShell(version, scratch.Dir, &Server(), &out)) << out;
  EXPECT_GE(std::atoi(out.c_str()), kMinServerVersion) << out;

  std::string backup = Block("sh", "callforge-backup");
  ASSERT_NE(std::string::npos, backup.find("/var/backups/")) << backup;
  backup =
      Replace(Replace(backup, "/var/backups/", scratch.Dir + "/"), " calls ", " calls_backup ");
  ASSERT_TRUE(RunShell(backup, scratch.Dir, &Server(), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("the dump reads back")) << out;
  std::ifstream sql(scratch.Dir + "/callforge-schema.sql");
  std::stringstream text;
  text << sql.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("CREATE TABLE callforge.numbers"));
  EXPECT_NE(std::string::npos, text.str().find("COMMENT ON COLUMN callforge.numbers.state"));
  EXPECT_GT(fs::file_size(scratch.Dir + "/callforge.dump"), 1000u);
}

// The certificate commands make a server certificate the authority verifies; a server loads
// the configuration lines with it (TLS on) and reads every pg_hba.conf line without an error.
// It still listens on its socket only: the line for every address is overridden after them.
TEST(ServerDocsConfig, TlsListeningAndHbaLinesLoad) {
  {
    PgCluster probe;
    if (!probe.Available()) GTEST_SKIP() << probe.Why();
  }
  Scratch scratch;
  std::string out;
  const std::string tls = Block("sh", "callforge-tls");
  ASSERT_FALSE(tls.empty());
  ASSERT_TRUE(RunShell(tls, scratch.Dir, nullptr, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("server.crt: OK")) << out;
  // The server's files where the server's user reads them, the key its own alone.
  const std::string etc = scratch.Dir + "/etc";
  fs::create_directories(etc);
  fs::copy_file(scratch.Dir + "/server.crt", etc + "/server.crt");
  fs::copy_file(scratch.Dir + "/server.key", etc + "/server.key");
  fs::permissions(etc + "/server.key", fs::perms::owner_read | fs::perms::owner_write);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* f : {"", "/server.crt", "/server.key"})
      ASSERT_EQ(0, chown((etc + f).c_str(), nobody->pw_uid, nobody->pw_gid));
    fs::permissions(scratch.Dir, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string conf = Block("conf", "callforge-server");
  ASSERT_NE(std::string::npos, conf.find("/etc/postgresql/15/main/")) << conf;
  std::vector<std::string> lines;
  std::istringstream in(Replace(conf, "/etc/postgresql/15/main/", etc + "/"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.push_back("listen_addresses = ''");
  PgCluster pg(lines);
  ASSERT_TRUE(pg.Start()) << pg.Why();
  EXPECT_EQ("on", Value(pg, "SHOW ssl"));
  EXPECT_EQ("scram-sha-256", Value(pg, "SHOW password_encryption"));
  EXPECT_EQ("", Value(pg, "SHOW listen_addresses"));

  const std::string hba = Block("conf", "callforge-hba");
  ASSERT_FALSE(hba.empty());
  ASSERT_TRUE(pg.AddHbaLines(hba)) << pg.Why();
  EXPECT_EQ("0", Value(pg, "SELECT count(*) FROM pg_hba_file_rules WHERE error IS NOT NULL"));
  EXPECT_EQ("3", Value(pg,
                       "SELECT count(*) FROM pg_hba_file_rules WHERE type = 'hostssl' AND "
                       "auth_method = 'scram-sha-256' AND database = '{calls}'"));
}

}  // namespace
}  // namespace callforge::fleet
