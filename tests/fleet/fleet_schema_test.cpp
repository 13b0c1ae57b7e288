// What the schema tells and guarantees a database administrator: a comment on every table and
// column, the state and outcome codes named in tables of their own and kept to them, foreign
// keys from every row that names a campaign or a station; the upgrade that brings them to a
// schema of version 3 (rows from before checked after its commit), and the server's version
// checked at join.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "engine/records.h"
#include "fleet/fleet_store.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

// A server older than 14 is refused in one sentence naming the version found and the one
// needed; 14 and later pass.
TEST(ServerVersion, OlderThan14IsRefusedInOneSentence) {
  const struct {
    int Num;
    const char* Found;  // nullptr: accepted
  } cases[] = {
      {90624, "PostgreSQL 9.6,"},
      {100023, "PostgreSQL 10.23,"},
      {130000, "PostgreSQL 13.0,"},
      {130004, "PostgreSQL 13.4,"},
      {0, "版本未知"},
      {140000, nullptr},
      {150002, nullptr},
      {170000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Num);
    const std::string why = ServerVersionProblem(c.Num);
    if (!c.Found) {
      EXPECT_EQ("", why);
      continue;
    }
    EXPECT_NE(std::string::npos, why.find(c.Found)) << why;
    EXPECT_NE(std::string::npos, why.find("需要 PostgreSQL 14 或更新的版本")) << why;
    EXPECT_EQ(std::string::npos, why.find('\n'));
  }
}

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

// A version-3 schema: what versions 4 and 5 added gone.
const std::string kBackToVersion3 = schema_history::BackTo(3);

// What the schema holds that no comment explains, and the constraints not validated yet.
constexpr char kUnexplained[] = R"SQL(
SELECT concat_ws(' ',
  (SELECT 'schema' FROM pg_namespace
   WHERE nspname = 'callforge' AND obj_description(oid, 'pg_namespace') IS NULL),
  (SELECT string_agg(relname, ' ' ORDER BY relname) FROM pg_class
   WHERE relnamespace = 'callforge'::regnamespace AND relkind IN ('r', 'p', 'v', 'S')
     AND obj_description(oid, 'pg_class') IS NULL),
  (SELECT string_agg(c.relname || '.' || a.attname, ' ' ORDER BY c.relname, a.attnum)
   FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
   WHERE c.relnamespace = 'callforge'::regnamespace AND c.relkind IN ('r', 'p', 'v')
     AND a.attnum > 0 AND NOT a.attisdropped AND col_description(c.oid, a.attnum) IS NULL))
)SQL";

constexpr char kNotValidated[] =
    "SELECT coalesce(string_agg(conname, ' ' ORDER BY conname), '') FROM pg_constraint "
    "WHERE connamespace = 'callforge'::regnamespace AND NOT convalidated";

class FleetSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "schema" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    plain_.reset(PQconnectdb(Server().Conninfo(db_).c_str()));
    ASSERT_EQ(CONNECTION_OK, PQstatus(plain_.get()));
  }
  // The SQLSTATE of a statement ("" when it went), and its one value in *value.
  std::string Run(const std::string& sql, std::string* value = nullptr) {
    PgResult r(PQexec(plain_.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return SqlState(r.get());
    if (value && PQntuples(r.get()) == 1) *value = PQgetvalue(r.get(), 0, 0);
    return "";
  }
  std::string Value(const std::string& sql) {
    std::string v = "(failed)";
    const std::string state = Run(sql, &v);
    return state.empty() ? v : "(failed " + state + ")";
  }
  std::string Conninfo(const std::string& user = "") const { return Server().Conninfo(db_, user); }

  std::string db_;
  PgConn plain_;
  static inline int counter_ = 0;
};

TEST_F(FleetSchema, EveryTableAndColumnSaysWhatItHolds) {
  FleetStore s;
  ASSERT_TRUE(s.Open(Conninfo())) << s.Message();
  EXPECT_EQ("", Value(kUnexplained));
  EXPECT_EQ("", Value(kNotValidated));
  // A column added without its comment shows.
  ASSERT_EQ("", Run("ALTER TABLE callforge.numbers ADD COLUMN extra integer"));
  EXPECT_EQ("numbers.extra", Value(kUnexplained));
}

// The codes in the code tables are the program's (the outcomes' labels as it shows them); each
// passes its CHECK, and a code beside them, a station, campaign or number that does not exist
// is refused.
TEST_F(FleetSchema, CodesAreNamedAndKeptAndReferencesHold) {
  FleetStore s;
  ASSERT_TRUE(s.Open(Conninfo())) << s.Message();
  const auto campaign = s.MakeCampaign("l", "h", {"1001", "1002", "1003", "1004"}, nullptr);
  ASSERT_TRUE(campaign) << s.Message();
  const auto station = s.JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(station) << s.Message();
  const std::string c = std::to_string(*campaign), st = std::to_string(*station);

  for (const auto& [code, name] : {std::pair{Ready, "ready"}, std::pair{Claimed, "claimed"},
                                   std::pair{Dialling, "dialling"}, std::pair{Settled, "settled"}})
    EXPECT_EQ(name, Value("SELECT name FROM callforge.number_states WHERE code = " +
                          std::to_string(code)));
  EXPECT_EQ("4", Value("SELECT count(*) FROM callforge.number_states"));
  for (const auto& [code, name] :
       {std::pair{Succeeded, "succeeded"}, std::pair{Failed, "failed"},
        std::pair{NoAnswer, "no_answer"}, std::pair{DoNotCall, "do_not_call"}}) {
    const std::string where = " FROM callforge.outcomes WHERE code = " + std::to_string(code);
    EXPECT_EQ(name, Value("SELECT name" + where));
    EXPECT_EQ(CallStatusText(code), Value("SELECT label" + where));
  }
  EXPECT_EQ("4", Value("SELECT count(*) FROM callforge.outcomes"));
  EXPECT_EQ("", Run("UPDATE callforge.numbers n SET state = s.code, station_id = " + st +
                    " FROM callforge.number_states s WHERE n.list_row = s.code"));
  EXPECT_EQ("", Run("UPDATE callforge.numbers n SET outcome = o.code "
                    "FROM callforge.outcomes o WHERE n.list_row = o.code - 4"));
  EXPECT_EQ("", Run("INSERT INTO callforge.calls SELECT 100 + o.code, " + c + ", 0, " + st +
                    ", '1001', o.code, 1, '', 3, false FROM callforge.outcomes o"));

  const auto call = [&](const std::string& row, const std::string& station,
                        const std::string& outcome) {
    return "INSERT INTO callforge.calls VALUES (200, " + c + ", " + row + ", " + station +
           ", '1001', " + outcome + ", 1, '', 3, false)";
  };
  const struct {
    std::string Sql;
    const char* State;
  } cases[] = {
      {"UPDATE callforge.numbers SET state = 4 WHERE list_row = 0", "23514"},
      {"UPDATE callforge.numbers SET state = -1 WHERE list_row = 0", "23514"},
      {"UPDATE callforge.numbers SET outcome = 7 WHERE list_row = 0", "23514"},
      {"UPDATE callforge.numbers SET outcome = 0 WHERE list_row = 0", "23514"},
      {"UPDATE callforge.numbers SET station_id = 999999 WHERE list_row = 0", "23503"},
      {call("0", st, "3"), "23514"},
      {call("0", "999999", "4"), "23503"},
      {call("99", st, "4"), "23503"},
      {"INSERT INTO callforge.tallies VALUES (" + c + ", now(), 999999, 1, 1, 0, 0, 0)", "23503"},
      {"INSERT INTO callforge.tallies VALUES (999999, now(), " + st + ", 1, 1, 0, 0, 0)", "23503"},
      {"UPDATE callforge.campaigns SET notice_station = 999999", "23503"},
      {"INSERT INTO callforge.stations (campaign_id, name, max_talking) VALUES (999999, 'x', 1)",
       "23503"},
      {call("0", st, "4"), ""},  // the same row, right: written
  };
  for (const auto& k : cases) EXPECT_EQ(k.State, Run(k.Sql)) << k.Sql;
  EXPECT_EQ("", Value(kNotValidated));
}

// A version-3 schema with calls and a row the new constraints refuse: its owner's join upgrades
// it while a connection of the version before keeps claiming and settling; the constraints hold
// for new rows at once, and the rows from before are checked after the commit. The row that
// breaks one stops the owner's join with one message naming the constraint (another role's
// join goes on), until it is mended; then every constraint is validated.
TEST_F(FleetSchema, UpgradeFrom3ChecksOldRowsAfterItsCommit) {
  auto before = std::make_unique<FleetStore>();
  ASSERT_TRUE(before->Open(Conninfo())) << before->Message();
  const auto campaign = before->MakeCampaign("l", "h", {"1", "2", "3", "4", "5", "6"}, nullptr);
  ASSERT_TRUE(campaign);
  const auto station = before->JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(station);
  // The connection open from before runs the statements of the version before.
  auto settleOld = [&](FleetStore& s) {
    return schema_history::SettleOneAsVersion5(s.Conn(), *campaign, *station, 5);
  };
  auto settleOne = [&](FleetStore& s) {
    FleetClaim c;
    return s.Claim(*campaign, *station, &c) == StepOutcome::Done &&
           s.MarkDialling(*campaign, c.Row, c.Token) == StepOutcome::Done &&
           s.Settle(*campaign, *station, c.Row, c.Token, {5, 0, "", 3}, false) == StepOutcome::Done;
  };
  ASSERT_TRUE(settleOne(*before)) << before->Message();
  ASSERT_TRUE(Server().Psql(kBackToVersion3, db_)) << Server().Why();
  ASSERT_TRUE(settleOld(*before)) << PQerrorMessage(before->Conn());
  ASSERT_EQ("", Run("INSERT INTO callforge.calls VALUES (900, " + std::to_string(*campaign) +
                    ", 5, " + std::to_string(*station) + ", '6', 9, 0, '', 3, false)"));
  ASSERT_EQ("3", Value("SELECT version FROM callforge.schema_info"));

  FleetStore owner;
  EXPECT_FALSE(owner.Open(Conninfo()));
  EXPECT_NE(std::string::npos, owner.Message().find("calls_outcome_known")) << owner.Message();
  EXPECT_NE(std::string::npos, owner.Message().find("不符合约束")) << owner.Message();
  EXPECT_EQ(std::string::npos, owner.Message().find('\n'));
  EXPECT_EQ(std::to_string(kFleetSchemaVersion),
            Value("SELECT version FROM callforge.schema_info"));
  EXPECT_EQ("calls_outcome_known", Value(kNotValidated));
  EXPECT_EQ("23514", Run("INSERT INTO callforge.calls VALUES (901, " + std::to_string(*campaign) +
                         ", 5, " + std::to_string(*station) + ", '6', 9, 0, '', 3, false)"));
  EXPECT_TRUE(settleOld(*before)) << PQerrorMessage(before->Conn());  // the version before

  const std::string role = "station_" + db_;
  ASSERT_TRUE(Server().Psql("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA callforge TO " +
                                role + "; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA " +
                                "callforge TO " + role +
                                "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + role,
                            db_))
      << Server().Why();
  FleetStore other;
  EXPECT_TRUE(other.Open(Conninfo(role))) << other.Message();

  ASSERT_EQ("", Run("DELETE FROM callforge.calls WHERE token = 900"));
  EXPECT_TRUE(owner.Open(Conninfo())) << owner.Message();
  EXPECT_EQ("", Value(kNotValidated));
  EXPECT_EQ("", Value(kUnexplained));
  EXPECT_TRUE(settleOne(owner)) << owner.Message();
}

}  // namespace
}  // namespace callforge::fleet
