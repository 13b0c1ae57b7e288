// A campaign's rules in the database: the do-not-call list checked inside the claim and before
// the dial, the opt-out key listed with the settle, retries put back with their due time and
// counted from dials, and the upgrade of a schema made before them.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_exports.h"
#include "fleet/fleet_store.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

class FleetRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "rules" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    ASSERT_TRUE(store_.Open(Server().Conninfo(db_))) << store_.Message();
  }
  // One value of a query on this test's database.
  std::string Query(const std::string& sql) {
    PgResult r = Exec(store_.Conn(), sql.c_str());
    EXPECT_TRUE(Ok(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
    if (!Ok(r.get()) || PQntuples(r.get()) < 1) return "";
    return Text(r.get(), 0, 0);
  }
  void Run(const std::string& sql) { ASSERT_TRUE(Server().Psql(sql, db_)) << Server().Why(); }
  // Claims, dials and settles one number with status; its claim back.
  FleetClaim Call(int64_t campaign, int64_t station, uint8_t status, bool optOut = false) {
    FleetClaim c;
    EXPECT_EQ(StepOutcome::Done, store_.Claim(campaign, station, &c)) << store_.Message();
    EXPECT_EQ(StepOutcome::Done, store_.MarkDialling(campaign, c.Row, c.Token));
    FleetResult r;
    r.Status = status;
    r.Keys = optOut ? "19" : "1";
    r.Port = 3;
    r.OptedOut = optOut;
    EXPECT_EQ(StepOutcome::Done, store_.Settle(campaign, station, c.Row, c.Token, r, false));
    return c;
  }
  // The attempts and outcomes of a campaign row, from calls: "1:6 2:6 3:6*" (* the final one).
  std::string Attempts(int64_t campaign, uint32_t row) {
    return Query(
        "SELECT string_agg(attempt || ':' || outcome || CASE WHEN final THEN '*' "
        "ELSE '' END, ' ' ORDER BY token) FROM callforge.calls WHERE campaign_id = " +
        std::to_string(campaign) + " AND list_row = " + std::to_string(row));
  }
  // A file written under the test's own name in the temporary folder, read back whole.
  std::string Path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (db_ + "-" + name)).string();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  FleetStore store_;
  std::string db_;
  static inline int counter_ = 0;
};

// Every written form of a listed subscriber is barred: the claim settles each as do_not_call
// without handing it out, the others come in the list's order, and the figures count them.
TEST_F(FleetRules, ListedNumbersSettleInsideTheClaimInEveryWrittenForm) {
  const std::vector<std::string> numbers = {"13800138000", "+8613900000001",
                                            "13900000002", "010 6552 1234",
                                            "13900000004", "0086 139 0000 0005"};
  const auto campaign = store_.MakeCampaign("dnc.txt", "dnc", numbers, nullptr);
  ASSERT_TRUE(campaign) << store_.Message();
  const auto station = store_.JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(station);
  // Listed in other forms than the campaign's; one without digits is skipped.
  const auto added = store_.AddDoNotCall(
      {"+8613800138000", "8613900000001", "+86 10 65521234", "13900000005", "no digits"}, "86",
      "导入 dnc.txt");
  ASSERT_TRUE(added) << store_.Message();
  EXPECT_EQ(4u, *added);
  EXPECT_EQ(0u, *store_.AddDoNotCall({"008613800138000"}, "86", "again")) << "listed already";

  std::vector<std::string> handed;
  uint64_t barred = 0;
  FleetClaim c;
  while (store_.Claim(*campaign, *station, &c, nullptr, &barred) == StepOutcome::Done) {
    handed.push_back(c.Number);
    ASSERT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, c.Row, c.Token));
    FleetResult r;
    r.Status = 4;
    ASSERT_EQ(StepOutcome::Done, store_.Settle(*campaign, *station, c.Row, c.Token, r, false));
  }
  EXPECT_EQ((std::vector<std::string>{"13900000002", "13900000004"}), handed);
  EXPECT_EQ(4u, barred);
  EXPECT_EQ("4", Query("SELECT count(*) FROM callforge.numbers WHERE outcome = 12 AND state = 3 "
                       "AND dials = 0"));
  EXPECT_EQ("4", Query("SELECT count(*) FROM callforge.calls WHERE outcome = 12 AND attempt = 0 "
                       "AND final AND port = 0"));
  const auto status = store_.Status(*campaign);
  ASSERT_TRUE(status) << store_.Message();
  EXPECT_EQ(6u, status->ByState[Settled]);
  EXPECT_EQ(2u, status->Succeeded);
  EXPECT_EQ(0u, status->Failed + status->NoAnswer);
  EXPECT_EQ(4u, status->DoNotCall);
  EXPECT_EQ(std::optional<bool>(true), store_.FinishIfComplete(*campaign, *station));
  ExportChoice barredOnly;
  barredOnly.DoNotCall = true;
  ASSERT_EQ("", ExportCampaignNumbers(store_, *campaign, barredOnly, Path("dnc.txt")));
  EXPECT_EQ("13800138000\r\n+8613900000001\r\n010 6552 1234\r\n0086 139 0000 0005\r\n",
            ReadFile(Path("dnc.txt")));
  const auto listed = store_.DoNotCallNumbers();
  ASSERT_TRUE(listed);
  EXPECT_EQ((std::multiset<std::string>{"+8613800138000", "8613900000001", "+86 10 65521234",
                                        "13900000005"}),
            std::multiset<std::string>(listed->begin(), listed->end()));
}

// A number listed after its claim is not dialled: the dial step is refused, and the number,
// given back, settles as do_not_call at the next claim.
TEST_F(FleetRules, ANumberListedAfterItsClaimIsRefusedAtTheDial) {
  const auto campaign = store_.MakeCampaign("l", "h", {"13900000001", "13900000002"}, nullptr);
  const auto station = store_.JoinStation(*campaign, "pc", "", 60);
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &c));
  ASSERT_EQ(1u, *store_.AddDoNotCall({c.Number}, "86", "导入 x"));
  EXPECT_EQ(StepOutcome::Refused, store_.MarkDialling(*campaign, c.Row, c.Token));
  ASSERT_EQ(StepOutcome::Done, store_.GiveBack(*campaign, c.Row, c.Token, false));
  uint64_t barred = 0;
  FleetClaim next;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &next, nullptr, &barred));
  EXPECT_EQ(1u, barred);
  EXPECT_EQ("13900000002", next.Number);
  EXPECT_EQ("0", Query("SELECT dials FROM callforge.numbers WHERE number = '13900000001'"));
}

// The opt-out key lists the number with its call's settle, the call as its source, and the
// number is not retried even where its outcome would be.
TEST_F(FleetRules, TheOptOutKeyListsTheNumberWithTheSettle) {
  CampaignRules rules;
  rules.Retry.NoAnswer = {10, 3};
  rules.Retry.Failed = {10, 3};
  store_.SetCampaignRules(rules);
  const auto campaign =
      store_.MakeCampaign("l", "h", {"+86 139 0000 0001", "13900000002"}, nullptr);
  const auto station = store_.JoinStation(*campaign, "pc", "", 60);
  const FleetClaim c = Call(*campaign, *station, 5, true);
  EXPECT_EQ("+8613900000001|+86 139 0000 0001|呼叫 " + std::to_string(c.Token),
            Query("SELECT key || '|' || number || '|' || source FROM callforge.do_not_call"));
  EXPECT_EQ("1:5*", Attempts(*campaign, c.Row));
  // The same number in another campaign is never handed out.
  const auto other = store_.MakeCampaign("m", "h2", {"8613900000001"}, nullptr);
  FleetClaim none;
  EXPECT_EQ(StepOutcome::Empty, store_.Claim(*other, *station, &none));
}

// Retries: each outcome under its own rule, due after its delay from the attempt's end (the
// server's clock), attempts counted from dials (a claim given back is none), up to the cap;
// a late second delivery of an attempt writes nothing twice.
TEST_F(FleetRules, RetriesFollowTheirRuleAndCountDials) {
  CampaignRules rules;
  rules.Retry.NoAnswer = {30, 3};
  rules.Retry.Failed = {5, 2};
  store_.SetCampaignRules(rules);
  const auto campaign = store_.MakeCampaign("l", "h", {"13900000001", "13900000002"}, nullptr);
  ASSERT_TRUE(campaign);
  const auto station = store_.JoinStation(*campaign, "pc", "", 60);
  const std::string id = std::to_string(*campaign);
  auto comeDue = [&] {
    Run("UPDATE callforge.numbers SET due_at = now() - interval '1 second' "
        "WHERE campaign_id = " +
        id + " AND state = 0 AND due_at IS NOT NULL");
  };

  // Claimed and given back before its dial: no attempt.
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &c));
  ASSERT_EQ(StepOutcome::Done, store_.GiveBack(*campaign, c.Row, c.Token, false));
  const FleetClaim first = Call(*campaign, *station, 6);  // no answer
  ASSERT_EQ(0u, first.Row);
  const FleetClaim second = Call(*campaign, *station, 5);  // failed
  ASSERT_EQ(1u, second.Row);
  EXPECT_EQ("30 mins|5 mins",
            Query("SELECT string_agg(to_char(due_at - settled_at, 'FMMI \"mins\"'), '|' "
                  "ORDER BY list_row) FROM callforge.numbers WHERE campaign_id = " +
                  id));
  // Neither is due: nothing to claim, and the campaign is not finished.
  EXPECT_EQ(StepOutcome::Empty, store_.Claim(*campaign, *station, &c));
  EXPECT_EQ(std::optional<bool>(false), store_.FinishIfComplete(*campaign, *station));
  const auto waiting = store_.RetriesWaiting(*campaign);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(2u, waiting->Numbers);
  // The earliest is the failed call's, due 5 minutes after it ended, told in local seconds.
  {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const int64_t localNow = static_cast<int64_t>(now) + local.tm_gmtoff;
    EXPECT_NEAR(static_cast<double>(localNow + 300), static_cast<double>(waiting->Next), 30.0);
  }
  const auto midway = store_.Status(*campaign);
  ASSERT_TRUE(midway) << store_.Message();
  EXPECT_EQ(2u, midway->Waiting.Numbers);
  EXPECT_EQ(waiting->Next, midway->Waiting.Next);
  // A repeated delivery of the first attempt: known, nothing written.
  FleetResult again;
  again.Status = 6;
  EXPECT_EQ(StepOutcome::Already,
            store_.Settle(*campaign, *station, first.Row, first.Token, again, false));

  comeDue();
  Call(*campaign, *station, 6);
  Call(*campaign, *station, 5);  // the failed rule's last attempt
  comeDue();
  const FleetClaim last = Call(*campaign, *station, 6);
  EXPECT_EQ(0u, last.Row);
  EXPECT_EQ(StepOutcome::Empty, store_.Claim(*campaign, *station, &c));
  EXPECT_EQ("1:6 2:6 3:6*", Attempts(*campaign, 0));
  EXPECT_EQ("1:5 2:5*", Attempts(*campaign, 1));
  EXPECT_EQ("0", store_.RetriesWaiting(*campaign)->Numbers == 0 ? "0" : "waiting");
  EXPECT_EQ(std::optional<bool>(true), store_.FinishIfComplete(*campaign, *station));
  // The exports by outcome take each number's final attempt; the report counts the attempts.
  ExportChoice noAnswer;
  noAnswer.NoAnswer = true;
  ASSERT_EQ("", ExportCampaignNumbers(store_, *campaign, noAnswer, Path("no-answer.txt")));
  EXPECT_EQ("13900000001\r\n", ReadFile(Path("no-answer.txt")));
  ASSERT_EQ("", WriteCampaignReport(store_, *campaign, Path("report.csv"), 0));
  const std::string report = ReadFile(Path("report.csv"));
  EXPECT_NE(std::string::npos, report.find(",尝试次数\r\n")) << report;
  EXPECT_NE(std::string::npos, report.find(",pc,3\r\n")) << report;
  EXPECT_NE(std::string::npos, report.find(",pc,2\r\n")) << report;
  const auto status = store_.Status(*campaign);
  ASSERT_TRUE(status);
  EXPECT_EQ(2u, status->ByState[Settled]) << "attempts are not settled numbers";
  EXPECT_EQ(1u, status->NoAnswer);
  EXPECT_EQ(1u, status->Failed);
}

// A dialled number whose call was cut by a lost station (reaped from it while silent, or given
// back by it as interrupted at its next start) follows the campaign's rule for cut calls: due
// again the rule's delay later while it has attempts left (reaped, it keeps its token, so the
// station's late result still lands), then settled as failed, a final result of its own. Without
// the rule it is ready again at once, as many times as it is cut.
TEST_F(FleetRules, ACallCutByALostStationFollowsTheCutRule) {
  struct Case {
    const char* Name;
    bool Reaped;  // else given back as interrupted
    bool RuleOn;
  };
  const Case cases[] = {
      {"reaped, no rule", true, false},
      {"reaped, rule", true, true},
      {"given back, no rule", false, false},
      {"given back, rule", false, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    ++n;
    CampaignRules rules;
    if (k.RuleOn) rules.Retry.Cut = {10, 2};
    store_.SetCampaignRules(rules);
    const auto campaign = store_.MakeCampaign("l" + std::to_string(n), "h" + std::to_string(n),
                                              {"13900000001", "13900000002"}, nullptr);
    ASSERT_TRUE(campaign);
    const std::string id = std::to_string(*campaign);
    // Both numbers claimed and dialled by a new station, then lost with it.
    auto dialBoth = [&](FleetClaim& a, FleetClaim& b) -> int64_t {
      const int64_t st = store_.JoinStation(*campaign, "pc", "", 60).value_or(0);
      EXPECT_GT(st, 0);
      EXPECT_EQ(StepOutcome::Done, store_.Claim(*campaign, st, &a));
      EXPECT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, a.Row, a.Token));
      EXPECT_EQ(StepOutcome::Done, store_.Claim(*campaign, st, &b));
      EXPECT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, b.Row, b.Token));
      return st;
    };
    auto lose = [&](int64_t st, const std::vector<FleetClaim>& held) {
      if (k.Reaped) {
        Run("UPDATE callforge.stations SET heartbeat = now() - interval '1 hour' WHERE id = " +
            std::to_string(st));
        EXPECT_EQ(std::optional<uint64_t>(held.size()), store_.ReapSilent(*campaign))
            << store_.Message();
      } else {
        for (const FleetClaim& c : held)
          EXPECT_EQ(StepOutcome::Done, store_.GiveBack(*campaign, c.Row, c.Token, true));
      }
    };
    // state|ready now|interrupted|token kept|minutes until due
    auto row = [&](uint32_t r) {
      return Query(
          "SELECT state || '|' || (coalesce(due_at, now()) <= now()) || '|' || interrupted || "
          "'|' || (token IS NOT NULL) || '|' || coalesce(round(extract(epoch FROM due_at - "
          "now()) / 60)::text, '-') FROM callforge.numbers WHERE campaign_id = " +
          id + " AND list_row = " + std::to_string(r));
    };

    FleetClaim a, b;
    const int64_t st = dialBoth(a, b);
    // Row 1 settles: reaped too, by its station's late result, which lands; else as usual.
    lose(st, k.Reaped ? std::vector<FleetClaim>{a, b} : std::vector<FleetClaim>{a});
    FleetResult answered;
    answered.Status = 4;
    answered.TalkSeconds = 12;
    EXPECT_EQ(StepOutcome::Done, store_.Settle(*campaign, st, b.Row, b.Token, answered, false));
    const std::string kept = k.Reaped ? "true" : "false";
    EXPECT_EQ(k.RuleOn ? "0|false|true|" + kept + "|10" : "0|true|true|" + kept + "|-", row(0));
    EXPECT_EQ("3", Query("SELECT state FROM callforge.numbers WHERE campaign_id = " + id +
                         " AND list_row = 1"));
    EXPECT_EQ("f", Query("SELECT interrupted FROM callforge.calls WHERE campaign_id = " + id +
                         " AND list_row = 1"))
        << "its call was not dialled again after a lost station";
    // Not due yet under the rule: nothing to claim.
    const int64_t second = store_.JoinStation(*campaign, "pc2", "", 60).value_or(0);
    FleetClaim c;
    EXPECT_EQ(k.RuleOn ? StepOutcome::Empty : StepOutcome::Done,
              store_.Claim(*campaign, second, &c));
    if (k.RuleOn) {
      Run("UPDATE callforge.numbers SET due_at = now() - interval '1 second' WHERE campaign_id = " +
          id + " AND state = 0");
      ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, second, &c));
    }
    ASSERT_EQ(0u, c.Row);
    ASSERT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, c.Row, c.Token));
    lose(second, {c});
    if (!k.RuleOn) {
      // Cut again, ready again.
      EXPECT_EQ("0|true|true|" + kept + "|-", row(0));
      EXPECT_EQ(std::optional<bool>(false), store_.FinishIfComplete(*campaign, st));
      continue;
    }
    // Its attempts used up: settled as failed, once, with a final row of calls.
    EXPECT_EQ("3|5|2|true", Query("SELECT state || '|' || outcome || '|' || dials || '|' || "
                                  "interrupted FROM callforge.numbers WHERE campaign_id = " +
                                  id + " AND list_row = 0"));
    EXPECT_EQ("2:5*", Attempts(*campaign, 0));
    EXPECT_EQ("t", Query("SELECT interrupted FROM callforge.calls WHERE campaign_id = " + id +
                         " AND list_row = 0"));
    EXPECT_EQ(std::optional<bool>(true), store_.FinishIfComplete(*campaign, st));
    if (k.Reaped) {
      FleetResult late;
      late.Status = 6;
      EXPECT_EQ(StepOutcome::Already,
                store_.Settle(*campaign, second, c.Row, c.Token, late, false));
    }
    const auto status = store_.Status(*campaign);
    ASSERT_TRUE(status) << store_.Message();
    EXPECT_EQ(1u, status->Failed);
    EXPECT_EQ(0u, status->Waiting.Numbers);
  }
}

// A call its station settles as cut (its phone was lost mid-call) follows the campaign's rule for
// cut calls, whatever its outcome, as a station alone does: due again the rule's delay later
// while the number has attempts left under it (and not before the next day once it had its
// day's attempts), final with its outcome once they are used up or when there is no such rule.
// The number is not marked as cut off by a lost station. The same outcome not cut follows its
// own rule.
TEST_F(FleetRules, ACallCutByALostPhoneFollowsTheCutRule) {
  struct Case {
    const char* Name;
    records::RetryRule Cut;
    int PerDay;
    uint8_t Status;
    bool PhoneLost;  // settled as cut
    const char*
        First;  // after the first attempt: state|minutes until due (or "next day")|interrupted
    const char* Calls;  // after a second attempt, as cut, once due ("" when none is made)
  };
  const Case cases[] = {
      {"no answer, cut, rule", {10, 2}, 0, 6, true, "0|10|false", "1:6 2:6*"},
      {"failed, cut, rule", {10, 2}, 0, 5, true, "0|10|false", "1:5 2:5*"},
      {"answered, cut, rule", {10, 3}, 0, 4, true, "0|10|false", "1:4 2:4"},
      {"no answer, cut, no rule", {}, 0, 6, true, "3|-|false", ""},
      {"no answer, cut, rule of one attempt", {10, 1}, 0, 6, true, "3|-|false", ""},
      {"no answer, cut, day's attempts had", {10, 3}, 1, 6, true, "0|next day|false", ""},
      {"no answer, not cut", {10, 2}, 0, 6, false, "0|30|false", ""},
      {"answered, not cut", {10, 2}, 0, 4, false, "3|-|false", ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    CampaignRules rules;
    rules.Retry.NoAnswer = {30, 3};
    rules.Retry.Failed = {5, 3};
    rules.Retry.Cut = k.Cut;
    rules.Retry.AttemptsPerDay = k.PerDay;
    store_.SetCampaignRules(rules);
    const auto campaign =
        store_.MakeCampaign("l", "phone" + std::to_string(++n), {"13900000001"}, nullptr);
    ASSERT_TRUE(campaign);
    const std::string id = std::to_string(*campaign);
    const auto station = store_.JoinStation(*campaign, "pc", "", 60);
    ASSERT_TRUE(station);
    auto attempt = [&] {
      FleetClaim c;
      ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &c)) << store_.Message();
      ASSERT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, c.Row, c.Token));
      FleetResult r;
      r.Status = k.Status;
      r.TalkSeconds = k.Status == 4 ? 20 : 0;
      r.Port = 3;
      ASSERT_EQ(StepOutcome::Done,
                store_.Settle(*campaign, *station, c.Row, c.Token, r, k.PhoneLost))
          << store_.Message();
    };
    ASSERT_NO_FATAL_FAILURE(attempt());
    const std::string due =
        std::string(k.First).find("next day") != std::string::npos
            ? "CASE WHEN due_at >= date_trunc('day', now()) + interval '1 day' THEN 'next day' "
              "END"
            : "round(extract(epoch FROM due_at - now()) / 60)::text";
    EXPECT_EQ(k.First, Query("SELECT state || '|' || coalesce(" + due +
                             ", '-') || '|' || "
                             "interrupted FROM callforge.numbers WHERE campaign_id = " +
                             id));
    if (*k.Calls == '\0') continue;
    Run("UPDATE callforge.numbers SET due_at = now() - interval '1 second' WHERE campaign_id = " +
        id + " AND state = 0");
    ASSERT_NO_FATAL_FAILURE(attempt());
    EXPECT_EQ(k.Calls, Attempts(*campaign, 0));
    EXPECT_EQ("f",
              Query("SELECT bool_or(interrupted) FROM callforge.calls WHERE campaign_id = " + id));
  }
}

// A number that had its day's attempts is due on the next day of the server's clock at the
// earliest; succeeded numbers and campaigns without rules are never retried.
TEST_F(FleetRules, TheDailyCapPutsTheNextAttemptOnTheNextDay) {
  struct Case {
    const char* Name;
    records::RetryRules Retry;
    uint8_t Status;
    const char* Expect;  // state and whether due_at is the next day's start
  } cases[] = {
      {"capped", {{1, 5}, {}, {}, 1}, 6, "0 true"},
      {"under the cap", {{1, 5}, {}, {}, 2}, 6, "0 false"},
      {"no rules", {}, 6, "3 "},
      {"succeeded", {{1, 5}, {1, 5}, {}, 0}, 4, "3 "},
      {"attempts 1 means never", {{1, 1}, {}, {}, 0}, 6, "3 "},
  };
  int n = 0;
  for (const Case& k : cases) {
    CampaignRules rules;
    rules.Retry = k.Retry;
    store_.SetCampaignRules(rules);
    const auto campaign =
        store_.MakeCampaign("l", "cap" + std::to_string(++n), {"13900000001"}, nullptr);
    const auto station = store_.JoinStation(*campaign, "pc", "", 60);
    Call(*campaign, *station, k.Status);
    EXPECT_EQ(k.Expect, Query("SELECT state || ' ' || coalesce((due_at >= date_trunc('day', "
                              "now()) + interval '1 day')::text, '') FROM callforge.numbers "
                              "WHERE campaign_id = " +
                              std::to_string(*campaign)))
        << k.Name;
  }
}

// The rules a campaign was made with are kept with it; the station's later settings change
// campaigns made later only.
TEST_F(FleetRules, ACampaignKeepsTheRulesItWasMadeWith) {
  CampaignRules rules;
  rules.Retry.NoAnswer = {20, 3};
  rules.Retry.Failed = {40, 2};
  rules.Retry.Cut = {3, 4};
  rules.Retry.AttemptsPerDay = 2;
  rules.CountryCode = "852";
  store_.SetCampaignRules(rules);
  const auto made = store_.MakeCampaign("l", "h", {"91234567"}, nullptr);
  store_.SetCampaignRules({});
  const auto later = store_.MakeCampaign("m", "h2", {"91234567"}, nullptr);
  const auto kept = store_.RulesOf(*made);
  ASSERT_TRUE(kept);
  EXPECT_EQ(rules.Retry, kept->Retry);
  EXPECT_EQ("852", kept->CountryCode);
  EXPECT_FALSE(store_.RulesOf(*later)->Retry.Any());
  EXPECT_EQ("+85291234567|+8691234567",
            Query("SELECT string_agg(number_key, '|' ORDER BY campaign_id) "
                  "FROM callforge.numbers"));
}

// A phone whose SIM is known claims through the SIM's own claim: it keeps the same rules (due
// numbers only, listed ones settled on the way, a listed number refused at the dial), and each
// attempt is counted on the SIM and logged with it.
TEST_F(FleetRules, AClaimForASimKeepsTheCampaignsRules) {
  CampaignRules rules;
  rules.Retry.NoAnswer = {30, 2};
  store_.SetCampaignRules(rules);
  ASSERT_TRUE(store_.AddDoNotCall({"13900000001"}, "86", "list.txt"));
  const auto campaign =
      store_.MakeCampaign("l", "h", {"+8613900000001", "13900000002", "13900000003"}, nullptr);
  ASSERT_TRUE(campaign);
  const auto station = store_.JoinStation(*campaign, "pc", "", 60);
  const std::string id = std::to_string(*campaign);
  const FleetSim sim{"460001234567890", "860000000000001", 3};
  auto call = [&](uint8_t status, uint64_t* barred = nullptr) {
    FleetClaim c;
    EXPECT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &c, &sim, barred))
        << store_.Message();
    EXPECT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, c.Row, c.Token, sim.Imsi));
    FleetResult r;
    r.Status = status;
    FleetCallSim made{sim.Imsi, sim.Imei, false, 20};
    EXPECT_EQ(StepOutcome::Done,
              store_.Settle(*campaign, *station, c.Row, c.Token, r, false, &made));
    return c;
  };

  uint64_t barred = 0;
  EXPECT_EQ(1u, call(6, &barred).Row);  // the listed first row settled on the way
  EXPECT_EQ(1u, barred);
  EXPECT_EQ("0:12*", Attempts(*campaign, 0));
  EXPECT_EQ(2u, call(4).Row);
  // The no-answer number is not due yet: nothing to claim, the SIM not held.
  FleetClaim none;
  EXPECT_EQ(StepOutcome::Empty, store_.Claim(*campaign, *station, &none, &sim));
  Run("UPDATE callforge.numbers SET due_at = now() - interval '1 second' WHERE campaign_id = " +
      id + " AND state = 0");
  FleetClaim again;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &again, &sim));
  EXPECT_EQ(1u, again.Row);
  EXPECT_EQ(1u, again.Dials);
  // Listed after its claim: the dial is refused and the SIM counts no call for it.
  ASSERT_TRUE(store_.AddDoNotCall({"13900000002"}, "86", "list.txt"));
  EXPECT_EQ(StepOutcome::Refused, store_.MarkDialling(*campaign, again.Row, again.Token, sim.Imsi));
  EXPECT_EQ("2", Query("SELECT day_calls FROM callforge.sims WHERE imsi = '" + sim.Imsi + "'"));
  EXPECT_EQ("1:6", Attempts(*campaign, 1));
  EXPECT_EQ(sim.Imsi + " " + sim.Imsi,
            Query("SELECT string_agg(imsi, ' ' ORDER BY token) FROM callforge.calls "
                  "WHERE campaign_id = " +
                  id + " AND attempt > 0"));
}

// A version-6 schema is brought to this version by the owner's join: the list, the rules'
// columns and the codes come, a number held across the upgrade still settles under its token,
// and its campaign has no retries.
TEST_F(FleetRules, UpgradeFromVersion6) {
  const auto campaign = store_.MakeCampaign("l", "h", {"13900000001", "13900000002"}, nullptr);
  const auto station = store_.JoinStation(*campaign, "pc", "", 60);
  FleetClaim held;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &held));
  ASSERT_EQ(StepOutcome::Done, store_.MarkDialling(*campaign, held.Row, held.Token));
  store_.Close();
  Run(schema_history::BackTo(6));
  ASSERT_TRUE(store_.Open(Server().Conninfo(db_))) << store_.Message();
  EXPECT_EQ(std::to_string(kFleetSchemaVersion),
            Query("SELECT version FROM callforge.schema_info"));
  EXPECT_EQ("免打扰", Query("SELECT label FROM callforge.outcomes WHERE code = 12"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM pg_constraint WHERE NOT convalidated AND "
                       "connamespace = 'callforge'::regnamespace"));
  FleetResult r;
  r.Status = 6;
  EXPECT_EQ(StepOutcome::Done, store_.Settle(*campaign, *station, held.Row, held.Token, r, false));
  EXPECT_EQ("1:6*", Attempts(*campaign, held.Row));
  EXPECT_FALSE(store_.RulesOf(*campaign)->Retry.Any());
  ASSERT_TRUE(store_.AddDoNotCall({"13900000009"}, "86", "x"));
  FleetClaim c;
  EXPECT_EQ(StepOutcome::Done, store_.Claim(*campaign, *station, &c));
  EXPECT_EQ("13900000002", c.Number);
}

}  // namespace
}  // namespace callforge::fleet
