// The shared campaign in PostgreSQL: one connection and every statement the fleet runs on it.
// Each step is one short transaction of its own (a single statement, or COPY for a new list);
// none stays open during a call. Every time is the server's now(), never a station's clock.
//
// A number's life: ready (0) -> claimed (1: station, token) -> dialling (2: written before the
// dial command goes out) -> settled (3), or back to ready when its station gives it back, or
// when its station falls silent: a claimed number after 30 s, a dialled one after the longest
// call the station's settings allowed at its last heartbeat (MaxPdd + MaxAlert + MaxTalking)
// plus 2 minutes (then it is marked interrupted: a call cut by a lost station, dialled again at
// once, or under the campaign's rule for cut calls after its delay, settled as failed once its
// attempts are used up). Every write
// of a claim names its token, and the database refuses a token that is no longer the number's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/pg.h"
#include "records/callforge_settings.h"

namespace callforge::fleet {

// The schema the program keeps in the fleet's database, and its version.
inline constexpr char kFleetSchema[] = "callforge";
constexpr int kFleetSchemaVersion = 8;
// The oldest PostgreSQL server the schema runs on (server_version_num): its tallies use
// date_bin, new in 14.
constexpr int kMinServerVersion = 140000;
// The most numbers one campaign holds.
constexpr uint32_t kMaxCampaignNumbers = 1000000;
// Silence after which a station's claimed, not dialled numbers go back to the others.
constexpr int kClaimLeaseSeconds = 30;
// Added to a station's MaxTalking before its dialled numbers go back.
constexpr int kDialGraceSeconds = 120;
// The longest a step's round trip may take before the link counts as lost (a statement's
// usual time is milliseconds; this is for a server or a link that stopped answering). A list's
// COPY and the schema's creation or upgrade get kLongDeadline.
constexpr std::chrono::milliseconds kStepDeadline{15000};
constexpr std::chrono::milliseconds kLongDeadline{600000};
// A stopping station's worker ends its round trips within this, whatever the link does.
constexpr std::chrono::milliseconds kStopGrace{3000};
// TCP keepalives and the unacknowledged-data limit, unless the connection string sets them:
// a dead peer is found after 15 + 3 x 5 s of silence, unacknowledged data after 20 s.
inline constexpr char kKeepalivesIdle[] = "15";
inline constexpr char kKeepalivesInterval[] = "5";
inline constexpr char kKeepalivesCount[] = "3";
inline constexpr char kTcpUserTimeoutMs[] = "20000";

enum NumberState : uint8_t { Ready = 0, Claimed = 1, Dialling = 2, Settled = 3 };

// What the fleet's connection string names, for showing: host, port, database and user only
// ("" when the string cannot be read, or when libpq reads a host or port that no host or port
// looks like: a URI whose password holds an unescaped '@' or '/'). A password or any other
// setting is never part of it.
std::string DescribeConninfo(const std::string& conninfo);
// What is wrong with a server of that server_version_num for the fleet, in one sentence naming
// the version found and the one needed; "" when it will do.
std::string ServerVersionProblem(int serverVersionNum);
// The connection string holds a password (false too when it cannot be read).
bool ConninfoHasPassword(const std::string& conninfo);
// Overwrites, in place, a connection string held in the program's arguments with what
// DescribeConninfo shows of it (no password; nothing when that is longer), the rest of its
// bytes zeroed: /proc/PID/cmdline then shows no password. The string must already have been
// copied.
void HideConninfoArgument(char* argument);

// Why the fleet keeps a SIM from dialling now (the values of claim_for_sim's hold).
enum class FleetSimHold : uint8_t { None = 0, DayCap = 1, HourCap = 2, Gap = 3, Resting = 4 };

// The SIM a claim is for: the phone check's IMSI and IMEI, and where its phone is plugged in.
struct FleetSim {
  std::string Imsi, Imei;
  uint8_t Port = 0;
};

struct FleetClaim {
  uint32_t Row = 0;  // 0-based row of the campaign's list
  std::string Number;
  int64_t Token = 0;
  bool Interrupted = false;  // a station dialled it before and was lost during the call
  uint32_t Dials = 0;        // its dials before this claim, by every station
  // Held: why the SIM may not dial, and for how many seconds of the server's clock.
  FleetSimHold SimHold = FleetSimHold::None;
  int64_t SimWaitSeconds = 0;
};

// What a settle did to its SIM: the call locked it (one in a run of failed or short calls),
// for RestSeconds from now (0: locked without a rest); Name: the SIM's name in the fleet.
struct FleetSimLock {
  bool Locked = false;
  int Strain = 0;  // the calls of the run that locked it
  int64_t RestSeconds = 0;
  std::string Name;
};

// The fleet's limits per SIM (the keys of callforge.toml's [sim_limits] and [sims."IMSI"]) and
// the time zone whose days count them ("" = the server's own TimeZone).
struct FleetSimSettings {
  records::CallforgeSettings Limits;  // AllSims and Sims only
  std::string TimeZone;
};

// One SIM as the fleet knows it, for the fleet view.
struct FleetSimStatus {
  std::string Imsi, Name, Imei;
  std::string Station;  // the name of the station it was last seen at
  uint8_t Port = 0;
  int CallsToday = 0;
  int64_t TalkSecondsToday = 0;
  int CallsPerDay = 0, TalkMinutesPerDay = 0;  // its caps (0: none)
  // "" (may dial), "限额" (a cap a day or an hour), "休息至 14:20" (locked; the date as
  // "12-18 14:20" when the rest ends on another day), in the fleet's time zone.
  std::string State;
};

enum class LiftOutcome { Done, NotLocked, Unknown, Failed };

struct FleetResult {
  uint8_t Status = 0;  // the call's final status (4 succeeded, 5 failed, 6 no answer)
  uint32_t TalkSeconds = 0;
  std::string Keys;
  uint8_t Port = 0;
  // The called party pressed the opt-out key: the number is listed with the settle.
  bool OptedOut = false;
};

// The SIM and the phone that made a call ("" when the phone check read none), whether its dial
// was refused, and the seconds from the dial to the call's end (judged fast-fail).
struct FleetCallSim {
  std::string Imsi, Imei;
  bool Refused = false;
  uint32_t DialToEndSeconds = 0;
};

enum class StepOutcome {
  Done,     // written
  Refused,  // the database holds another token for the number: nothing written
  Already,  // a settle delivered before (same token): nothing written twice
  Empty,    // a claim found no ready number
  Failed,   // the statement did not run (Connected() tells whether the link broke)
  Held,     // a claim: the SIM may not dial now (FleetClaim's SimHold and SimWaitSeconds)
};

// A number a station's earlier run held (claimed, or dialled when Dialled), by its token.
struct HeldNumber {
  int64_t Campaign = 0;
  uint32_t Row = 0;
  int64_t Token = 0;
  bool Dialled = false;
};

struct CampaignInfo {
  int64_t Id = 0;
  std::string ListName;
  std::string ContentHash;
  uint32_t Numbers = 0;
  bool Finished = false;
  std::string Started;     // server time it was made, "YYYY-MM-DD hh:mm"
  std::string FinishedAt;  // "YYYY-MM-DD hh:mm"; "" while not finished
  bool Archived = false;
  // Stations at work in it now (not stopped, heard within the claim lease); Campaigns() only.
  uint32_t LiveStations = 0;
};

// The rules a campaign is made with (the making station's callforge.toml) and keeps.
struct CampaignRules {
  records::RetryRules Retry;
  std::string CountryCode = "86";  // its numbers' keys are computed with it
};

// Numbers of a campaign waiting for a retry, and the earliest one's due time (the server's
// instant in this machine's local seconds, as LocalSeconds counts them; 0 when none waits).
struct RetryWait {
  uint64_t Numbers = 0;
  int64_t Next = 0;
};

// How a campaign is named to a person: its list's name and its start, "numbers.txt
// (2026-12-17 09:30)" (the list's name alone when the start is unknown).
std::string CampaignDisplayName(const CampaignInfo& campaign);

enum class ArchiveOutcome {
  Done,
  Already,  // archived before: nothing changed
  Unknown,  // no campaign or station of that id
  AtWork,   // stations work in the campaign, or the station works: nothing changed
  Failed,   // the statement did not run (Message() says why)
};

struct StationStatus {
  int64_t Id = 0;
  std::string Name;
  std::string Phones;
  std::string LastHeartbeat;  // server time, "YYYY-MM-DD hh:mm:ss"
  int64_t SilentSeconds = 0;
  uint64_t Calls = 0;
  bool Left = false;
};

struct CampaignStatus {
  CampaignInfo Campaign;
  uint64_t ByState[4] = {};  // ready, claimed, dialling, settled
  uint64_t Succeeded = 0, Failed = 0, NoAnswer = 0;
  // Calls that dialled a number again after a lost station, and numbers waiting for that.
  uint64_t Interrupted = 0;
  // Numbers settled as on the do-not-call list (never dialled), and those waiting for a retry
  // (none read from a schema before the rules).
  uint64_t DoNotCall = 0;
  RetryWait Waiting;
  uint64_t CallsLast10Min = 0;  // from the ten-minute tallies (CallsInLast10Min), rounded
  double PerMinute = 0;
  // PerMinute: over the last 10 minutes, or the time since the campaign's work began when that
  // is shorter; SecondsLeft: at that rate, -1 when nothing was settled then.
  int64_t SecondsLeft = -1;
  std::vector<StationStatus> Stations;
};

// A statement and its parameters, for ReadSnapshot.
struct SnapshotQuery {
  const char* Sql;
  std::vector<PgParam> Params;
};

// Settled calls in the last ten minutes from ten-minute tallies: those of the running ten
// minutes, and the share of the ten before that still lies inside the window (calls taken as
// spread evenly over the part of their ten minutes the campaign ran in). Seconds: what the
// window covers, less when the campaign began secondsSinceStart ago, never under a minute.
struct RecentCalls {
  double Calls = 0;
  double Seconds = 600;
};
RecentCalls CallsInLast10Min(uint64_t current, uint64_t previous, double secondsIntoCurrent,
                             double secondsSinceStart = 1e12);

class FleetStore {
 public:
  // Connects to the fleet and makes sure the schema is the program's own, creating it on first
  // use where the role may. False: Message() says why, in one sentence, with no password.
  bool Open(const std::string& conninfo);
  // Connects only to read (--status): creates, upgrades and prepares nothing. False with
  // NoSchema() true when the database holds no schema of the program's (no campaign then).
  bool OpenToRead(const std::string& conninfo);
  bool NoSchema() const { return noSchema_; }
  // The link broke: connect again with the same string (the schema is checked again).
  bool Reopen();
  void Close() { conn_.reset(); }
  bool Connected() const;
  const std::string& Message() const { return message_; }
  // host/port/dbname/user of the live connection.
  std::string Describe() const;
  PGconn* Conn() const { return conn_.get(); }

  // The campaign of a list: made from numbers when no campaign has its content hash, else the
  // existing one is joined (its numbers are not loaded again). *created tells which.
  // A list's campaign is its content's newest campaign not archived; fresh: a new one is made
  // whatever campaigns of the list there are (the list is called again).
  std::optional<int64_t> MakeCampaign(const std::string& listName, const std::string& contentHash,
                                      const std::vector<std::string>& numbers, bool* created,
                                      bool fresh = false);
  // The rules of the campaigns MakeCampaign makes from now on.
  void SetCampaignRules(CampaignRules rules) { rules_ = std::move(rules); }
  std::optional<CampaignRules> RulesOf(int64_t campaign);
  std::optional<RetryWait> RetriesWaiting(int64_t campaign);
  // The do-not-call list, shared by every campaign: numbers added (their keys computed with
  // countryCode; one already listed, or without digits, is skipped) in one statement, all or
  // none; the count added back. source: where they came from (a file's name).
  std::optional<uint64_t> AddDoNotCall(const std::vector<std::string>& numbers,
                                       const std::string& countryCode, const std::string& source);
  // The listed numbers as first written, oldest first.
  std::optional<std::vector<std::string>> DoNotCallNumbers();
  std::optional<CampaignInfo> FindCampaign(int64_t id);
  // The newest campaign of a list's content not archived; nullopt when there is none (Message()
  // empty) or the read failed (Message() says why).
  std::optional<CampaignInfo> NewestCampaignOf(const std::string& contentHash);
  // The campaigns not archived (all with archived), newest first, with their stations at work.
  std::vector<CampaignInfo> Campaigns(bool archived = false);

  // A station joins a campaign; its id back. place (the machine and folder it works in, "":
  // none) finds the row a station of that place had in the campaign, taken up again.
  std::optional<int64_t> JoinStation(int64_t campaign, const std::string& name,
                                     const std::string& phones, uint32_t maxTalkingSeconds,
                                     const std::string& place = "");
  // Archives a campaign (refused while a station works in it) or a station (refused while it
  // works): it leaves the lists. Its numbers and calls stay.
  ArchiveOutcome ArchiveCampaign(int64_t campaign);
  ArchiveOutcome ArchiveStation(int64_t station);
  // The heartbeat; active: the station's job runs (else it shows as left); dialLimit: how long
  // its calls may last from the dial command now (MaxPdd + MaxAlert + MaxTalking, seconds),
  // which the reap judges its dialled numbers by (0: keep what the station sent before).
  // *finished tells whether every number of the campaign is settled, *settled how many are (the
  // stations' running totals).
  StepOutcome Heartbeat(int64_t station, const std::string& phones, bool active, uint64_t dialLimit,
                        bool* finished, uint64_t* settled = nullptr);
  // Numbers of silent stations go back to ready (see the rules above). The count back.
  std::optional<uint64_t> ReapSilent(int64_t campaign);
  // The station stops: its claimed, not dialled numbers go back at once.
  StepOutcome Leave(int64_t station, int64_t campaign);
  // Numbers the database shows held by this station whose tokens it does not know (a claim or
  // a dial whose answer was lost with the link) go back, not interrupted: it never dialled them.
  StepOutcome Reconcile(int64_t campaign, int64_t station, const std::vector<int64_t>& known);

  // A due number (a retry whose time has come, else the next fresh one); numbers on the
  // do-not-call list met on the way are settled as do_not_call (counted in *barred).
  // sim (its IMSI set): the SIM's limits are checked in the same transaction and its call is
  // counted (a cap is never passed by two stations holding the same SIM); Held when it may not
  // dial now. Without a SIM, the claim of a fleet without limits.
  StepOutcome Claim(int64_t campaign, int64_t station, FleetClaim* out,
                    const FleetSim* sim = nullptr, uint64_t* barred = nullptr);
  // Whether the SIM is held now, as a claim would find it, with nothing claimed, counted or
  // settled: the claim's own check runs in a transaction that is rolled back. Held (out's
  // SimHold and SimWaitSeconds set) or Done (free now); Failed when it could not be asked.
  StepOutcome SimHeldNow(int64_t campaign, int64_t station, const FleetSim& sim, FleetClaim* out);
  // imsi: the SIM that dials, whose call its claim counted: a refused dial takes the count
  // back. Refused for a number listed or reaped since its claim.
  StepOutcome MarkDialling(int64_t campaign, uint32_t row, int64_t token,
                           const std::string& imsi = {});
  // The station gives a number back: never dialled, or (interrupted) its call was cut off.
  StepOutcome GiveBack(int64_t campaign, uint32_t row, int64_t token, bool interrupted);
  // The call's result; interrupted: its station cut the call (its phone was lost during it),
  // which then follows the campaign's rule for cut calls. Idempotent by token: a second
  // delivery writes nothing (Already).
  StepOutcome Settle(int64_t campaign, int64_t station, uint32_t row, int64_t token,
                     const FleetResult& result, bool interrupted, const FleetCallSim* sim = nullptr,
                     FleetSimLock* lock = nullptr);

  // The fleet's limits per SIM and time zone. Set: replaces them all (the SIMs' names and
  // overrides too) in one transaction; false with Message() on a bad time zone or a failure.
  std::optional<FleetSimSettings> SimSettings();
  bool SetSimSettings(const FleetSimSettings& settings);
  // Lifts a SIM's lock by hand.
  LiftOutcome LiftSim(const std::string& imsi);
  // The SIMs seen by the stations of a campaign (all SIMs when campaign is 0), by name/IMSI.
  std::optional<std::vector<FleetSimStatus>> Sims(int64_t campaign = 0);
  // Marks the campaign finished when every number is settled. True for the station recorded as
  // the finisher (the one whose statement did it) until NoticeSent: it sends the manager's
  // notice, and a repeated check after a lost reply still tells it so.
  std::optional<bool> FinishIfComplete(int64_t campaign, int64_t station);
  // The finisher sent the notice: recorded once (Already when it was before).
  StepOutcome NoticeSent(int64_t campaign, int64_t station);
  // An earlier run's numbers, in one transaction: the claimed ones back to ready, the dialled
  // ones back as interrupted (cut calls, under the campaign's rule for them). A token no longer
  // the number's changes nothing.
  StepOutcome FreeHeld(const std::vector<HeldNumber>& held);
  // The SQLSTATE of the last failed statement ("" when the link broke).
  const std::string& SqlState() const { return sqlState_; }

  // The campaign's progress, read in one snapshot from the tallies the settle keeps, the open
  // claims' index and the stations (none of it a scan of the numbers). nullopt: the statement
  // failed or the campaign is unknown (Message() says which).
  std::optional<CampaignStatus> Status(int64_t campaign);
  // Runs the queries in one REPEATABLE READ READ ONLY transaction, sent together (libpq's
  // pipeline): one snapshot, and the server answers them all in one round trip. Their results
  // in order; nullopt: one failed, Message() says why.
  std::optional<std::vector<PgResult>> ReadSnapshot(const std::vector<SnapshotQuery>& queries);
  // The query of Status's figures but the stations, and reading its result; serverNow: the
  // server's time, "YYYY-MM-DD hh:mm:ss". False: the campaign is unknown (Message() says so).
  static SnapshotQuery CountsQuery(int64_t campaign);
  bool TakeCounts(const PGresult* result, int64_t campaign, CampaignStatus& st,
                  std::string* serverNow);
  // Records a failed statement's reason in Message(), for readers that run statements of their
  // own on Conn().
  StepOutcome Fail(const PGresult* r);

 private:
  bool Connect();
  bool CheckSchema();
  bool CreateSchema();
  bool UpgradeSchema(const std::string& user, long long version);
  bool ValidatePending();
  bool Prepare();

  PgConn conn_;
  CampaignRules rules_;
  std::string conninfo_;
  std::string message_;
  bool readOnly_ = false;
  bool noSchema_ = false;
  long long schemaVersion_ = 0;  // of the schema as the last check left it
  std::string sqlState_;
};

}  // namespace callforge::fleet
