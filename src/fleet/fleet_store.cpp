#include "fleet/fleet_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "records/number_key.h"

namespace callforge::fleet {

namespace {

// The schema as version 1 made it (a new schema is made so, then brought up by the upgrade
// below, in the same transaction). Numbers are the hot table: a row per number, updated in
// place as its claim moves on (fillfactor leaves room for that); partial indexes keep the ready
// numbers and the open claims small to find. calls keeps one row per delivered result, keyed
// by the claim's token, so a result delivered twice is written once.
constexpr char kCreateSchema[] = R"SQL(
CREATE SCHEMA callforge;
CREATE TABLE callforge.schema_info (
  app text PRIMARY KEY,
  version integer NOT NULL);
INSERT INTO callforge.schema_info VALUES ('callforge-fleet', 1);
CREATE TABLE callforge.campaigns (
  id bigserial PRIMARY KEY,
  content_hash text NOT NULL UNIQUE,
  list_name text NOT NULL,
  numbers integer NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  finished timestamptz,
  notice_station bigint);
CREATE TABLE callforge.stations (
  id bigserial PRIMARY KEY,
  campaign_id bigint NOT NULL REFERENCES callforge.campaigns (id),
  name text NOT NULL,
  phones text NOT NULL DEFAULT '',
  max_talking integer NOT NULL,
  joined timestamptz NOT NULL DEFAULT now(),
  heartbeat timestamptz NOT NULL DEFAULT now(),
  left_at timestamptz);
CREATE SEQUENCE callforge.claim_tokens;
CREATE TABLE callforge.numbers (
  campaign_id bigint NOT NULL REFERENCES callforge.campaigns (id),
  list_row integer NOT NULL,
  number text NOT NULL,
  state smallint NOT NULL DEFAULT 0,
  station_id bigint,
  token bigint,
  claimed_at timestamptz,
  dialled_at timestamptz,
  settled_at timestamptz,
  outcome smallint,
  talk_seconds integer,
  keys text,
  port smallint,
  dials integer NOT NULL DEFAULT 0,
  interrupted boolean NOT NULL DEFAULT false,
  PRIMARY KEY (campaign_id, list_row)) WITH (fillfactor = 80);
CREATE INDEX numbers_ready ON callforge.numbers (campaign_id, list_row) WHERE state = 0;
CREATE INDEX numbers_open ON callforge.numbers (campaign_id, station_id) WHERE state IN (1, 2);
CREATE INDEX numbers_unsettled ON callforge.numbers (campaign_id) WHERE state <> 3;
CREATE TABLE callforge.calls (
  token bigint PRIMARY KEY,
  campaign_id bigint NOT NULL,
  list_row integer NOT NULL,
  station_id bigint NOT NULL,
  number text NOT NULL,
  outcome smallint NOT NULL,
  talk_seconds integer NOT NULL,
  keys text NOT NULL,
  port smallint NOT NULL,
  interrupted boolean NOT NULL,
  settled_at timestamptz NOT NULL DEFAULT now());
CREATE INDEX calls_campaign_time ON callforge.calls (campaign_id, settled_at);
CREATE INDEX calls_station ON callforge.calls (station_id);
)SQL";

// Version 2: tallies, so what the view and the status show costs the same at a thousand numbers
// or a million. Every delivered result (a row of calls) is counted, in the statement that
// writes it, by a trigger on calls: once per ten minutes of the server's clock and station in
// tallies, and in the station's running totals. Both are keyed by station, so stations never
// wait on one another's row; a result delivered twice inserts no row and counts nothing. A
// trigger, not a clause of the settle, so a station of the version before that still runs
// while the schema is upgraded is counted too. It runs as the schema's owner: a role granted
// its rights on the tables of version 1 keeps settling. The buckets start at whole ten minutes
// since 1970 (UTC), whatever the session's time zone.
//
// Applied to a version-1 schema in one transaction, with calls and stations locked against
// settles while the tallies are filled from the calls delivered so far. The indexes on the two
// tables that can be large are built before it (kUpgradeIndexes), CONCURRENTLY, so stations
// of the version before keep claiming and settling meanwhile; here IF NOT EXISTS finds them
// made (a new schema, its tables empty, builds them here). numbers is not locked: its storage
// parameters take a lock that claims and settles do not wait for.
constexpr char kUpgradeSchema[] = R"SQL(
LOCK TABLE callforge.calls, callforge.stations IN ACCESS EXCLUSIVE MODE;
CREATE TABLE callforge.tallies (
  campaign_id bigint NOT NULL,
  bucket timestamptz NOT NULL,
  station_id bigint NOT NULL,
  calls integer NOT NULL,
  succeeded integer NOT NULL,
  failed integer NOT NULL,
  no_answer integer NOT NULL,
  interrupted integer NOT NULL,
  PRIMARY KEY (campaign_id, bucket, station_id));
ALTER TABLE callforge.stations
  ADD COLUMN calls bigint NOT NULL DEFAULT 0,
  ADD COLUMN succeeded bigint NOT NULL DEFAULT 0,
  ADD COLUMN failed bigint NOT NULL DEFAULT 0,
  ADD COLUMN no_answer bigint NOT NULL DEFAULT 0,
  ADD COLUMN interrupted bigint NOT NULL DEFAULT 0;
-- A campaign's stations, and its silent ones first of all for the reap.
CREATE INDEX IF NOT EXISTS stations_campaign ON callforge.stations (campaign_id, heartbeat);
-- Every call leaves three dead versions of its number and index entries the claim steps over
-- until a vacuum: vacuum the hot table after 30,000 of them (about 10,000 calls) whatever its
-- size, not after a fifth of it.
ALTER TABLE callforge.numbers SET (autovacuum_vacuum_scale_factor = 0,
                                   autovacuum_vacuum_threshold = 30000,
                                   autovacuum_analyze_scale_factor = 0.02);
CREATE INDEX IF NOT EXISTS numbers_interrupted ON callforge.numbers (campaign_id)
  WHERE interrupted AND state <> 3;
CREATE FUNCTION callforge.tally_call() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO callforge.tallies AS t
  VALUES (NEW.campaign_id, date_bin('10 minutes', NEW.settled_at, timestamptz 'epoch'),
          NEW.station_id, 1, (NEW.outcome = 4)::integer, (NEW.outcome = 5)::integer,
          (NEW.outcome = 6)::integer, NEW.interrupted::integer)
  ON CONFLICT (campaign_id, bucket, station_id) DO UPDATE
  SET calls = t.calls + 1, succeeded = t.succeeded + excluded.succeeded,
      failed = t.failed + excluded.failed, no_answer = t.no_answer + excluded.no_answer,
      interrupted = t.interrupted + excluded.interrupted;
  UPDATE callforge.stations
  SET calls = calls + 1, succeeded = succeeded + (NEW.outcome = 4)::integer,
      failed = failed + (NEW.outcome = 5)::integer,
      no_answer = no_answer + (NEW.outcome = 6)::integer,
      interrupted = interrupted + NEW.interrupted::integer
  WHERE id = NEW.station_id;
  RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION callforge.tally_call() FROM PUBLIC;
CREATE TRIGGER calls_tally AFTER INSERT ON callforge.calls
  FOR EACH ROW EXECUTE FUNCTION callforge.tally_call();
INSERT INTO callforge.tallies
SELECT campaign_id, date_bin('10 minutes', settled_at, timestamptz 'epoch'), station_id, count(*),
       count(*) FILTER (WHERE outcome = 4), count(*) FILTER (WHERE outcome = 5),
       count(*) FILTER (WHERE outcome = 6), count(*) FILTER (WHERE interrupted)
FROM callforge.calls GROUP BY 1, 2, 3;
UPDATE callforge.stations s
SET calls = k.calls, succeeded = k.succeeded, failed = k.failed, no_answer = k.no_answer,
    interrupted = k.interrupted
FROM (SELECT station_id, count(*) AS calls, count(*) FILTER (WHERE outcome = 4) AS succeeded,
             count(*) FILTER (WHERE outcome = 5) AS failed,
             count(*) FILTER (WHERE outcome = 6) AS no_answer,
             count(*) FILTER (WHERE interrupted) AS interrupted
      FROM callforge.calls GROUP BY station_id) k
WHERE s.id = k.station_id;
UPDATE callforge.schema_info SET version = 2 WHERE app = 'callforge-fleet';
ANALYZE callforge.tallies;
)SQL";

// Each its own statement: CREATE INDEX CONCURRENTLY runs outside a transaction.
constexpr const char* kUpgradeIndexes[] = {
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS numbers_interrupted ON callforge.numbers "
    "(campaign_id) WHERE interrupted AND state <> 3",
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS stations_campaign ON callforge.stations "
    "(campaign_id, heartbeat)",
};

#ifndef CALLFORGE_VERSION
#define CALLFORGE_VERSION "unknown"
#endif
// Version 3: the manager's notice is recorded as sent, so the finisher sends it exactly once,
// also after a lost reply or from a later run. Campaigns finished before it count as notified.
constexpr char kUpgradeTo3[] = R"SQL(
ALTER TABLE callforge.campaigns ADD COLUMN notice_sent timestamptz;
ALTER TABLE callforge.schema_info ADD COLUMN IF NOT EXISTS program text;
UPDATE callforge.campaigns SET notice_sent = finished WHERE finished IS NOT NULL;
UPDATE callforge.schema_info SET version = 3 WHERE app = 'callforge-fleet';
)SQL";

// Version 4: a list can be called again, so several campaigns hold one list's content (told
// apart by their id and start); a list joins the newest one not archived. A station that
// starts again in the same folder (its place: the machine and the folder) takes up its row of
// the campaign. Campaigns and stations can be archived: they leave the lists. Stations of
// version 3 still at work keep claiming, settling and beating: no statement of theirs names
// what changes here.
constexpr char kUpgradeTo4[] = R"SQL(
ALTER TABLE callforge.campaigns DROP CONSTRAINT IF EXISTS campaigns_content_hash_key;
CREATE INDEX IF NOT EXISTS campaigns_list ON callforge.campaigns (content_hash, id);
ALTER TABLE callforge.campaigns ADD COLUMN archived timestamptz;
ALTER TABLE callforge.stations ADD COLUMN place text, ADD COLUMN archived timestamptz;
CREATE INDEX IF NOT EXISTS stations_place ON callforge.stations (campaign_id, place)
  WHERE archived IS NULL;
COMMENT ON COLUMN callforge.campaigns.content_hash IS
  'SHA-256 of the list file; several campaigns may hold one list (it was called again).';
COMMENT ON COLUMN callforge.campaigns.archived IS
  'When the campaign was archived: it leaves the lists of campaigns; NULL while listed.';
COMMENT ON COLUMN callforge.stations.place IS
  'The machine and working folder of the station; a start there takes up this row again.';
COMMENT ON COLUMN callforge.stations.archived IS
  'When the station was archived: it leaves the lists of stations; NULL while listed.';
UPDATE callforge.schema_info SET version = 4 WHERE app = 'callforge-fleet';
)SQL";

// Version 5: what a database administrator reads and relies on. The state and outcome codes
// get tables that name them (the outcomes with the labels the program shows) and CHECK
// constraints that keep them to those codes: a foreign key to a lookup table would take a lock
// on the one row of a state or an outcome in every claim and settle, which the stations would
// then share. Rows that name a campaign or a station get foreign keys; calls names its
// campaign through its number (whose row the settle has just updated), not through the
// campaign's row, which every station's settles would otherwise lock together. Every table
// and column says what it holds.
//
// Stations of the version before may still claim and settle while this runs, so nothing here
// reads a table: the constraints are added NOT VALID (new rows are checked from the commit on)
// and validated after it (kValidatePending), which takes a lock claims and settles do not wait
// for. The locks taken here last as long as these catalog writes; lock_timeout bounds the wait
// behind a long reader, after which the join fails and the next one tries again.
constexpr char kUpgradeTo5[] = R"SQL(
SET LOCAL lock_timeout = '10s';
LOCK TABLE callforge.numbers, callforge.calls, callforge.tallies, callforge.stations,
  callforge.campaigns IN ACCESS EXCLUSIVE MODE;
CREATE TABLE callforge.number_states (
  code smallint PRIMARY KEY,
  name text NOT NULL UNIQUE);
INSERT INTO callforge.number_states VALUES
  (0, 'ready'), (1, 'claimed'), (2, 'dialling'), (3, 'settled');
CREATE TABLE callforge.outcomes (
  code smallint PRIMARY KEY,
  name text NOT NULL UNIQUE,
  label text NOT NULL);
INSERT INTO callforge.outcomes VALUES
  (4, 'succeeded', '呼叫成功'), (5, 'failed', '呼叫失败'), (6, 'no_answer', '无应答');
ALTER TABLE callforge.numbers
  ADD CONSTRAINT numbers_state_known CHECK (state BETWEEN 0 AND 3) NOT VALID,
  ADD CONSTRAINT numbers_outcome_known CHECK (outcome IN (4, 5, 6)) NOT VALID,
  ADD CONSTRAINT numbers_station_fkey FOREIGN KEY (station_id)
    REFERENCES callforge.stations (id) NOT VALID;
ALTER TABLE callforge.calls
  ADD CONSTRAINT calls_outcome_known CHECK (outcome IN (4, 5, 6)) NOT VALID,
  ADD CONSTRAINT calls_number_fkey FOREIGN KEY (campaign_id, list_row)
    REFERENCES callforge.numbers (campaign_id, list_row) NOT VALID,
  ADD CONSTRAINT calls_station_fkey FOREIGN KEY (station_id)
    REFERENCES callforge.stations (id) NOT VALID;
ALTER TABLE callforge.tallies
  ADD CONSTRAINT tallies_campaign_fkey FOREIGN KEY (campaign_id)
    REFERENCES callforge.campaigns (id) NOT VALID,
  ADD CONSTRAINT tallies_station_fkey FOREIGN KEY (station_id)
    REFERENCES callforge.stations (id) NOT VALID;
ALTER TABLE callforge.campaigns
  ADD CONSTRAINT campaigns_notice_station_fkey FOREIGN KEY (notice_station)
    REFERENCES callforge.stations (id) NOT VALID;

COMMENT ON SCHEMA callforge IS
  'Callforge fleet: campaigns of numbers dialled once across many stations. Written by the program; read freely.';

COMMENT ON TABLE callforge.schema_info IS 'The version of this schema, one row.';
COMMENT ON COLUMN callforge.schema_info.app IS 'Always callforge-fleet.';
COMMENT ON COLUMN callforge.schema_info.version IS 'Schema version; a program refuses a newer one.';
COMMENT ON COLUMN callforge.schema_info.program IS 'Version of the program that last created or upgraded the schema.';

COMMENT ON TABLE callforge.number_states IS 'Names of numbers.state.';
COMMENT ON COLUMN callforge.number_states.code IS 'Value of numbers.state.';
COMMENT ON COLUMN callforge.number_states.name IS 'ready: to dial; claimed: held by a station; dialling: its dial command may have gone out; settled: has its outcome.';

COMMENT ON TABLE callforge.outcomes IS 'Names of the outcome codes in numbers.outcome and calls.outcome.';
COMMENT ON COLUMN callforge.outcomes.code IS 'Value of numbers.outcome and calls.outcome.';
COMMENT ON COLUMN callforge.outcomes.name IS 'The name in the stations'' JSON events.';
COMMENT ON COLUMN callforge.outcomes.label IS 'The label the program shows.';

COMMENT ON TABLE callforge.campaigns IS 'A number list shared by the stations; a list called again has a campaign per call.';
COMMENT ON COLUMN callforge.campaigns.id IS 'Campaign number (callforge-station --campaign).';
COMMENT ON COLUMN callforge.campaigns.content_hash IS 'SHA-256 of the list''s bytes: the same list loaded again joins the newest campaign of it not archived.';
COMMENT ON COLUMN callforge.campaigns.list_name IS 'File name of the list as first loaded.';
COMMENT ON COLUMN callforge.campaigns.numbers IS 'How many numbers the campaign holds.';
COMMENT ON COLUMN callforge.campaigns.created IS 'When the list was loaded (server clock).';
COMMENT ON COLUMN callforge.campaigns.finished IS 'When its last number was settled; NULL while it runs.';
COMMENT ON COLUMN callforge.campaigns.notice_station IS 'The station that settled the last number and owes the manager''s notice.';
COMMENT ON COLUMN callforge.campaigns.notice_sent IS 'When that station recorded the notice sent; NULL while owed.';

COMMENT ON TABLE callforge.stations IS 'A station''s join of a campaign: a window or callforge-station run.';
COMMENT ON COLUMN callforge.stations.id IS 'Station number, new at a join; a start in the same place takes up its row again.';
COMMENT ON COLUMN callforge.stations.campaign_id IS 'The campaign joined.';
COMMENT ON COLUMN callforge.stations.name IS 'Host name and folder of the station.';
COMMENT ON COLUMN callforge.stations.phones IS 'COM ports of its phones, as of its last heartbeat.';
COMMENT ON COLUMN callforge.stations.max_talking IS 'Seconds a call of the station may last from its dial command (MaxPdd + MaxAlert + MaxTalking), as of its last heartbeat.';
COMMENT ON COLUMN callforge.stations.joined IS 'When it joined (server clock).';
COMMENT ON COLUMN callforge.stations.heartbeat IS 'Its last heartbeat (every 10 s); after 30 s of silence its claimed numbers go back.';
COMMENT ON COLUMN callforge.stations.left_at IS 'When it stopped; NULL while it works.';
COMMENT ON COLUMN callforge.stations.calls IS 'Results it delivered.';
COMMENT ON COLUMN callforge.stations.succeeded IS 'Of those, outcome succeeded.';
COMMENT ON COLUMN callforge.stations.failed IS 'Of those, outcome failed.';
COMMENT ON COLUMN callforge.stations.no_answer IS 'Of those, outcome no_answer.';
COMMENT ON COLUMN callforge.stations.interrupted IS 'Of those, numbers dialled again after a call was cut off.';

COMMENT ON TABLE callforge.numbers IS 'One row per number of a campaign, updated in place as it is claimed, dialled and settled.';
COMMENT ON COLUMN callforge.numbers.campaign_id IS 'The campaign.';
COMMENT ON COLUMN callforge.numbers.list_row IS 'Row in the campaign''s list, from 0; numbers are claimed in this order.';
COMMENT ON COLUMN callforge.numbers.number IS 'The phone number as dialled.';
COMMENT ON COLUMN callforge.numbers.state IS 'See number_states: 0 ready, 1 claimed, 2 dialling, 3 settled.';
COMMENT ON COLUMN callforge.numbers.station_id IS 'The station that holds or settled it.';
COMMENT ON COLUMN callforge.numbers.token IS 'The current claim''s token; every write of a claim must name it.';
COMMENT ON COLUMN callforge.numbers.claimed_at IS 'When last claimed (server clock).';
COMMENT ON COLUMN callforge.numbers.dialled_at IS 'When last marked dialling.';
COMMENT ON COLUMN callforge.numbers.settled_at IS 'When settled.';
COMMENT ON COLUMN callforge.numbers.outcome IS 'See outcomes: 4 succeeded, 5 failed, 6 no_answer; NULL until settled.';
COMMENT ON COLUMN callforge.numbers.talk_seconds IS 'Seconds of talk of the settling call.';
COMMENT ON COLUMN callforge.numbers.keys IS 'Keys pressed during the settling call, as pressed.';
COMMENT ON COLUMN callforge.numbers.port IS 'COM port of the phone that made the settling call.';
COMMENT ON COLUMN callforge.numbers.dials IS 'Times marked dialling.';
COMMENT ON COLUMN callforge.numbers.interrupted IS 'A call of it was cut off (its station fell silent or stopped mid-call): dialled once more.';

COMMENT ON TABLE callforge.calls IS 'One row per delivered result, keyed by the claim''s token, so a result delivered twice is written once.';
COMMENT ON COLUMN callforge.calls.token IS 'The claim''s token the call was dialled under.';
COMMENT ON COLUMN callforge.calls.campaign_id IS 'The campaign.';
COMMENT ON COLUMN callforge.calls.list_row IS 'The number''s row in the campaign''s list.';
COMMENT ON COLUMN callforge.calls.station_id IS 'The station that made the call.';
COMMENT ON COLUMN callforge.calls.number IS 'The number dialled.';
COMMENT ON COLUMN callforge.calls.outcome IS 'See outcomes: 4 succeeded, 5 failed, 6 no_answer.';
COMMENT ON COLUMN callforge.calls.talk_seconds IS 'Seconds of talk.';
COMMENT ON COLUMN callforge.calls.keys IS 'Keys pressed, as pressed.';
COMMENT ON COLUMN callforge.calls.port IS 'COM port of the phone.';
COMMENT ON COLUMN callforge.calls.interrupted IS 'The number had been cut off in an earlier call.';
COMMENT ON COLUMN callforge.calls.settled_at IS 'When the result was written (server clock).';

COMMENT ON TABLE callforge.tallies IS 'Delivered results counted per campaign, ten minutes of the server''s clock and station, by a trigger on calls.';
COMMENT ON COLUMN callforge.tallies.campaign_id IS 'The campaign.';
COMMENT ON COLUMN callforge.tallies.bucket IS 'Start of the ten minutes (whole ten minutes since 1970, UTC).';
COMMENT ON COLUMN callforge.tallies.station_id IS 'The station.';
COMMENT ON COLUMN callforge.tallies.calls IS 'Results delivered.';
COMMENT ON COLUMN callforge.tallies.succeeded IS 'Of those, outcome succeeded.';
COMMENT ON COLUMN callforge.tallies.failed IS 'Of those, outcome failed.';
COMMENT ON COLUMN callforge.tallies.no_answer IS 'Of those, outcome no_answer.';
COMMENT ON COLUMN callforge.tallies.interrupted IS 'Of those, numbers dialled again after a call was cut off.';

COMMENT ON SEQUENCE callforge.claim_tokens IS 'Tokens of claims, one per claim.';
COMMENT ON SEQUENCE callforge.campaigns_id_seq IS 'Numbers of campaigns.';
COMMENT ON SEQUENCE callforge.stations_id_seq IS 'Numbers of stations.';
COMMENT ON FUNCTION callforge.tally_call() IS 'Counts a new row of calls in tallies and in its station''s totals.';
UPDATE callforge.schema_info SET version = 5 WHERE app = 'callforge-fleet';
)SQL";

// Version 6: limits per SIM card held by the fleet, so that they hold wherever a SIM's phone is
// plugged in: a SIM moved to another station mid-day keeps its count, and two stations given
// the same SIM by mistake cannot both go over it. One row per SIM (by IMSI) holds what it is
// (name, IMEI and station last seen), the day's counts, its lock and its own limits; the
// claim of a station that names the SIM locks that row, checks it and reserves the call, so the
// check is one lookup by primary key. The fleet's limits and time zone are the one row of
// sim_settings. Days are the server's days in that zone. Every call records the SIM and the
// phone it was made with. Nothing here reads or rewrites an existing table's rows: stations of
// the version before keep claiming and settling meanwhile (they name no SIM).
constexpr char kUpgradeTo6[] = R"SQL(
SET LOCAL lock_timeout = '10s';
CREATE TABLE callforge.sim_settings (
  one boolean PRIMARY KEY DEFAULT true CONSTRAINT sim_settings_one_row CHECK (one),
  time_zone text,
  calls_per_day integer NOT NULL DEFAULT 0,
  talk_minutes_per_day integer NOT NULL DEFAULT 0,
  calls_per_hour integer NOT NULL DEFAULT 0,
  min_gap_seconds integer NOT NULL DEFAULT 0,
  random_gap_seconds integer NOT NULL DEFAULT 0,
  lock_after_calls integer NOT NULL DEFAULT 0,
  fast_fail_seconds integer NOT NULL DEFAULT 0,
  short_call_seconds integer NOT NULL DEFAULT 0,
  rest_hours integer NOT NULL DEFAULT 0,
  CONSTRAINT sim_settings_limits_not_negative CHECK (least(calls_per_day, talk_minutes_per_day,
    calls_per_hour, min_gap_seconds, random_gap_seconds, lock_after_calls, fast_fail_seconds,
    short_call_seconds, rest_hours) >= 0));
INSERT INTO callforge.sim_settings DEFAULT VALUES;
CREATE TABLE callforge.sims (
  imsi text PRIMARY KEY CONSTRAINT sims_imsi_digits CHECK (imsi ~ '^[0-9]{14,15}$'),
  name text NOT NULL DEFAULT '',
  imei text NOT NULL DEFAULT '',
  station_id bigint CONSTRAINT sims_station_fkey REFERENCES callforge.stations (id),
  port smallint,
  seen timestamptz,
  day date,
  day_calls integer NOT NULL DEFAULT 0,
  day_talk_seconds bigint NOT NULL DEFAULT 0,
  hour_dials timestamptz[] NOT NULL DEFAULT '{}',
  last_dial timestamptz,
  next_dial timestamptz,
  pending integer NOT NULL DEFAULT 0,
  pending_until timestamptz,
  strain integer NOT NULL DEFAULT 0,
  locked_at timestamptz,
  rest_until timestamptz,
  lifted_at timestamptz,
  locks integer NOT NULL DEFAULT 0,
  calls bigint NOT NULL DEFAULT 0,
  answered bigint NOT NULL DEFAULT 0,
  talk_seconds bigint NOT NULL DEFAULT 0,
  calls_per_day integer,
  talk_minutes_per_day integer,
  calls_per_hour integer,
  min_gap_seconds integer,
  random_gap_seconds integer,
  lock_after_calls integer,
  fast_fail_seconds integer,
  short_call_seconds integer,
  rest_hours integer,
  CONSTRAINT sims_counts_not_negative CHECK (least(day_calls, day_talk_seconds, pending, strain,
    locks, calls, answered, talk_seconds) >= 0),
  CONSTRAINT sims_limits_not_negative CHECK (least(calls_per_day, talk_minutes_per_day,
    calls_per_hour, min_gap_seconds, random_gap_seconds, lock_after_calls, fast_fail_seconds,
    short_call_seconds, rest_hours) >= 0)) WITH (fillfactor = 70);
CREATE INDEX sims_station ON callforge.sims (station_id);
ALTER TABLE callforge.calls ADD COLUMN imsi text, ADD COLUMN imei text;

-- The claim of a station whose phone's SIM is known: the SIM's row is made or taken (and locked
-- until the commit: a second station holding the same SIM waits here, then sees this one's
-- reservation), its rest, caps a day and an hour and its gap are checked, and only then a number
-- is claimed as by the plain claim. A claimed call is reserved on the SIM (pending, for the claim
-- lease) until its dial counts it or it goes back. hold: 0 none (no number: none ready), 1 a cap
-- a day, 2 a cap an hour, 3 the gap, 4 resting; wait_seconds: until it may dial again.
CREATE FUNCTION callforge.claim_for_sim(p_campaign bigint, p_station bigint, p_imsi text,
  p_imei text, p_port smallint, p_lease integer, OUT o_row integer, OUT o_number text,
  OUT o_token bigint, OUT o_interrupted boolean, OUT o_hold smallint, OUT o_wait bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  g callforge.sim_settings;
  s callforge.sims;
  tz text;
  today date;
  cap_day integer; cap_minutes integer; cap_hour integer; gap integer;
  v_calls integer; v_talk bigint; pend integer; dials timestamptz[];
  n integer;
  v_until timestamptz;
  moved boolean;
  reserve boolean;
BEGIN
  o_hold := 0;
  SELECT * INTO g FROM callforge.sim_settings;
  tz := coalesce(g.time_zone, current_setting('TimeZone'));
  today := (now() AT TIME ZONE tz)::date;
  -- The row locked without a write of its own: the one write below (where and what the SIM is,
  -- the reservation) is made only when something changes.
  SELECT * INTO s FROM callforge.sims WHERE imsi = p_imsi FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO callforge.sims (imsi) VALUES (p_imsi) ON CONFLICT (imsi) DO NOTHING;
    SELECT * INTO s FROM callforge.sims WHERE imsi = p_imsi FOR UPDATE;
  END IF;
  moved := (s.imei, s.station_id, s.port) IS DISTINCT FROM (p_imei, p_station, p_port);
  cap_day := coalesce(s.calls_per_day, g.calls_per_day);
  cap_minutes := coalesce(s.talk_minutes_per_day, g.talk_minutes_per_day);
  cap_hour := coalesce(s.calls_per_hour, g.calls_per_hour);
  gap := coalesce(s.min_gap_seconds, g.min_gap_seconds)
    + coalesce(s.random_gap_seconds, g.random_gap_seconds);
  v_calls := CASE WHEN s.day = today THEN s.day_calls ELSE 0 END;
  v_talk := CASE WHEN s.day = today THEN s.day_talk_seconds ELSE 0 END;
  pend := CASE WHEN s.pending_until > now() THEN s.pending ELSE 0 END;
  IF s.rest_until > now() THEN
    o_hold := 4; v_until := s.rest_until;
  ELSIF cap_minutes > 0 AND v_talk >= cap_minutes * 60::bigint THEN
    o_hold := 1; v_until := (today + 1)::timestamp AT TIME ZONE tz;
  ELSIF cap_day > 0 AND v_calls >= cap_day THEN
    o_hold := 1; v_until := (today + 1)::timestamp AT TIME ZONE tz;
  ELSIF cap_day > 0 AND v_calls + pend >= cap_day THEN
    o_hold := 1; v_until := s.pending_until;
  ELSE
    -- The hour's dials are sorted out only near the cap: the array may hold a few older ones
    -- (see sim_dialled), so below the cap even counting them all is enough.
    IF cap_hour > 0 AND cardinality(s.hour_dials) + pend >= cap_hour THEN
      dials := ARRAY(SELECT d FROM unnest(s.hour_dials) d WHERE d > now() - interval '1 hour'
                     ORDER BY d);
      n := cardinality(dials) + pend - cap_hour;
      IF n >= 0 THEN
        -- Free when enough of the hour's dials have dropped out (or the reservations lapsed).
        o_hold := 2;
        v_until := CASE WHEN n < cardinality(dials) THEN dials[n + 1] + interval '1 hour'
                      ELSE s.pending_until END;
      END IF;
    END IF;
    IF o_hold = 0 AND s.next_dial > now() THEN
      o_hold := 3; v_until := s.next_dial;
    END IF;
  END IF;
  IF o_hold <> 0 THEN
    o_wait := greatest(1, ceil(extract(epoch FROM v_until - now()))::bigint);
    IF moved THEN
      UPDATE callforge.sims SET imei = p_imei, station_id = p_station, port = p_port, seen = now()
      WHERE imsi = p_imsi;
    END IF;
    RETURN;
  END IF;
  WITH next AS (
    SELECT campaign_id, list_row FROM callforge.numbers
    WHERE campaign_id = p_campaign AND state = 0
    ORDER BY list_row LIMIT 1 FOR UPDATE SKIP LOCKED)
  UPDATE callforge.numbers m
  SET state = 1, station_id = p_station, token = nextval('callforge.claim_tokens'),
      claimed_at = now()
  FROM next WHERE m.campaign_id = next.campaign_id AND m.list_row = next.list_row
  RETURNING m.list_row, m.number, m.token, m.interrupted
  INTO o_row, o_number, o_token, o_interrupted;
  reserve := FOUND AND (cap_day > 0 OR cap_hour > 0 OR gap > 0);
  IF reserve OR moved THEN
    UPDATE callforge.sims
    SET imei = p_imei, station_id = p_station, port = p_port,
        seen = CASE WHEN moved THEN now() ELSE seen END,
        pending = CASE WHEN reserve THEN pend + 1 ELSE pending END,
        pending_until = CASE WHEN reserve THEN now() + make_interval(secs => p_lease)
                             ELSE pending_until END,
        next_dial = CASE WHEN reserve AND gap > 0
                         THEN greatest(next_dial, now() + make_interval(secs => gap))
                         ELSE next_dial END
    WHERE imsi = p_imsi;
  END IF;
END
$$;

-- A dial of the SIM's, written with its number's dialling: counted in the day and the hour, the
-- next gap drawn (the minimum and a random extra of up to random_gap_seconds, in whole seconds),
-- its reservation taken back. The hour keeps only the last calls_per_hour dials (none while that
-- cap is off): the claim's check and its time to wait need no older one, and the row stays
-- small however busy the line. Below the cap a dial is appended and the dials older than the
-- hour are dropped only once the oldest is 70 minutes old, so a busy line sorts its hour once
-- in ten minutes, not at every dial.
CREATE FUNCTION callforge.sim_dialled(p_imsi text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  g callforge.sim_settings;
  today date;
BEGIN
  SELECT * INTO g FROM callforge.sim_settings;
  today := (now() AT TIME ZONE coalesce(g.time_zone, current_setting('TimeZone')))::date;
  UPDATE callforge.sims s
  SET day_calls = CASE WHEN s.day = today THEN s.day_calls ELSE 0 END + 1,
      day_talk_seconds = CASE WHEN s.day = today THEN s.day_talk_seconds ELSE 0 END,
      day = today,
      hour_dials = CASE
        WHEN coalesce(s.calls_per_hour, g.calls_per_hour) > 0
          AND cardinality(s.hour_dials) < coalesce(s.calls_per_hour, g.calls_per_hour)
          AND coalesce(s.hour_dials[1] > now() - interval '70 minutes', true)
          THEN s.hour_dials || now()
        ELSE ARRAY(
          SELECT d FROM (
            SELECT d FROM unnest(s.hour_dials || now()) d WHERE d > now() - interval '1 hour'
            ORDER BY d DESC LIMIT greatest(coalesce(s.calls_per_hour, g.calls_per_hour), 0)) l
          ORDER BY d) END,
      last_dial = now(),
      next_dial = CASE
        WHEN coalesce(s.min_gap_seconds, g.min_gap_seconds) > 0
          OR coalesce(s.random_gap_seconds, g.random_gap_seconds) > 0
        THEN now() + make_interval(secs => coalesce(s.min_gap_seconds, g.min_gap_seconds)
          + floor(random() * (coalesce(s.random_gap_seconds, g.random_gap_seconds) + 1)))
        END,
      pending = greatest(CASE WHEN s.pending_until > now() THEN s.pending ELSE 0 END - 1, 0),
      calls = s.calls + 1
  WHERE s.imsi = p_imsi;
END
$$;

-- A settled call of the SIM's: its talk counted, and judged: failed fast (refused, or ended
-- without a connection within fast_fail_seconds of the dial) or short (answered for less than
-- short_call_seconds). lock_after_calls such calls in a row lock the SIM for rest_hours.
-- locked: this call locked it; rest_seconds: how long it rests from now.
CREATE FUNCTION callforge.sim_settled(p_imsi text, p_outcome integer, p_talk integer,
  p_refused boolean, p_call_seconds integer, OUT o_locked boolean, OUT o_rest_seconds bigint,
  OUT o_strain integer, OUT o_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_answered boolean := p_outcome = 4;
  v_bad boolean;
  v_k integer;
  v_rest integer;
BEGIN
  -- One write of the row, judging the call on the row it locks (the strain before the call and
  -- the SIM's own limits), in place of a locking read and a write. The judgement is returned
  -- with the strain after it: a bad call that left the strain at 0 is the one that locked.
  UPDATE callforge.sims x
  SET day_calls = CASE WHEN x.day = t.today THEN x.day_calls ELSE 0 END,
      day_talk_seconds = CASE WHEN x.day = t.today THEN x.day_talk_seconds ELSE 0 END
        + CASE WHEN v_answered THEN p_talk ELSE 0 END,
      day = t.today,
      answered = x.answered + v_answered::integer,
      talk_seconds = x.talk_seconds + CASE WHEN v_answered THEN p_talk ELSE 0 END,
      strain = CASE WHEN (coalesce(x.lock_after_calls, t.k) > 0 AND CASE
          WHEN v_answered THEN coalesce(x.short_call_seconds, t.short) > 0
                               AND p_talk < coalesce(x.short_call_seconds, t.short)
          ELSE p_refused OR (coalesce(x.fast_fail_seconds, t.fast) > 0
                             AND p_call_seconds < coalesce(x.fast_fail_seconds, t.fast)) END) AND x.strain + 1 < coalesce(x.lock_after_calls, t.k)
                    THEN x.strain + 1 ELSE 0 END,
      locks = x.locks + ((coalesce(x.lock_after_calls, t.k) > 0 AND CASE
          WHEN v_answered THEN coalesce(x.short_call_seconds, t.short) > 0
                               AND p_talk < coalesce(x.short_call_seconds, t.short)
          ELSE p_refused OR (coalesce(x.fast_fail_seconds, t.fast) > 0
                             AND p_call_seconds < coalesce(x.fast_fail_seconds, t.fast)) END) AND x.strain + 1 >= coalesce(x.lock_after_calls, t.k))::integer,
      locked_at = CASE WHEN (coalesce(x.lock_after_calls, t.k) > 0 AND CASE
          WHEN v_answered THEN coalesce(x.short_call_seconds, t.short) > 0
                               AND p_talk < coalesce(x.short_call_seconds, t.short)
          ELSE p_refused OR (coalesce(x.fast_fail_seconds, t.fast) > 0
                             AND p_call_seconds < coalesce(x.fast_fail_seconds, t.fast)) END) AND x.strain + 1 >= coalesce(x.lock_after_calls, t.k)
                       THEN now() ELSE x.locked_at END,
      rest_until = CASE
        WHEN NOT ((coalesce(x.lock_after_calls, t.k) > 0 AND CASE
          WHEN v_answered THEN coalesce(x.short_call_seconds, t.short) > 0
                               AND p_talk < coalesce(x.short_call_seconds, t.short)
          ELSE p_refused OR (coalesce(x.fast_fail_seconds, t.fast) > 0
                             AND p_call_seconds < coalesce(x.fast_fail_seconds, t.fast)) END) AND x.strain + 1 >= coalesce(x.lock_after_calls, t.k)) THEN x.rest_until
        WHEN coalesce(x.rest_hours, t.rest) > 0
          THEN now() + make_interval(hours => coalesce(x.rest_hours, t.rest)) END
  FROM (SELECT (now() AT TIME ZONE coalesce(g.time_zone, current_setting('TimeZone')))::date
                 AS today, g.lock_after_calls AS k, g.fast_fail_seconds AS fast,
               g.short_call_seconds AS short, g.rest_hours AS rest
        FROM callforge.sim_settings g) t
  WHERE x.imsi = p_imsi
  RETURNING x.name, x.strain, coalesce(x.lock_after_calls, t.k), coalesce(x.rest_hours, t.rest),
            (coalesce(x.lock_after_calls, t.k) > 0 AND CASE
          WHEN v_answered THEN coalesce(x.short_call_seconds, t.short) > 0
                               AND p_talk < coalesce(x.short_call_seconds, t.short)
          ELSE p_refused OR (coalesce(x.fast_fail_seconds, t.fast) > 0
                             AND p_call_seconds < coalesce(x.fast_fail_seconds, t.fast)) END)
  INTO o_name, o_strain, v_k, v_rest, v_bad;
  IF NOT FOUND THEN
    o_locked := false;
    RETURN;
  END IF;
  o_locked := v_bad AND o_strain = 0;
  IF o_locked THEN
    o_strain := v_k;
  END IF;
  o_rest_seconds := CASE WHEN o_locked AND v_rest > 0 THEN v_rest * 3600::bigint ELSE 0 END;
END
$$;

COMMENT ON TABLE callforge.sim_settings IS 'The fleet''s limits per SIM card and its time zone, one row; 0 means off (the keys of [sim_limits] in callforge.toml).';
COMMENT ON COLUMN callforge.sim_settings.one IS 'Always true: the table holds one row.';
COMMENT ON COLUMN callforge.sim_settings.time_zone IS 'The zone whose days the day''s counts follow (server time); NULL: the server''s TimeZone.';
COMMENT ON COLUMN callforge.sim_settings.calls_per_day IS 'Calls a SIM may dial a day.';
COMMENT ON COLUMN callforge.sim_settings.talk_minutes_per_day IS 'Minutes of talk a SIM may have a day; no new call once reached.';
COMMENT ON COLUMN callforge.sim_settings.calls_per_hour IS 'Calls a SIM may dial in any 60 minutes.';
COMMENT ON COLUMN callforge.sim_settings.min_gap_seconds IS 'Seconds at least between two dials of a SIM.';
COMMENT ON COLUMN callforge.sim_settings.random_gap_seconds IS 'Up to this many seconds added to each gap, drawn afresh by the server.';
COMMENT ON COLUMN callforge.sim_settings.lock_after_calls IS 'Calls in a row that failed fast or were short that lock a SIM.';
COMMENT ON COLUMN callforge.sim_settings.fast_fail_seconds IS 'A call refused, or ended without a connection within this many seconds of its dial, failed fast.';
COMMENT ON COLUMN callforge.sim_settings.short_call_seconds IS 'A call answered for less than this many seconds was short.';
COMMENT ON COLUMN callforge.sim_settings.rest_hours IS 'Hours a locked SIM rests before it dials again.';

COMMENT ON TABLE callforge.sims IS 'One row per SIM card seen by a station (by IMSI): what it is, where, its counts, its lock and its own limits.';
COMMENT ON COLUMN callforge.sims.imsi IS 'The SIM''s IMSI, as the phone check read it.';
COMMENT ON COLUMN callforge.sims.name IS 'A name the operator gave it; empty: none.';
COMMENT ON COLUMN callforge.sims.imei IS 'IMEI of the phone it was last seen in.';
COMMENT ON COLUMN callforge.sims.station_id IS 'The station it was last seen at.';
COMMENT ON COLUMN callforge.sims.port IS 'COM port of its phone there.';
COMMENT ON COLUMN callforge.sims.seen IS 'When a claim last found it at another station, port or phone.';
COMMENT ON COLUMN callforge.sims.day IS 'The day (in sim_settings.time_zone) day_calls and day_talk_seconds count.';
COMMENT ON COLUMN callforge.sims.day_calls IS 'Calls dialled that day.';
COMMENT ON COLUMN callforge.sims.day_talk_seconds IS 'Seconds of talk that day.';
COMMENT ON COLUMN callforge.sims.hour_dials IS 'Times of its last dials as counted (oldest first but for dials made at once): at most its calls_per_hour (none while off), within the last 70 minutes (those older than the hour do not count).';
COMMENT ON COLUMN callforge.sims.last_dial IS 'Its last dial.';
COMMENT ON COLUMN callforge.sims.next_dial IS 'Not dialled again before this (the gap); NULL: any time.';
COMMENT ON COLUMN callforge.sims.pending IS 'Numbers claimed for it and not yet dialled (counted against its caps until pending_until).';
COMMENT ON COLUMN callforge.sims.pending_until IS 'When the pending claims stop counting (the claim lease).';
COMMENT ON COLUMN callforge.sims.strain IS 'Calls in a row that failed fast or were short.';
COMMENT ON COLUMN callforge.sims.locked_at IS 'When last locked.';
COMMENT ON COLUMN callforge.sims.rest_until IS 'Locked and resting until then; NULL: not locked.';
COMMENT ON COLUMN callforge.sims.lifted_at IS 'When a lock was last lifted by hand.';
COMMENT ON COLUMN callforge.sims.locks IS 'Times locked, all told.';
COMMENT ON COLUMN callforge.sims.calls IS 'Calls dialled, all told.';
COMMENT ON COLUMN callforge.sims.answered IS 'Of those, answered.';
COMMENT ON COLUMN callforge.sims.talk_seconds IS 'Seconds of talk, all told.';
COMMENT ON COLUMN callforge.sims.calls_per_day IS 'Its own calls_per_day; NULL: the fleet''s (sim_settings).';
COMMENT ON COLUMN callforge.sims.talk_minutes_per_day IS 'Its own talk_minutes_per_day; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.calls_per_hour IS 'Its own calls_per_hour; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.min_gap_seconds IS 'Its own min_gap_seconds; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.random_gap_seconds IS 'Its own random_gap_seconds; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.lock_after_calls IS 'Its own lock_after_calls; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.fast_fail_seconds IS 'Its own fast_fail_seconds; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.short_call_seconds IS 'Its own short_call_seconds; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.sims.rest_hours IS 'Its own rest_hours; NULL: the fleet''s.';
COMMENT ON COLUMN callforge.calls.imsi IS 'IMSI of the SIM that made the call; NULL: not read.';
COMMENT ON COLUMN callforge.calls.imei IS 'IMEI of the phone that made the call; NULL: not read.';
COMMENT ON FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer) IS 'A claim for a phone whose SIM is known: the SIM''s limits checked and a call reserved under a lock on its row.';
COMMENT ON FUNCTION callforge.sim_dialled(text) IS 'Counts a dial of the SIM and draws its next gap.';
COMMENT ON FUNCTION callforge.sim_settled(text, integer, integer, boolean, integer) IS 'Counts a settled call''s talk on its SIM and locks the SIM after a run of failed or short calls.';
UPDATE callforge.schema_info SET version = 6 WHERE app = 'callforge-fleet';
)SQL";

// The claim takes one ready row in a CTE with LIMIT 1 FOR UPDATE SKIP LOCKED, so the planner
// cannot lock more than it hands out and concurrent claimers never wait for one another.
// Due retries first (the earliest due), else the next fresh number in the list's order; the
// second is not looked for when the first found one. A number on the do-not-call list is
// settled as such (a result without a dial, token and all) instead of handed out: the caller
// claims again. $1 the campaign, $2 the station; a row: list_row, number, token, interrupted,
// barred (settled as listed), dials (before this claim). Version 8's claim_for_sim runs this
// same text (its first two parameters are the campaign and the station): a change to it is a
// change to that function, made by a new schema version.
const std::string kClaim = R"SQL(
WITH due AS (
  SELECT campaign_id, list_row, number_key FROM callforge.numbers
  WHERE campaign_id = $1 AND state = 0 AND due_at <= now()
  ORDER BY due_at LIMIT 1 FOR UPDATE SKIP LOCKED),
fresh AS (
  SELECT campaign_id, list_row, number_key FROM callforge.numbers
  WHERE campaign_id = $1 AND state = 0 AND due_at IS NULL AND NOT EXISTS (SELECT 1 FROM due)
  ORDER BY list_row LIMIT 1 FOR UPDATE SKIP LOCKED),
next AS (SELECT * FROM due UNION ALL SELECT * FROM fresh),
-- The do-not-call check: a listed number settles as do_not_call (12).
listed AS (
  SELECT next.* FROM next
  WHERE EXISTS (SELECT 1 FROM callforge.do_not_call d WHERE d.key = next.number_key)),
barred AS (
  UPDATE callforge.numbers n
  SET state = 3, station_id = $2, token = nextval('callforge.claim_tokens'), claimed_at = now(),
      settled_at = now(), outcome = 12, talk_seconds = 0, keys = '', port = 0
  FROM listed WHERE n.campaign_id = listed.campaign_id AND n.list_row = listed.list_row
  RETURNING n.list_row, n.number, n.token, n.interrupted, n.dials),
barred_logged AS (
  INSERT INTO callforge.calls (token, campaign_id, list_row, station_id, number, outcome,
                               talk_seconds, keys, port, interrupted, attempt)
  SELECT token, $1, list_row, $2, number, 12, 0, '', 0, interrupted, 0 FROM barred),
claimed AS (
  UPDATE callforge.numbers n
  SET state = 1, station_id = $2, token = nextval('callforge.claim_tokens'), claimed_at = now()
  FROM next WHERE n.campaign_id = next.campaign_id AND n.list_row = next.list_row
    AND NOT EXISTS (SELECT 1 FROM listed)
  RETURNING n.list_row, n.number, n.token, n.interrupted, n.dials)
SELECT list_row, number, token, interrupted, false, dials FROM claimed
UNION ALL
SELECT list_row, number, token, interrupted, true, dials FROM barred)SQL";

// Version 7: campaign rules. A do-not-call list shared by every campaign, keyed by the
// subscriber's normal form (NumberKey): the claim settles a listed number as do_not_call (12)
// instead of handing it out, so a number listed while a campaign runs is dialled by no station
// after the list's commit. Each number keeps its key, so that check is one lookup of the list's
// primary key. A campaign keeps the retry rules it was made with: a no-answer or failed call
// with attempts left puts its number back to ready with the time it is due (the call's end
// plus the rule's delay, server clock); the claim takes due numbers only. Every attempt is a
// row of calls with its attempt number; only the final one counts in the tallies.
//
// As in version 5, catalog writes under a short lock, the changed CHECKs added NOT VALID. The
// two partial indexes of the new claim are built here, under the lock; both cover only ready
// numbers.
constexpr char kUpgradeTo7[] = R"SQL(
SET LOCAL lock_timeout = '10s';
LOCK TABLE callforge.numbers, callforge.calls, callforge.campaigns IN ACCESS EXCLUSIVE MODE;
CREATE TABLE callforge.do_not_call (
  key text PRIMARY KEY,
  number text NOT NULL,
  source text NOT NULL,
  added timestamptz NOT NULL DEFAULT now());
INSERT INTO callforge.outcomes VALUES (12, 'do_not_call', '免打扰');
ALTER TABLE callforge.campaigns
  ADD COLUMN country_code text NOT NULL DEFAULT '86',
  ADD COLUMN no_answer_delay integer NOT NULL DEFAULT 0,
  ADD COLUMN no_answer_attempts integer NOT NULL DEFAULT 0,
  ADD COLUMN failed_delay integer NOT NULL DEFAULT 0,
  ADD COLUMN failed_attempts integer NOT NULL DEFAULT 0,
  ADD COLUMN cut_delay integer NOT NULL DEFAULT 0,
  ADD COLUMN cut_attempts integer NOT NULL DEFAULT 0,
  ADD COLUMN attempts_per_day integer NOT NULL DEFAULT 0;
ALTER TABLE callforge.numbers
  ADD COLUMN number_key text,
  ADD COLUMN due_at timestamptz,
  ADD COLUMN day_dials integer NOT NULL DEFAULT 0,
  ADD COLUMN dials_day date,
  DROP CONSTRAINT numbers_outcome_known,
  ADD CONSTRAINT numbers_outcome_known CHECK (outcome IN (4, 5, 6, 12)) NOT VALID;
ALTER TABLE callforge.calls
  ADD COLUMN attempt integer NOT NULL DEFAULT 1,
  ADD COLUMN final boolean NOT NULL DEFAULT true,
  DROP CONSTRAINT calls_outcome_known,
  ADD CONSTRAINT calls_outcome_known CHECK (outcome IN (4, 5, 6, 12)) NOT VALID;
CREATE INDEX numbers_fresh ON callforge.numbers (campaign_id, list_row)
  WHERE state = 0 AND due_at IS NULL;
CREATE INDEX numbers_due ON callforge.numbers (campaign_id, due_at)
  WHERE state = 0 AND due_at IS NOT NULL;
-- Only a number's final result is counted: an attempt to be retried is not a settled number.
CREATE OR REPLACE FUNCTION callforge.tally_call() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT NEW.final THEN
    RETURN NULL;
  END IF;
  INSERT INTO callforge.tallies AS t
  VALUES (NEW.campaign_id, date_bin('10 minutes', NEW.settled_at, timestamptz 'epoch'),
          NEW.station_id, 1, (NEW.outcome = 4)::integer, (NEW.outcome = 5)::integer,
          (NEW.outcome = 6)::integer, NEW.interrupted::integer)
  ON CONFLICT (campaign_id, bucket, station_id) DO UPDATE
  SET calls = t.calls + 1, succeeded = t.succeeded + excluded.succeeded,
      failed = t.failed + excluded.failed, no_answer = t.no_answer + excluded.no_answer,
      interrupted = t.interrupted + excluded.interrupted;
  UPDATE callforge.stations
  SET calls = calls + 1, succeeded = succeeded + (NEW.outcome = 4)::integer,
      failed = failed + (NEW.outcome = 5)::integer,
      no_answer = no_answer + (NEW.outcome = 6)::integer,
      interrupted = interrupted + NEW.interrupted::integer
  WHERE id = NEW.station_id;
  RETURN NULL;
END
$$;
COMMENT ON TABLE callforge.do_not_call IS 'Numbers never to be dialled, shared by every campaign.';
COMMENT ON COLUMN callforge.do_not_call.key IS 'The subscriber''s normal form: "+", country code and national number (the campaigns'' numbers.number_key).';
COMMENT ON COLUMN callforge.do_not_call.number IS 'The number as first written.';
COMMENT ON COLUMN callforge.do_not_call.source IS 'Where it came from: the imported file''s name, or the call whose party pressed the opt-out key.';
COMMENT ON COLUMN callforge.do_not_call.added IS 'When it was listed (server clock).';
COMMENT ON COLUMN callforge.campaigns.country_code IS 'Home country code the numbers'' keys were computed with.';
COMMENT ON COLUMN callforge.campaigns.no_answer_delay IS 'Minutes after a no-answer call ended before its number is due again.';
COMMENT ON COLUMN callforge.campaigns.no_answer_attempts IS 'Most attempts of a number whose calls are not answered, the first included; 0 or 1: never retried.';
COMMENT ON COLUMN callforge.campaigns.failed_delay IS 'Minutes after a failed call (refused, unreachable) ended before its number is due again.';
COMMENT ON COLUMN callforge.campaigns.failed_attempts IS 'Most attempts of a number whose calls fail, the first included; 0 or 1: never retried.';
COMMENT ON COLUMN callforge.campaigns.cut_delay IS 'Minutes after a call cut by a lost phone or station before its number is due again.';
COMMENT ON COLUMN callforge.campaigns.cut_attempts IS 'Most attempts of a number whose calls are cut, the first included; 0 or 1: dialled once more at once, as before.';
COMMENT ON COLUMN callforge.campaigns.attempts_per_day IS 'Most attempts of one number in a day of the server''s clock; 0: no cap.';
COMMENT ON COLUMN callforge.numbers.number_key IS 'The number''s normal form (with campaigns.country_code), looked up in do_not_call; NULL for numbers loaded before version 7.';
COMMENT ON COLUMN callforge.numbers.due_at IS 'A ready number to be retried: not claimed before this time (server clock); NULL: never tried.';
COMMENT ON COLUMN callforge.numbers.day_dials IS 'Times dialled on the day dials_day.';
COMMENT ON COLUMN callforge.numbers.dials_day IS 'The server''s day of its last dial.';
COMMENT ON COLUMN callforge.numbers.outcome IS 'See outcomes: 4 succeeded, 5 failed, 6 no_answer, 12 do_not_call; the latest attempt''s; NULL until one ended.';
COMMENT ON COLUMN callforge.calls.outcome IS 'See outcomes: 4 succeeded, 5 failed, 6 no_answer, 12 do_not_call (listed: settled without a dial).';
COMMENT ON COLUMN callforge.calls.attempt IS 'The number''s dials when this result came (1 the first attempt); 0: settled without a dial.';
COMMENT ON COLUMN callforge.calls.final IS 'This result settled the number; false: the number went back to be retried.';
COMMENT ON COLUMN callforge.tallies.calls IS 'Numbers settled (final results).';
COMMENT ON COLUMN callforge.stations.calls IS 'Numbers it settled (final results).';
COMMENT ON FUNCTION callforge.tally_call() IS 'Counts a new final row of calls in tallies and in its station''s totals.';
-- The claim for a SIM takes due numbers only and never a listed one, as the plain claim does:
-- the SIM's checks of version 6 first, then the earliest due retry, else the next fresh number;
-- a listed number met on the way is settled as do_not_call (12) in the same transaction and the
-- next one is looked for (o_barred counts them; after 100 the caller asks again, so that one
-- transaction never walks a long listed stretch).
DROP FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer);
CREATE FUNCTION callforge.claim_for_sim(p_campaign bigint, p_station bigint, p_imsi text,
  p_imei text, p_port smallint, p_lease integer, OUT o_row integer, OUT o_number text,
  OUT o_token bigint, OUT o_interrupted boolean, OUT o_hold smallint, OUT o_wait bigint,
  OUT o_barred integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  g callforge.sim_settings;
  s callforge.sims;
  tz text;
  today date;
  cap_day integer; cap_minutes integer; cap_hour integer; gap integer;
  v_calls integer; v_talk bigint; pend integer; dials timestamptz[];
  n integer;
  v_until timestamptz;
  moved boolean;
  reserve boolean;
  v_next integer;
  v_key text;
BEGIN
  o_hold := 0;
  o_barred := 0;
  SELECT * INTO g FROM callforge.sim_settings;
  tz := coalesce(g.time_zone, current_setting('TimeZone'));
  today := (now() AT TIME ZONE tz)::date;
  -- The row locked without a write of its own: the one write below (where and what the SIM is,
  -- the reservation) is made only when something changes.
  SELECT * INTO s FROM callforge.sims WHERE imsi = p_imsi FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO callforge.sims (imsi) VALUES (p_imsi) ON CONFLICT (imsi) DO NOTHING;
    SELECT * INTO s FROM callforge.sims WHERE imsi = p_imsi FOR UPDATE;
  END IF;
  moved := (s.imei, s.station_id, s.port) IS DISTINCT FROM (p_imei, p_station, p_port);
  cap_day := coalesce(s.calls_per_day, g.calls_per_day);
  cap_minutes := coalesce(s.talk_minutes_per_day, g.talk_minutes_per_day);
  cap_hour := coalesce(s.calls_per_hour, g.calls_per_hour);
  gap := coalesce(s.min_gap_seconds, g.min_gap_seconds)
    + coalesce(s.random_gap_seconds, g.random_gap_seconds);
  v_calls := CASE WHEN s.day = today THEN s.day_calls ELSE 0 END;
  v_talk := CASE WHEN s.day = today THEN s.day_talk_seconds ELSE 0 END;
  pend := CASE WHEN s.pending_until > now() THEN s.pending ELSE 0 END;
  IF s.rest_until > now() THEN
    o_hold := 4; v_until := s.rest_until;
  ELSIF cap_minutes > 0 AND v_talk >= cap_minutes * 60::bigint THEN
    o_hold := 1; v_until := (today + 1)::timestamp AT TIME ZONE tz;
  ELSIF cap_day > 0 AND v_calls >= cap_day THEN
    o_hold := 1; v_until := (today + 1)::timestamp AT TIME ZONE tz;
  ELSIF cap_day > 0 AND v_calls + pend >= cap_day THEN
    o_hold := 1; v_until := s.pending_until;
  ELSE
    -- The hour's dials are sorted out only near the cap: the array may hold a few older ones
    -- (see sim_dialled), so below the cap even counting them all is enough.
    IF cap_hour > 0 AND cardinality(s.hour_dials) + pend >= cap_hour THEN
      dials := ARRAY(SELECT d FROM unnest(s.hour_dials) d WHERE d > now() - interval '1 hour'
                     ORDER BY d);
      n := cardinality(dials) + pend - cap_hour;
      IF n >= 0 THEN
        -- Free when enough of the hour's dials have dropped out (or the reservations lapsed).
        o_hold := 2;
        v_until := CASE WHEN n < cardinality(dials) THEN dials[n + 1] + interval '1 hour'
                      ELSE s.pending_until END;
      END IF;
    END IF;
    IF o_hold = 0 AND s.next_dial > now() THEN
      o_hold := 3; v_until := s.next_dial;
    END IF;
  END IF;
  IF o_hold <> 0 THEN
    o_wait := greatest(1, ceil(extract(epoch FROM v_until - now()))::bigint);
    IF moved THEN
      UPDATE callforge.sims SET imei = p_imei, station_id = p_station, port = p_port, seen = now()
      WHERE imsi = p_imsi;
    END IF;
    RETURN;
  END IF;
  LOOP
    SELECT list_row, number_key INTO v_next, v_key FROM callforge.numbers
    WHERE campaign_id = p_campaign AND state = 0 AND due_at <= now()
    ORDER BY due_at LIMIT 1 FOR UPDATE SKIP LOCKED;
    IF NOT FOUND THEN
      SELECT list_row, number_key INTO v_next, v_key FROM callforge.numbers
      WHERE campaign_id = p_campaign AND state = 0 AND due_at IS NULL
      ORDER BY list_row LIMIT 1 FOR UPDATE SKIP LOCKED;
    END IF;
    EXIT WHEN NOT FOUND;
    IF v_key IS NOT NULL AND EXISTS (SELECT 1 FROM callforge.do_not_call d WHERE d.key = v_key)
    THEN
      WITH barred AS (
        UPDATE callforge.numbers m
        SET state = 3, station_id = p_station, token = nextval('callforge.claim_tokens'),
            claimed_at = now(), settled_at = now(), outcome = 12, talk_seconds = 0, keys = '',
            port = 0
        WHERE m.campaign_id = p_campaign AND m.list_row = v_next
        RETURNING m.list_row, m.number, m.token, m.interrupted)
      INSERT INTO callforge.calls (token, campaign_id, list_row, station_id, number, outcome,
                                   talk_seconds, keys, port, interrupted, attempt)
      SELECT token, p_campaign, list_row, p_station, number, 12, 0, '', 0, interrupted, 0
      FROM barred;
      o_barred := o_barred + 1;
      EXIT WHEN o_barred >= 100;
      CONTINUE;
    END IF;
    UPDATE callforge.numbers m
    SET state = 1, station_id = p_station, token = nextval('callforge.claim_tokens'),
        claimed_at = now()
    WHERE m.campaign_id = p_campaign AND m.list_row = v_next
    RETURNING m.list_row, m.number, m.token, m.interrupted
    INTO o_row, o_number, o_token, o_interrupted;
    EXIT;
  END LOOP;
  reserve := o_row IS NOT NULL AND (cap_day > 0 OR cap_hour > 0 OR gap > 0);
  IF reserve OR moved THEN
    UPDATE callforge.sims
    SET imei = p_imei, station_id = p_station, port = p_port,
        seen = CASE WHEN moved THEN now() ELSE seen END,
        pending = CASE WHEN reserve THEN pend + 1 ELSE pending END,
        pending_until = CASE WHEN reserve THEN now() + make_interval(secs => p_lease)
                             ELSE pending_until END,
        next_dial = CASE WHEN reserve AND gap > 0
                         THEN greatest(next_dial, now() + make_interval(secs => gap))
                         ELSE next_dial END
    WHERE imsi = p_imsi;
  END IF;
END
$$;
COMMENT ON FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer) IS 'A claim for a phone whose SIM is known: the SIM''s limits checked and a call reserved under a lock on its row; due numbers only, listed ones settled as do_not_call on the way.';
UPDATE callforge.schema_info SET version = 7 WHERE app = 'callforge-fleet';
)SQL";

// Version 8: a SIM's call is counted at its claim, in the one write of the SIM's row that the
// claim makes, where version 6 locked the row and reserved the call at the claim and counted it
// at the dial. The SIM's row is read without a lock and written only if no other transaction
// changed it since (its xmin): two stations holding the same SIM by mistake still cannot both
// pass a cap, the loser reads the row again and judges it anew. The number is then claimed by
// the plain claim's own statement (kClaim); when none is ready, or only listed ones were met,
// the count is put back as it was read; a dial refused after its claim (the number listed or
// reaped since) takes it back with sim_not_dialled. sim_dialled is dropped. sim_settled writes
// the SIM's row only for a call that changes it (answered, failed fast or short, or ending a
// run of such calls), with a plan made once per session: version 6's, whose judgement's CASEs
// were folded into a fresh plan at every call, cost more than its write. The functions run as
// the schema's owner, so the stations' roles need no rights on the SIM tables.
const std::string kUpgradeTo8 = R"SQL(
SET LOCAL lock_timeout = '10s';
DROP FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer);
DROP FUNCTION callforge.sim_dialled(text);
CREATE FUNCTION callforge.claim_for_sim(p_campaign bigint, p_station bigint, p_imsi text,
  p_imei text, p_port smallint, p_lease integer, OUT o_row integer, OUT o_number text,
  OUT o_token bigint, OUT o_interrupted boolean, OUT o_hold smallint, OUT o_wait bigint,
  OUT o_barred integer, OUT o_dials integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  s record;
  v_tz text;
  v_today date;
  v_calls integer; v_talk bigint; v_pend integer; v_hour timestamptz[];
  v_over integer;
  v_until timestamptz;
  v_moved boolean;
  v_listed boolean;
BEGIN
  o_hold := 0;
  o_barred := 0;
  LOOP
    -- The SIM's row with its limits (its own, else the fleet's) and its version.
    SELECT x.*, x.xmin AS version,
           coalesce(x.calls_per_day, g.calls_per_day) AS cap_day,
           coalesce(x.talk_minutes_per_day, g.talk_minutes_per_day) AS cap_minutes,
           coalesce(x.calls_per_hour, g.calls_per_hour) AS cap_hour,
           coalesce(x.min_gap_seconds, g.min_gap_seconds) AS gap_min,
           coalesce(x.random_gap_seconds, g.random_gap_seconds) AS gap_random,
           coalesce(g.time_zone, current_setting('TimeZone')) AS zone
    INTO s FROM callforge.sims x LEFT JOIN callforge.sim_settings g ON true WHERE x.imsi = p_imsi;
    IF NOT FOUND THEN
      INSERT INTO callforge.sims (imsi) VALUES (p_imsi) ON CONFLICT (imsi) DO NOTHING;
      CONTINUE;
    END IF;
    v_tz := s.zone;
    v_today := (now() AT TIME ZONE v_tz)::date;
    v_moved := (s.imei, s.station_id, s.port) IS DISTINCT FROM (p_imei, p_station, p_port);
    v_calls := CASE WHEN s.day = v_today THEN s.day_calls ELSE 0 END;
    v_talk := CASE WHEN s.day = v_today THEN s.day_talk_seconds ELSE 0 END;
    -- Reservations an older claim left still count until they lapse.
    v_pend := CASE WHEN s.pending_until > now() THEN s.pending ELSE 0 END;
    IF s.rest_until > now() THEN
      o_hold := 4; v_until := s.rest_until;
    ELSIF s.cap_minutes > 0 AND v_talk >= s.cap_minutes * 60::bigint THEN
      o_hold := 1; v_until := (v_today + 1)::timestamp AT TIME ZONE v_tz;
    ELSIF s.cap_day > 0 AND v_calls >= s.cap_day THEN
      o_hold := 1; v_until := (v_today + 1)::timestamp AT TIME ZONE v_tz;
    ELSIF s.cap_day > 0 AND v_calls + v_pend >= s.cap_day THEN
      o_hold := 1; v_until := s.pending_until;
    ELSE
      -- The hour's dials are sorted out only near the cap: the array may hold a few older
      -- ones (see the count below), so below the cap even counting them all is enough.
      IF s.cap_hour > 0 AND cardinality(s.hour_dials) + v_pend >= s.cap_hour THEN
        v_hour := ARRAY(SELECT d FROM unnest(s.hour_dials) d
                        WHERE d > now() - interval '1 hour' ORDER BY d);
        v_over := cardinality(v_hour) + v_pend - s.cap_hour;
        IF v_over >= 0 THEN
          -- Free when enough of the hour's dials have dropped out.
          o_hold := 2;
          v_until := CASE WHEN v_over < cardinality(v_hour)
                          THEN v_hour[v_over + 1] + interval '1 hour' ELSE s.pending_until END;
        END IF;
      END IF;
      IF o_hold = 0 AND s.next_dial > now() THEN
        o_hold := 3; v_until := s.next_dial;
      END IF;
    END IF;
    IF o_hold <> 0 THEN
      o_wait := greatest(1, ceil(extract(epoch FROM v_until - now()))::bigint);
      IF v_moved THEN
        UPDATE callforge.sims SET imei = p_imei, station_id = p_station, port = p_port,
          seen = now()
        WHERE imsi = p_imsi;
      END IF;
      RETURN;
    END IF;
    -- The call counted: in the day and the hour, the next gap drawn (the minimum and a random
    -- extra of up to random_gap_seconds, in whole seconds). The hour keeps only the last
    -- calls_per_hour dials (none while that cap is off); below the cap a dial is appended and
    -- those older than the hour are dropped only once the oldest is 70 minutes old, so a busy
    -- line sorts its hour once in ten minutes, not at every call.
    UPDATE callforge.sims x
    SET imei = p_imei, station_id = p_station, port = p_port,
        seen = CASE WHEN v_moved THEN now() ELSE x.seen END,
        day = v_today, day_calls = v_calls + 1, day_talk_seconds = v_talk,
        hour_dials = CASE
          WHEN s.cap_hour > 0 AND cardinality(x.hour_dials) < s.cap_hour
            AND coalesce(x.hour_dials[1] > now() - interval '70 minutes', true)
            THEN x.hour_dials || now()
          ELSE ARRAY(
            SELECT d FROM (
              SELECT d FROM unnest(x.hour_dials || now()) d WHERE d > now() - interval '1 hour'
              ORDER BY d DESC LIMIT greatest(s.cap_hour, 0)) l
            ORDER BY d) END,
        last_dial = now(),
        next_dial = CASE WHEN s.gap_min > 0 OR s.gap_random > 0
          THEN now() + make_interval(secs => s.gap_min + floor(random() * (s.gap_random + 1))) END,
        calls = x.calls + 1
    WHERE x.imsi = p_imsi AND x.xmin = s.version;
    EXIT WHEN FOUND;
  END LOOP;
  LOOP
    )SQL" + kClaim + R"SQL(
    INTO o_row, o_number, o_token, o_interrupted, v_listed, o_dials;
    EXIT WHEN o_row IS NULL OR NOT v_listed;
    o_barred := o_barred + 1;
    o_row := NULL;
    EXIT WHEN o_barred >= 100;
  END LOOP;
  IF o_row IS NULL THEN
    -- Nothing to dial: the count goes back as it was read.
    o_number := NULL; o_token := NULL; o_interrupted := NULL; o_dials := NULL;
    UPDATE callforge.sims
    SET day = s.day, day_calls = s.day_calls, day_talk_seconds = s.day_talk_seconds,
        hour_dials = s.hour_dials, last_dial = s.last_dial, next_dial = s.next_dial,
        calls = s.calls
    WHERE imsi = p_imsi;
  END IF;
END
$$;
CREATE OR REPLACE FUNCTION callforge.sim_settled(p_imsi text, p_outcome integer, p_talk integer,
  p_refused boolean, p_call_seconds integer, OUT o_locked boolean, OUT o_rest_seconds bigint,
  OUT o_strain integer, OUT o_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
SET plan_cache_mode = force_generic_plan AS $$
DECLARE
  v_answered boolean := p_outcome = 4;
  v_bad boolean;
  v_k integer; v_fast integer; v_short integer; v_rest integer;
  v_today date;
BEGIN
  o_locked := false;
  o_rest_seconds := 0;
  o_strain := 0;
  -- The limits the call is judged by are read first; the write then needs only the row's
  -- own counts, under its lock.
  SELECT coalesce(x.lock_after_calls, g.lock_after_calls),
         coalesce(x.fast_fail_seconds, g.fast_fail_seconds),
         coalesce(x.short_call_seconds, g.short_call_seconds), coalesce(x.rest_hours, g.rest_hours),
         (now() AT TIME ZONE coalesce(g.time_zone, current_setting('TimeZone')))::date
  INTO v_k, v_fast, v_short, v_rest, v_today
  FROM callforge.sims x, callforge.sim_settings g WHERE x.imsi = p_imsi;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  v_bad := v_k > 0 AND CASE WHEN v_answered THEN v_short > 0 AND p_talk < v_short
                            ELSE p_refused OR (v_fast > 0 AND p_call_seconds < v_fast) END;
  -- A bad call that leaves the strain at 0 is the one that locked.
  UPDATE callforge.sims x
  SET day_calls = CASE WHEN x.day = v_today THEN x.day_calls ELSE 0 END,
      day_talk_seconds = CASE WHEN x.day = v_today THEN x.day_talk_seconds ELSE 0 END
        + CASE WHEN v_answered THEN p_talk ELSE 0 END,
      day = v_today,
      answered = x.answered + v_answered::integer,
      talk_seconds = x.talk_seconds + CASE WHEN v_answered THEN p_talk ELSE 0 END,
      strain = CASE WHEN v_bad AND x.strain + 1 < v_k THEN x.strain + 1 ELSE 0 END,
      locks = x.locks + (v_bad AND x.strain + 1 >= v_k)::integer,
      locked_at = CASE WHEN v_bad AND x.strain + 1 >= v_k THEN now() ELSE x.locked_at END,
      rest_until = CASE WHEN NOT (v_bad AND x.strain + 1 >= v_k) THEN x.rest_until
                        WHEN v_rest > 0 THEN now() + make_interval(hours => v_rest) END
  WHERE x.imsi = p_imsi AND (v_answered OR v_bad OR x.strain > 0)
  RETURNING x.name, x.strain INTO o_name, o_strain;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  o_locked := v_bad AND o_strain = 0;
  IF o_locked THEN
    o_strain := v_k;
  END IF;
  o_rest_seconds := CASE WHEN o_locked AND v_rest > 0 THEN v_rest * 3600::bigint ELSE 0 END;
END
$$;
-- A dial refused after its claim (the number listed or reaped since): the count its claim made
-- is taken back (the day's and all-time calls, the hour's last dial); the gap drawn stays.
CREATE FUNCTION callforge.sim_not_dialled(p_imsi text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
  UPDATE callforge.sims
  SET day_calls = greatest(day_calls - 1, 0), calls = greatest(calls - 1, 0),
      hour_dials = hour_dials[1:cardinality(hour_dials) - 1]
  WHERE imsi = p_imsi
$$;
COMMENT ON COLUMN callforge.sims.day_calls IS 'Calls claimed that day: a claim counts its call, a refused dial takes it back (a claim given back undialled still counts).';
COMMENT ON COLUMN callforge.sims.last_dial IS 'Its last call''s claim.';
COMMENT ON COLUMN callforge.sims.next_dial IS 'Not claimed for again before this (the gap); NULL: any time.';
COMMENT ON COLUMN callforge.sims.pending IS 'Reservations of claims made before version 8 (counted against its caps until pending_until); no longer made.';
COMMENT ON COLUMN callforge.sims.pending_until IS 'When the pending claims stop counting.';
COMMENT ON COLUMN callforge.numbers.interrupted IS 'A call of it was cut off by its station falling silent or stopping mid-call (reaped or given back): it follows the campaign''s rule for cut calls.';
COMMENT ON FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer) IS 'A claim for a phone whose SIM is known: the SIM''s limits checked and its call counted in one write of its row; due numbers only, listed ones settled as do_not_call on the way.';
COMMENT ON FUNCTION callforge.sim_not_dialled(text) IS 'Takes back the count of a claim whose dial was refused.';
UPDATE callforge.schema_info SET version = 8 WHERE app = 'callforge-fleet';
)SQL";

// The constraints added NOT VALID and not validated yet, one statement each; none for a role
// that does not own their table. VALIDATE reads the table under a lock that claims and
// settles do not wait for.
constexpr char kValidatePending[] = R"SQL(
SELECT format('ALTER TABLE %s VALIDATE CONSTRAINT %I', c.conrelid::regclass, c.conname)
FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace
  JOIN pg_class k ON k.oid = c.conrelid
WHERE n.nspname = $1 AND NOT c.convalidated AND pg_has_role(k.relowner, 'USAGE')
ORDER BY c.conrelid, c.conname)SQL";

struct Statement {
  const char* Name;
  const char* Sql;
};

// The dial and the settle are written once and used by the statements with and without a SIM.
// The dial is also refused for a number listed since its claim (the claim settles it when it
// comes back): no dial begins after the list's commit.
const std::string kDialling = R"SQL(
UPDATE callforge.numbers
SET state = 2, dialled_at = now(), dials = dials + 1,
    day_dials = CASE WHEN dials_day = current_date THEN day_dials + 1 ELSE 1 END,
    dials_day = current_date
WHERE campaign_id = $1 AND list_row = $2 AND token = $3 AND state = 1
  AND NOT EXISTS (SELECT 1 FROM callforge.do_not_call d WHERE d.key = numbers.number_key))SQL";

// A dialled number reaped from its silent station keeps its token while nobody has claimed
// it again: the station's late result still lands, and the number is not dialled twice.
// The campaign's rules decide whether it is settled or goes back to ready, due after the
// rule's delay (and not before the next day once it had its day's attempts); attempts are
// its dials. The rule is the outcome's, or for a call its station cut ($9: its phone was lost
// during the call) the rule for cut calls whatever the outcome, as a station alone does; such
// a call is settled with the outcome the loss left it once the rule allows no more. A called
// party who pressed the opt-out key ($10) is listed by the same statement, and never retried.
// The call's row is marked interrupted when a lost station had cut a call of the number before
// this one (the number's own mark, which this statement leaves alone; not for a late result of
// a call reaped after its dial, the one cut). A second delivery of a token finds its row of
// calls. columns, values: more of the call's row; then the rest of the statement.
std::string Settle(const char* columns, const char* values, const char* rest) {
  return std::string(R"SQL(
WITH k AS (
  SELECT CASE WHEN $9::boolean THEN cut_attempts WHEN $5::smallint = 6 THEN no_answer_attempts
              WHEN $5::smallint = 5 THEN failed_attempts ELSE 0 END AS most,
         CASE WHEN $9::boolean THEN cut_delay WHEN $5::smallint = 6 THEN no_answer_delay
              WHEN $5::smallint = 5 THEN failed_delay ELSE 0 END AS delay,
         attempts_per_day AS per_day,
         coalesce((SELECT m.interrupted AND m.state = 2 FROM callforge.numbers m
                   WHERE m.campaign_id = $1 AND m.list_row = $3), false) AS cut_before
  FROM callforge.campaigns WHERE id = $1),
done AS (
  UPDATE callforge.numbers n
  SET state = CASE WHEN n.dials < k.most AND NOT $10::boolean THEN 0 ELSE 3 END,
      due_at = CASE WHEN n.dials < k.most AND NOT $10::boolean
               THEN greatest(now() + make_interval(mins => k.delay),
                             CASE WHEN k.per_day > 0 AND n.dials_day = current_date
                                   AND n.day_dials >= k.per_day
                             THEN date_trunc('day', now()) + interval '1 day' END)
               ELSE n.due_at END,
      token = CASE WHEN n.dials < k.most AND NOT $10::boolean THEN NULL ELSE n.token END,
      station_id = CASE WHEN n.dials < k.most AND NOT $10::boolean THEN NULL ELSE $2::bigint END,
      outcome = $5, talk_seconds = $6, keys = $7, port = $8,
      settled_at = now()
  FROM k
  WHERE n.campaign_id = $1 AND n.list_row = $3 AND n.token = $4 AND n.state IN (0, 2)
  RETURNING n.number, n.number_key, n.state, n.dials),
logged AS (
  INSERT INTO callforge.calls (token, campaign_id, list_row, station_id, number, outcome,
                               talk_seconds, keys, port, interrupted, attempt, final)SQL") +
         columns + R"SQL()
  SELECT $4, $1, $3, $2, number, $5, $6, $7, $8, (SELECT cut_before FROM k), dials,
         state = 3)SQL" +
         values +
         R"SQL( FROM done
  ON CONFLICT (token) DO NOTHING
  RETURNING 1),
opted AS (
  INSERT INTO callforge.do_not_call (key, number, source)
  SELECT coalesce(number_key, number), number, '呼叫 ' || $4 FROM done WHERE $10::boolean
  ON CONFLICT (key) DO NOTHING))SQL" +
         rest;
}

const std::string kSettle = Settle("", "", R"SQL(
SELECT (SELECT count(*) FROM done),
       EXISTS (SELECT 1 FROM callforge.calls WHERE token = $4))SQL");
// With the SIM and the phone ($11, $12) in the call's row, and the call judged on its SIM ($13
// the dial was refused, $14 seconds from the dial to the end) once it is logged.
const std::string kSettleSim = Settle(", imsi, imei", ", nullif($11, ''), nullif($12, '')", R"SQL(,
sim AS MATERIALIZED (
  SELECT r.* FROM logged, callforge.sim_settled($11, $5::integer, $6::integer, $13, $14) r
  WHERE $11 <> '')
SELECT (SELECT count(*) FROM done),
       EXISTS (SELECT 1 FROM callforge.calls WHERE token = $4),
       coalesce((SELECT o_locked FROM sim), false), coalesce((SELECT o_rest_seconds FROM sim), 0),
       coalesce((SELECT o_name FROM sim), ''), coalesce((SELECT o_strain FROM sim), 0))SQL");

// A dialled number whose call a lost station cut is an attempt under the campaign's rule for cut
// calls (cut_attempts above 1): with attempts left it goes back to ready, due cut_delay minutes
// from now (and not before the next day once it had its day's attempts); with them used up
// (dials, the first included) it is settled as failed, all that is known of a call lost after
// its dial, with a final row of calls of its own under its token (counted for the station that
// held it, interrupted). Without the rule it is ready again at once. cut: the rows of
// callforge.numbers n being cut; k: the campaign's rule. Used as SET items and CASE tests.
#define CF_CUT_LEFT "(k.cut_attempts > 1 AND n.dials < k.cut_attempts)"
#define CF_CUT_DONE "(k.cut_attempts > 1 AND n.dials >= k.cut_attempts)"
#define CF_CUT_RULE \
  "SELECT cut_delay, cut_attempts, attempts_per_day FROM callforge.campaigns WHERE id = $1"
#define CF_CUT_SET(cut)                                                       \
  "state = CASE WHEN " cut " AND " CF_CUT_DONE                                \
  " THEN 3 ELSE 0 END, "                                                      \
  "due_at = CASE WHEN " cut " AND " CF_CUT_LEFT                               \
  " THEN greatest(now() + make_interval(mins => k.cut_delay), CASE WHEN "     \
  "k.attempts_per_day > 0 AND n.dials_day = current_date AND n.day_dials >= " \
  "k.attempts_per_day THEN date_trunc('day', now()) + interval '1 day' END) " \
  "ELSE n.due_at END, "                                                       \
  "outcome = CASE WHEN " cut " AND " CF_CUT_DONE                              \
  " THEN 5 ELSE n.outcome END, "                                              \
  "talk_seconds = CASE WHEN " cut " AND " CF_CUT_DONE                         \
  " THEN 0 ELSE n.talk_seconds END, "                                         \
  "keys = CASE WHEN " cut " AND " CF_CUT_DONE                                 \
  " THEN '' ELSE n.keys END, "                                                \
  "port = CASE WHEN " cut " AND " CF_CUT_DONE                                 \
  " THEN 0 ELSE n.port END, "                                                 \
  "settled_at = CASE WHEN " cut " AND " CF_CUT_DONE " THEN now() ELSE n.settled_at END, "
// The final rows of calls for the numbers cut with their attempts used up (RETURNING of the
// update named cut: list_row, number, token, station, dials, state, interrupted).
#define CF_CUT_LOGGED                                                                     \
  "logged AS (INSERT INTO callforge.calls (token, campaign_id, list_row, station_id, "    \
  "number, outcome, talk_seconds, keys, port, interrupted, attempt, final) "              \
  "SELECT token, $1, list_row, station, number, 5, 0, '', 0, true, dials, true FROM cut " \
  "WHERE state = 3 ON CONFLICT (token) DO NOTHING)"

// Every station reaps after every heartbeat, so the reap must cost what the silent stations
// hold, not what the campaign holds: the first test on the station alone (silent for the claim
// lease at least, which both lapses imply) lets the plan start from the few silent stations
// instead of visiting every open claim; the campaign's rule is one row by its key. The dial
// lease is summed in bigint: a limit near 2^31 seconds must not make every reap of the campaign
// fail. A reaped dialled number keeps its token while nobody claims it again (see Settle). The
// count of numbers reaped back.
const std::string kReap = R"SQL(
WITH s AS MATERIALIZED (
  SELECT id, heartbeat, max_talking FROM callforge.stations
  WHERE campaign_id = $1 AND heartbeat < now() - make_interval(secs => $2)),
k AS MATERIALIZED ()SQL" CF_CUT_RULE R"SQL(),
cut AS (
  UPDATE callforge.numbers n
  SET )SQL" CF_CUT_SET("n.state = 2") R"SQL(
      station_id = CASE WHEN n.state = 2 AND )SQL" CF_CUT_DONE R"SQL( THEN n.station_id END,
      token = CASE WHEN n.state = 2 THEN n.token END,
      interrupted = n.interrupted OR n.state = 2
  FROM s, k
  WHERE n.campaign_id = $1 AND n.state IN (1, 2) AND n.station_id = s.id
    AND ((n.state = 1 AND s.heartbeat < now() - make_interval(secs => $2))
      OR (n.state = 2
          AND s.heartbeat < now() - make_interval(secs => s.max_talking::bigint + $3::bigint)))
  RETURNING n.list_row, n.number, n.token, s.id AS station, n.dials, n.state, n.interrupted),
)SQL" CF_CUT_LOGGED R"SQL(
SELECT count(*) FROM cut)SQL";

// The station gives a number back: claimed and never dialled, or ($4) dialled and its call cut.
const std::string kGiveBack = R"SQL(
WITH k AS MATERIALIZED ()SQL" CF_CUT_RULE R"SQL(),
cut AS (
  UPDATE callforge.numbers n
  SET )SQL" CF_CUT_SET("$4::boolean") R"SQL(
      station_id = CASE WHEN $4::boolean AND )SQL" CF_CUT_DONE R"SQL( THEN n.station_id END,
      token = CASE WHEN $4::boolean AND )SQL" CF_CUT_DONE R"SQL( THEN n.token END,
      interrupted = n.interrupted OR $4::boolean
  FROM k
  WHERE n.campaign_id = $1 AND n.list_row = $2 AND n.token = $3 AND n.state IN (1, 2)
  RETURNING n.list_row, n.number, n.token, n.station_id AS station, n.dials, n.state,
            n.interrupted),
)SQL" CF_CUT_LOGGED R"SQL(
SELECT count(*) FROM cut)SQL";
#undef CF_CUT_LEFT
#undef CF_CUT_DONE
#undef CF_CUT_RULE
#undef CF_CUT_SET
#undef CF_CUT_LOGGED

const Statement kStatements[] = {
    // The claim: see kClaim.
    {"claim", kClaim.c_str()},
    {"dialling", kDialling.c_str()},
    // A number given back interrupted ($4: its call was cut) follows the rule for cut calls.
    {"give_back", kGiveBack.c_str()},
    {"settle", kSettle.c_str()},
    // The stations' running totals say first whether the settled numbers can have reached the
    // campaign's size; only then is the table asked whether any number is still open, a walk
    // that would otherwise step over every settled row after each call. The station that
    // finished the campaign owes the notice until it records it sent: a repeated check (its
    // first reply lost) still says so, to that station only.
    {"finish", R"SQL(
WITH f AS (
  UPDATE callforge.campaigns c SET finished = now(), notice_station = $2
  WHERE c.id = $1 AND c.finished IS NULL
    AND CASE WHEN (SELECT coalesce(sum(s.calls), 0) FROM callforge.stations s
                   WHERE s.campaign_id = $1) >= c.numbers
        THEN NOT EXISTS (SELECT 1 FROM callforge.numbers WHERE campaign_id = $1 AND state <> 3)
        ELSE false END
  RETURNING id)
SELECT EXISTS (SELECT 1 FROM f)
    OR EXISTS (SELECT 1 FROM callforge.campaigns WHERE id = $1 AND finished IS NOT NULL
               AND notice_station = $2 AND notice_sent IS NULL))SQL"},
    {"notice_sent", R"SQL(
UPDATE callforge.campaigns SET notice_sent = now()
WHERE id = $1 AND notice_station = $2 AND finished IS NOT NULL AND notice_sent IS NULL)SQL"},
    // dialLimit ($4, 0: unchanged) is kept in max_talking: the longest a call of the station
    // may last from its dial command by its settings now (MaxPdd + MaxAlert + MaxTalking).
    {"heartbeat", R"SQL(
UPDATE callforge.stations s
SET heartbeat = now(), phones = $2,
    left_at = CASE WHEN $3::boolean THEN NULL ELSE coalesce(s.left_at, now()) END,
    max_talking = CASE WHEN $4::bigint > 0 THEN least($4::bigint, 2147483647)::integer
                       ELSE s.max_talking END
FROM callforge.campaigns c WHERE s.id = $1 AND c.id = s.campaign_id
RETURNING c.finished IS NOT NULL,
          (SELECT coalesce(sum(calls), 0) FROM callforge.stations WHERE campaign_id = c.id))SQL"},
    // The reap: see kReap.
    {"reap", kReap.c_str()},
    {"leave", R"SQL(
WITH gone AS (UPDATE callforge.stations SET left_at = now() WHERE id = $1)
UPDATE callforge.numbers SET state = 0, station_id = NULL, token = NULL
WHERE campaign_id = $2 AND station_id = $1 AND state = 1)SQL"},
    // The claim, dial and settle of a phone whose SIM is known (see version 6).
    {"claim_sim", R"SQL(
SELECT o_row, o_number, o_token, o_interrupted, o_hold, o_wait, o_barred, o_dials
FROM callforge.claim_for_sim($1, $2, $3, $4, $5::smallint, $6))SQL"},
    {"sim_not_dialled", "SELECT callforge.sim_not_dialled($1)"},
    {"settle_sim", kSettleSim.c_str()},
    {"reconcile", R"SQL(
UPDATE callforge.numbers SET state = 0, station_id = NULL, token = NULL
WHERE campaign_id = $1 AND station_id = $2 AND state IN (1, 2)
  AND NOT (token = ANY ($3::bigint[])))SQL"},
};

PgResult RecordProgram(PGconn* c) {
  return Exec(c, "UPDATE callforge.schema_info SET program = $1 WHERE app = $2",
              {CALLFORGE_VERSION, "callforge-fleet"});
}

bool IsAuthFailure(PGconn* conn, const std::string& message) {
  return PQconnectionNeedsPassword(conn) ||
         message.find("password authentication failed") != std::string::npos ||
         message.find("no password supplied") != std::string::npos ||
         message.find("authentication failed") != std::string::npos;
}

// An identifier as SQL would need it, for a message that tells an administrator what to run.
std::string QuoteIdent(PGconn* conn, const char* name) {
  char* q = PQescapeIdentifier(conn, name, std::strlen(name));
  if (!q) return name;
  std::string s(q);
  PQfreemem(q);
  return s;
}

}  // namespace

namespace {

// A host list or port list as libpq reads a well-formed one: host names, addresses, socket
// folders, separated by commas. A URI whose password holds an unescaped '@' or '/' leaves a
// piece of the password in the host or the port, which must then never be shown.
bool CleanHostOrPort(const char* key, const char* value) {
  const bool port = std::strcmp(key, "port") == 0;
  std::string_view v(value);
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view part = v.substr(start, end - start);
    if (!port && !part.empty() && part[0] == '/') {
      if (part.find('@') != std::string_view::npos) return false;  // a socket folder
    } else {
      for (size_t i = 0; i < part.size(); ++i) {
        const char ch = part[i];
        const bool ok = port ? (ch >= '0' && ch <= '9')
                             : (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' ||
                                ch == '-' || ch == '_' || ch == ':' || ch == '%' || ch == '[' ||
                                ch == ']' || (ch == '@' && i == 0));
        if (!ok) return false;
      }
    }
    start = end + 1;
  }
  return true;
}

bool IsHostOrPort(const char* key) {
  return std::strcmp(key, "host") == 0 || std::strcmp(key, "hostaddr") == 0 ||
         std::strcmp(key, "port") == 0;
}

// Every host and port libpq read from the string is clean.
bool HostsAndPortsClean(const PQconninfoOption* options) {
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (IsHostOrPort(o->keyword) && o->val && *o->val && !CleanHostOrPort(o->keyword, o->val))
      return false;
  return true;
}

}  // namespace

std::string ServerVersionProblem(int serverVersionNum) {
  if (serverVersionNum >= kMinServerVersion) return {};
  // From 10 on the number is major * 10000 + minor; before, major * 10000 + minor * 100 + patch.
  const int major = serverVersionNum / 10000;
  const std::string found =
      serverVersionNum <= 0 ? std::string("(版本未知)")
      : major >= 10         ? std::to_string(major) + "." + std::to_string(serverVersionNum % 10000)
                    : std::to_string(major) + "." + std::to_string(serverVersionNum / 100 % 100);
  return "车队数据库服务器是 PostgreSQL " + found + ", 本程序需要 PostgreSQL " +
         std::to_string(kMinServerVersion / 10000) + " 或更新的版本。";
}

bool ConninfoHasPassword(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (error) PQfreemem(error);
  if (!options) return false;
  bool has = false;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has = true;
  PQconninfoFree(options);
  return has;
}

void HideConninfoArgument(char* argument) {
  const size_t size = std::strlen(argument);
  const std::string shown = DescribeConninfo(argument);
  std::memset(argument, 0, size);
  if (shown.size() <= size) std::memcpy(argument, shown.data(), shown.size());
}

std::string DescribeConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (error) PQfreemem(error);
  if (!options) return {};
  // A host or port libpq did not read cleanly: the rest of the string is no safer to show.
  if (!HostsAndPortsClean(options)) {
    PQconninfoFree(options);
    return {};
  }
  std::string out;
  for (const char* key : {"host", "port", "dbname", "user"}) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::strcmp(o->keyword, key) != 0 || !o->val || !*o->val) continue;
      if (!out.empty()) out += ' ';
      out += key;
      out += '=';
      out += o->val;
    }
  }
  PQconninfoFree(options);
  return out;
}

bool FleetStore::Connected() const {
  return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

std::string FleetStore::Describe() const {
  if (!conn_) return DescribeConninfo(conninfo_);
  PGconn* c = conn_.get();
  std::string host = PQhost(c) ? PQhost(c) : "";
  return "host=" + host + " port=" + (PQport(c) ? PQport(c) : "") +
         " dbname=" + (PQdb(c) ? PQdb(c) : "") + " user=" + (PQuser(c) ? PQuser(c) : "");
}

bool FleetStore::Open(const std::string& conninfo) {
  conninfo_ = conninfo;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  // libpq's parse message may quote a piece of the string, which can be a password: not shown.
  if (error) PQfreemem(error);
  if (!options) {
    message_ = "车队连接串无法解析, 请检查 --fleet 或 CALLFORGE_FLEET 的写法。";
    return false;
  }
  const bool clean = HostsAndPortsClean(options);
  PQconninfoFree(options);
  if (!clean) {
    // libpq's own message would name that host, and so a piece of the password.
    message_ =
        "车队连接串中的主机或端口无法识别, 请检查 --fleet 或 CALLFORGE_FLEET 的写法 "
        "(URI 中用户名和密码里的 @ : / 须写成 %40 %3A %2F)。";
    return false;
  }
  return Connect();
}

bool FleetStore::OpenToRead(const std::string& conninfo) {
  readOnly_ = true;
  return Open(conninfo);
}

bool FleetStore::Reopen() {
  conn_.reset();
  return Connect();
}

bool FleetStore::Connect() {
  // The string is expanded in place of dbname; what it sets wins over these defaults. The
  // keepalives find a connection whose peer is gone while nothing is sent (a half-open TCP
  // connection, a firewall that dropped the flow); tcp_user_timeout one whose sent data is
  // never acknowledged. Both apply to TCP only.
  std::vector<std::pair<const char*, const char*>> defaults;
  if (!std::getenv("PGCONNECT_TIMEOUT")) defaults.emplace_back("connect_timeout", "10");
  defaults.emplace_back("fallback_application_name", "callforge");
  defaults.emplace_back("keepalives", "1");
  defaults.emplace_back("keepalives_idle", kKeepalivesIdle);
  defaults.emplace_back("keepalives_interval", kKeepalivesInterval);
  defaults.emplace_back("keepalives_count", kKeepalivesCount);
  defaults.emplace_back("tcp_user_timeout", kTcpUserTimeoutMs);
  conn_ = fleet::Connect(defaults, conninfo_, std::chrono::seconds(10));
  const std::string where = DescribeConninfo(conninfo_);
  const std::string at = where.empty() ? "" : " (" + where + ")";
  if (!conn_) {
    message_ = RoundTripExpired() ? "无法连接车队数据库" + at + ": 服务器在限定时间内没有应答。"
                                  : "无法连接车队数据库: 内存不足。";
    return false;
  }
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    const std::string why = FirstLine(PQerrorMessage(conn_.get()));
    if (IsAuthFailure(conn_.get(), why))
      message_ = "车队数据库拒绝登录" + at + ": 密码或认证方式不对 (" + why + ")。";
    else
      message_ = "无法连接车队数据库" + at + ": " + why;
    conn_.reset();
    return false;
  }
  if (std::string why = ServerVersionProblem(PQserverVersion(conn_.get())); !why.empty()) {
    message_ = std::move(why);
    conn_.reset();
    return false;
  }
  // Quiet the server's notices (CREATE ... IF NOT EXISTS and the like): nothing to show.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
  if (!CheckSchema() || (!readOnly_ && !Prepare())) {
    conn_.reset();
    return false;
  }
  message_.clear();
  return true;
}

bool FleetStore::CheckSchema() {
  PGconn* c = conn_.get();
  PgResult r = Exec(c,
                    "SELECT has_schema_privilege(n.oid, 'USAGE') "
                    "FROM pg_namespace n WHERE n.nspname = $1",
                    {kFleetSchema});
  if (!Ok(r.get())) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  const std::string user = QuoteIdent(c, PQuser(c) ? PQuser(c) : "");
  noSchema_ = false;
  if (PQntuples(r.get()) == 0) {
    if (!readOnly_) return CreateSchema();
    noSchema_ = true;
    message_ = "车队数据库中还没有任务。";
    return false;
  }
  if (!Bool(r.get(), 0, 0)) {
    message_ =
        "用户 " + user +
        " 无权使用车队数据库的 callforge 架构, 请管理员执行: GRANT USAGE ON SCHEMA callforge TO " +
        user + "; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA callforge TO " + user +
        "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + user + ";";
    return false;
  }
  constexpr char kForeign[] =
      "车队数据库中已有名为 callforge 的架构, 但它不是本程序的, 本程序不会写入。";
  r = Exec(c, "SELECT to_regclass($1) IS NOT NULL", {"callforge.schema_info"});
  if (!Ok(r.get()) || !Bool(r.get(), 0, 0)) {
    message_ = kForeign;
    return false;
  }
  // The program version that made the schema, where it says (a column from version 3 on).
  r = Exec(c,
           "SELECT version, to_jsonb(s) ->> 'program' FROM callforge.schema_info s "
           "WHERE app = $1",
           {"callforge-fleet"});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) {
    // A table of that name that is not ours, or one we may not read.
    message_ = fleet::SqlState(r.get()) == "42501"
                   ? "用户 " + user +
                         " 无权读取 callforge 架构, 请管理员执行: GRANT SELECT, INSERT, UPDATE ON "
                         "ALL TABLES IN SCHEMA callforge TO " +
                         user + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + user +
                         ";"
                   : std::string(kForeign);
    return false;
  }
  const long long version = Int(r.get(), 0, 0);
  schemaVersion_ = readOnly_ ? version : kFleetSchemaVersion;
  if (version > kFleetSchemaVersion) {
    // The program that made it says; a record of this very version is not that program's.
    std::string program = Text(r.get(), 0, 1);
    if (program == CALLFORGE_VERSION) program.clear();
    message_ = "车队数据库的 callforge 架构版本为 " + std::to_string(version) + ", 比本程序 (" +
               CALLFORGE_VERSION + ") 支持的 " + std::to_string(kFleetSchemaVersion) +
               " 新, 请把本程序升级到 " +
               (program.empty() ? std::string("更新的版本") : program + " 或更新的版本") + "。";
    return false;
  }
  if (version < 1) {
    message_ = kForeign;
    return false;
  }
  // The reads of the status need the tallies of version 2 and nothing later.
  if (version < 2 && readOnly_) {
    message_ = "车队数据库的 callforge 架构是旧的版本 " + std::to_string(version) +
               ", 只读时无法显示; 本程序的工作站加入一次车队就会把它升级到版本 " +
               std::to_string(kFleetSchemaVersion) + "。";
    return false;
  }
  if (readOnly_) return true;
  if (version < kFleetSchemaVersion && !UpgradeSchema(user, version)) return false;
  if (!ValidatePending()) return false;
  r = Exec(c,
           "SELECT has_table_privilege('callforge.numbers', 'SELECT, INSERT, UPDATE') AND "
           "has_table_privilege('callforge.calls', 'SELECT, INSERT') AND "
           "has_table_privilege('callforge.tallies', 'SELECT') AND "
           "has_table_privilege('callforge.stations', 'SELECT, INSERT, UPDATE') AND "
           "has_table_privilege('callforge.campaigns', 'SELECT, INSERT, UPDATE') AND "
           "has_table_privilege('callforge.do_not_call', 'SELECT, INSERT') AND "
           "has_sequence_privilege('callforge.claim_tokens', 'USAGE')");
  if (!Ok(r.get()) || !Bool(r.get(), 0, 0)) {
    message_ = "用户 " + user +
               " 无权写入车队数据库的 callforge 架构, 请管理员执行: GRANT SELECT, INSERT, UPDATE "
               "ON ALL TABLES IN SCHEMA callforge TO " +
               user + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + user + ";";
    return false;
  }
  return true;
}

bool FleetStore::CreateSchema() {
  PGconn* c = conn_.get();
  const std::string user = QuoteIdent(c, PQuser(c) ? PQuser(c) : "");
  PgResult r = Exec(c, "SELECT has_database_privilege(current_database(), 'CREATE')");
  if (!Ok(r.get())) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  if (!Bool(r.get(), 0, 0)) {
    const std::string db = QuoteIdent(c, PQdb(c) ? PQdb(c) : "");
    message_ = "车队数据库中还没有 callforge 架构, 用户 " + user +
               " 无权创建, 请管理员执行: GRANT CREATE ON DATABASE " + db + " TO " + user +
               "; 或由有权的用户先加入一次车队。";
    return false;
  }
  // Two stations starting together: the lock lets one create, the other then finds it made.
  LongRoundTrips longer(kLongDeadline);
  r = ExecSimple(c, "BEGIN");
  r = Exec(c, "SELECT pg_advisory_xact_lock(hashtext($1))", {"callforge-fleet-schema"});
  PgResult exists = Exec(c, "SELECT 1 FROM pg_namespace WHERE nspname = $1", {kFleetSchema});
  if (Ok(exists.get()) && PQntuples(exists.get()) == 0) {
    r = ExecSimple(c, kCreateSchema);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeSchema);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo3);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo4);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo5);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo6);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo7);
    if (Ok(r.get())) r = ExecSimple(c, kUpgradeTo8.c_str());
    if (Ok(r.get())) r = RecordProgram(c);
  }
  if (!Ok(r.get()) || !Ok(exists.get())) {
    message_ = "无法在车队数据库中创建 callforge 架构: " + FirstLine(PQerrorMessage(c));
    ExecSimple(c, "ROLLBACK");
    return false;
  }
  r = ExecSimple(c, "COMMIT");
  if (!Ok(r.get())) {
    message_ = "无法在车队数据库中创建 callforge 架构: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  return CheckSchema();
}

// Brings a version-1 schema to the current version, where this role owns the schema and its
// tables (the upgrade alters them); else one sentence naming who may. Two stations upgrading
// at once: the lock lets one do it, the other then finds it done.
bool FleetStore::UpgradeSchema(const std::string& user, long long version) {
  PGconn* c = conn_.get();
  PgResult r = Exec(c,
                    "SELECT pg_has_role(n.oid_owner, 'USAGE') AND NOT EXISTS ("
                    "  SELECT 1 FROM pg_class k WHERE k.relnamespace = n.oid AND k.relkind = 'r'"
                    "  AND NOT pg_has_role(k.relowner, 'USAGE')), "
                    "pg_get_userbyid(n.oid_owner) "
                    "FROM (SELECT oid, nspowner AS oid_owner FROM pg_namespace "
                    "      WHERE nspname = $1) n",
                    {kFleetSchema});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  if (!Bool(r.get(), 0, 0)) {
    const std::string owner = Text(r.get(), 0, 1);
    message_ = "车队数据库的 callforge 架构是旧的版本 " + std::to_string(version) +
               ", 本程序需要版本 " + std::to_string(kFleetSchemaVersion) + ", 用户 " + user +
               " 不是它的所有者, 无权升级; 请由所有者 " + QuoteIdent(c, owner.c_str()) +
               " 用本程序加入一次车队, 升级会自动完成。";
    return false;
  }
  auto fail = [&] {
    message_ = "无法升级车队数据库的 callforge 架构: " + FirstLine(PQerrorMessage(c));
    ExecSimple(c, "ROLLBACK");
    return false;
  };
  LongRoundTrips longer(kLongDeadline);
  for (const char* index : kUpgradeIndexes) {
    r = ExecSimple(c, index);
    if (!Ok(r.get())) {
      message_ = "无法升级车队数据库的 callforge 架构: " + FirstLine(PQerrorMessage(c));
      return false;
    }
  }
  r = ExecSimple(c, "BEGIN");
  if (!Ok(r.get())) return fail();
  r = Exec(c, "SELECT pg_advisory_xact_lock(hashtext($1))", {"callforge-fleet-schema"});
  if (!Ok(r.get())) return fail();
  r = Exec(c, "SELECT version FROM callforge.schema_info WHERE app = $1 FOR UPDATE",
           {"callforge-fleet"});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) return fail();
  const long long from = Int(r.get(), 0, 0);
  if (from < 2) {
    r = ExecSimple(c, kUpgradeSchema);
    if (!Ok(r.get())) return fail();
  }
  if (from < 3) {
    r = ExecSimple(c, kUpgradeTo3);
    if (!Ok(r.get())) return fail();
  }
  if (from < 4) {
    r = ExecSimple(c, kUpgradeTo4);
    if (!Ok(r.get())) return fail();
  }
  if (from < 5) {
    r = ExecSimple(c, kUpgradeTo5);
    if (!Ok(r.get())) return fail();
  }
  if (from < 6) {
    r = ExecSimple(c, kUpgradeTo6);
    if (!Ok(r.get())) return fail();
  }
  if (from < 7) {
    r = ExecSimple(c, kUpgradeTo7);
    if (!Ok(r.get())) return fail();
  }
  if (from < 8) {
    r = ExecSimple(c, kUpgradeTo8.c_str());
    if (!Ok(r.get())) return fail();
  }
  if (from < kFleetSchemaVersion) {
    r = RecordProgram(c);
    if (!Ok(r.get())) return fail();
  }
  r = ExecSimple(c, "COMMIT");
  if (!Ok(r.get())) {
    message_ = "无法升级车队数据库的 callforge 架构: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  return true;
}

// Each constraint an upgrade added NOT VALID is checked against the rows from before it, once,
// by the first join of the role that owns its table, outside any transaction of ours.
bool FleetStore::ValidatePending() {
  PGconn* c = conn_.get();
  PgResult r = Exec(c, kValidatePending, {kFleetSchema});
  if (!Ok(r.get())) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    return false;
  }
  // Each one tried, so a row that breaks one leaves only that one to check again.
  LongRoundTrips longer(kLongDeadline);
  std::string broken;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    PgResult v = ExecSimple(c, PQgetvalue(r.get(), i, 0));
    if (!Ok(v.get()) && broken.empty())
      broken = "车队数据库 callforge 架构中已有的行不符合约束, 请管理员检查 (" +
               std::string(PQgetvalue(r.get(), i, 0)) + "): " + FirstLine(PQerrorMessage(c));
  }
  if (broken.empty()) return true;
  message_ = std::move(broken);
  return false;
}

bool FleetStore::Prepare() {
  for (const Statement& s : kStatements) {
    PgResult r = fleet::Prepare(conn_.get(), s.Name, s.Sql);
    if (!Ok(r.get())) {
      message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(conn_.get()));
      return false;
    }
  }
  return true;
}

StepOutcome FleetStore::Fail(const PGresult* r) {
  sqlState_ = r ? fleet::SqlState(r) : std::string();
  if (!r && RoundTripExpired())
    message_ = "车队数据库在 " + std::to_string(RoundTripDeadline().count() / 1000) +
               " 秒内没有应答, 连接已断开。";
  else
    message_ =
        "车队数据库出错: " + FirstLine(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_.get()));
  return StepOutcome::Failed;
}

std::optional<int64_t> FleetStore::MakeCampaign(const std::string& listName,
                                                const std::string& contentHash,
                                                const std::vector<std::string>& numbers,
                                                bool* created, bool fresh) {
  if (created) *created = false;
  if (!conn_) return std::nullopt;
  PGconn* c = conn_.get();
  LongRoundTrips longer(kLongDeadline);
  const size_t count = numbers.size() < kMaxCampaignNumbers ? numbers.size() : kMaxCampaignNumbers;
  PgResult r = ExecSimple(c, "BEGIN");
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  auto rollback = [&] {
    Fail(r.get());
    ExecSimple(c, "ROLLBACK");
    return std::nullopt;
  };
  // A second station loading the same list waits here until the first commits, then joins
  // the campaign it made.
  r = Exec(c, "SELECT pg_advisory_xact_lock(hashtext($1))", {"callforge-list:" + contentHash});
  if (!Ok(r.get())) return rollback();
  if (!fresh) {
    r = Exec(c,
             "SELECT id FROM callforge.campaigns WHERE content_hash = $1 AND archived IS NULL "
             "ORDER BY id DESC LIMIT 1",
             {contentHash});
    if (!Ok(r.get())) return rollback();
    if (PQntuples(r.get()) == 1) {
      const long long id = Int(r.get(), 0, 0);
      ExecSimple(c, "ROLLBACK");
      return id;
    }
  }
  const records::RetryRules& retry = rules_.Retry;
  r = Exec(
      c,
      "INSERT INTO callforge.campaigns (content_hash, list_name, numbers, country_code, "
      "no_answer_delay, no_answer_attempts, failed_delay, failed_attempts, cut_delay, "
      "cut_attempts, attempts_per_day) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
      {contentHash, listName, static_cast<unsigned long>(count), rules_.CountryCode,
       retry.NoAnswer.DelayMinutes, retry.NoAnswer.Attempts, retry.Failed.DelayMinutes,
       retry.Failed.Attempts, retry.Cut.DelayMinutes, retry.Cut.Attempts, retry.AttemptsPerDay});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) return rollback();
  const long long id = Int(r.get(), 0, 0);
  r = ExecSimple(c,
                 "COPY callforge.numbers (campaign_id, list_row, number, number_key) FROM STDIN");
  if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
    Fail(r.get());
    ExecSimple(c, "ROLLBACK");
    return std::nullopt;
  }
  // Sent without blocking, each piece under the deadline (a link that stops taking data must
  // not hold the worker).
  PQsetnonblocking(c, 1);
  // COPY's text format: the numbers are digits and a leading '+' by the import rules; any
  // other byte is escaped all the same, so no row can break the stream.
  std::string buffer;
  buffer.reserve(1 << 16);
  const std::string prefix = std::to_string(id) + '\t';
  bool ok = true;
  auto field = [&buffer](std::string_view text) {
    for (char ch : text) {
      if (ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r') {
        buffer += '\\';
        buffer += ch == '\t' ? 't' : ch == '\n' ? 'n' : ch == '\r' ? 'r' : '\\';
      } else {
        buffer += ch;
      }
    }
  };
  for (size_t i = 0; i < count && ok; ++i) {
    buffer += prefix;
    buffer += std::to_string(i);
    buffer += '\t';
    field(numbers[i]);
    buffer += '\t';
    // The key the do-not-call check looks up; a number without digits has none.
    const std::string key = NumberKey(numbers[i], rules_.CountryCode);
    if (key.empty())
      buffer += "\\N";
    else
      field(key);
    buffer += '\n';
    if (buffer.size() > 60000 || i + 1 == count) {
      ok = PQputCopyData(c, buffer.data(), static_cast<int>(buffer.size())) == 1 && Flush(c);
      buffer.clear();
    }
  }
  ok = PQputCopyEnd(c, ok ? nullptr : "aborted") == 1 && Flush(c) && ok;
  PQsetnonblocking(c, 0);
  r = ok ? NextResult(c) : nullptr;
  ok = ok && Ok(r.get());
  while (!RoundTripExpired() && NextResult(c)) {
  }
  if (!ok) {
    Fail(r.get());
    ExecSimple(c, "ROLLBACK");
    return std::nullopt;
  }
  r = ExecSimple(c, "COMMIT");
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  // Fresh statistics, so the claim plans on the partial index from the first call.
  ExecSimple(c, "ANALYZE callforge.numbers");
  if (created) *created = true;
  return id;
}

namespace {

// A campaign's columns as CampaignInfo holds them, from table c; TakeCampaign reads them.
#define CAMPAIGN_COLUMNS                                                   \
  "c.id, c.list_name, c.content_hash, c.numbers, c.finished IS NOT NULL, " \
  "to_char(c.created, 'YYYY-MM-DD HH24:MI'), "                             \
  "coalesce(to_char(c.finished, 'YYYY-MM-DD HH24:MI'), ''), "              \
  "to_jsonb(c) ->> 'archived' IS NOT NULL"

CampaignInfo TakeCampaign(const PGresult* r, int row, int first = 0) {
  CampaignInfo c;
  c.Id = Int(r, row, first);
  c.ListName = Text(r, row, first + 1);
  c.ContentHash = Text(r, row, first + 2);
  c.Numbers = static_cast<uint32_t>(Int(r, row, first + 3));
  c.Finished = Bool(r, row, first + 4);
  c.Started = Text(r, row, first + 5);
  c.FinishedAt = Text(r, row, first + 6);
  c.Archived = Bool(r, row, first + 7);
  return c;
}

}  // namespace

std::string CampaignDisplayName(const CampaignInfo& campaign) {
  return campaign.Started.empty() ? campaign.ListName
                                  : campaign.ListName + " (" + campaign.Started + ")";
}

std::optional<CampaignInfo> FleetStore::FindCampaign(int64_t id) {
  if (!conn_) return std::nullopt;
  PgResult r =
      Exec(conn_.get(), "SELECT " CAMPAIGN_COLUMNS " FROM callforge.campaigns c WHERE id = $1",
           {static_cast<long long>(id)});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) {
    if (!Ok(r.get())) Fail(r.get());
    return std::nullopt;
  }
  return TakeCampaign(r.get(), 0);
}

std::optional<CampaignInfo> FleetStore::NewestCampaignOf(const std::string& contentHash) {
  message_.clear();
  if (!conn_) return std::nullopt;
  PgResult r = Exec(conn_.get(),
                    "SELECT " CAMPAIGN_COLUMNS
                    " FROM callforge.campaigns c "
                    "WHERE content_hash = $1 AND archived IS NULL ORDER BY id DESC LIMIT 1",
                    {contentHash});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  if (PQntuples(r.get()) != 1) return std::nullopt;
  return TakeCampaign(r.get(), 0);
}

std::vector<CampaignInfo> FleetStore::Campaigns(bool archived) {
  std::vector<CampaignInfo> out;
  message_.clear();
  if (!conn_) return out;
  // The archived column is read through to_jsonb: a reader of a version-3 schema (--status
  // before any station upgraded it) lists every campaign.
  PgResult r = Exec(conn_.get(),
                    "SELECT " CAMPAIGN_COLUMNS
                    ", (SELECT count(*) FROM callforge.stations s "
                    "  WHERE s.campaign_id = c.id AND s.left_at IS NULL "
                    "  AND s.heartbeat > now() - make_interval(secs => $2)) "
                    "FROM callforge.campaigns c "
                    "WHERE $1 OR to_jsonb(c) ->> 'archived' IS NULL ORDER BY c.id DESC",
                    {archived, kClaimLeaseSeconds});
  if (!Ok(r.get())) {
    Fail(r.get());
    return out;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out.push_back(TakeCampaign(r.get(), i));
    out.back().LiveStations = static_cast<uint32_t>(Int(r.get(), i, 8));
  }
  return out;
}

std::optional<int64_t> FleetStore::JoinStation(int64_t campaign, const std::string& name,
                                               const std::string& phones,
                                               uint32_t maxTalkingSeconds,
                                               const std::string& place) {
  if (!conn_) return std::nullopt;
  // The row of an earlier run in the same place is taken up again: it joins anew and is at
  // work. What that run held was freed at this start, from the folder's journal, before the
  // join; the tokens it held are checked by every write as before.
  if (!place.empty()) {
    PgResult r = Exec(conn_.get(),
                      "UPDATE callforge.stations SET name = $3, phones = $4, max_talking = $5, "
                      "joined = now(), heartbeat = now(), left_at = NULL "
                      "WHERE id = (SELECT id FROM callforge.stations WHERE campaign_id = $1 "
                      "  AND place = $2 AND archived IS NULL ORDER BY id DESC LIMIT 1) "
                      "RETURNING id",
                      {static_cast<long long>(campaign), place, name, phones, maxTalkingSeconds});
    if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
    if (PQntuples(r.get()) == 1) return Int(r.get(), 0, 0);
  }
  PgResult r =
      place.empty()
          ? Exec(conn_.get(),
                 "INSERT INTO callforge.stations (campaign_id, name, phones, max_talking) "
                 "VALUES ($1, $2, $3, $4) RETURNING id",
                 {static_cast<long long>(campaign), name, phones, maxTalkingSeconds})
          : Exec(conn_.get(),
                 "INSERT INTO callforge.stations (campaign_id, name, phones, max_talking, place) "
                 "VALUES ($1, $2, $3, $4, $5) RETURNING id",
                 {static_cast<long long>(campaign), name, phones, maxTalkingSeconds, place});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) return Fail(r.get()), std::nullopt;
  return Int(r.get(), 0, 0);
}

ArchiveOutcome FleetStore::ArchiveCampaign(int64_t campaign) {
  if (!conn_) return ArchiveOutcome::Failed;
  // One statement: a station joining meanwhile is either seen at work or joins after.
  PgResult r = Exec(conn_.get(), R"SQL(
WITH c AS (SELECT id, archived IS NOT NULL AS was,
                  EXISTS (SELECT 1 FROM callforge.stations s
                          WHERE s.campaign_id = $1 AND s.left_at IS NULL AND s.archived IS NULL
                            AND s.heartbeat > now() - make_interval(secs => $2)) AS busy
           FROM callforge.campaigns WHERE id = $1 FOR UPDATE),
a AS (UPDATE callforge.campaigns SET archived = now()
      FROM c WHERE campaigns.id = c.id AND NOT c.was AND NOT c.busy RETURNING campaigns.id)
SELECT was, busy FROM c)SQL",
                    {static_cast<long long>(campaign), kClaimLeaseSeconds});
  if (!Ok(r.get())) return Fail(r.get()), ArchiveOutcome::Failed;
  if (PQntuples(r.get()) != 1) return ArchiveOutcome::Unknown;
  if (Bool(r.get(), 0, 0)) return ArchiveOutcome::Already;
  return Bool(r.get(), 0, 1) ? ArchiveOutcome::AtWork : ArchiveOutcome::Done;
}

ArchiveOutcome FleetStore::ArchiveStation(int64_t station) {
  if (!conn_) return ArchiveOutcome::Failed;
  PgResult r = Exec(conn_.get(), R"SQL(
WITH s AS (SELECT id, archived IS NOT NULL AS was,
                  left_at IS NULL AND heartbeat > now() - make_interval(secs => $2) AS busy
           FROM callforge.stations WHERE id = $1 FOR UPDATE),
a AS (UPDATE callforge.stations SET archived = now()
      FROM s WHERE stations.id = s.id AND NOT s.was AND NOT s.busy RETURNING stations.id)
SELECT was, busy FROM s)SQL",
                    {static_cast<long long>(station), kClaimLeaseSeconds});
  if (!Ok(r.get())) return Fail(r.get()), ArchiveOutcome::Failed;
  if (PQntuples(r.get()) != 1) return ArchiveOutcome::Unknown;
  if (Bool(r.get(), 0, 0)) return ArchiveOutcome::Already;
  return Bool(r.get(), 0, 1) ? ArchiveOutcome::AtWork : ArchiveOutcome::Done;
}

StepOutcome FleetStore::Heartbeat(int64_t station, const std::string& phones, bool active,
                                  uint64_t dialLimit, bool* finished, uint64_t* settled) {
  if (!conn_) return StepOutcome::Failed;
  PgResult r = ExecPrepared(conn_.get(), "heartbeat",
                            {static_cast<long long>(station), phones, active,
                             static_cast<long long>(std::min<uint64_t>(dialLimit, INT64_MAX))});
  if (!Ok(r.get())) return Fail(r.get());
  if (PQntuples(r.get()) != 1) return StepOutcome::Refused;
  if (finished) *finished = Bool(r.get(), 0, 0);
  if (settled) *settled = static_cast<uint64_t>(Int(r.get(), 0, 1));
  return StepOutcome::Done;
}

std::optional<uint64_t> FleetStore::ReapSilent(int64_t campaign) {
  if (!conn_) return std::nullopt;
  PgResult r =
      ExecPrepared(conn_.get(), "reap",
                   {static_cast<long long>(campaign), kClaimLeaseSeconds, kDialGraceSeconds});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  return PQntuples(r.get()) == 1 ? static_cast<uint64_t>(Int(r.get(), 0, 0)) : 0;
}

StepOutcome FleetStore::Leave(int64_t station, int64_t campaign) {
  if (!conn_) return StepOutcome::Failed;
  PgResult r = ExecPrepared(conn_.get(), "leave",
                            {static_cast<long long>(station), static_cast<long long>(campaign)});
  return Ok(r.get()) ? StepOutcome::Done : Fail(r.get());
}

StepOutcome FleetStore::Reconcile(int64_t campaign, int64_t station,
                                  const std::vector<int64_t>& known) {
  if (!conn_) return StepOutcome::Failed;
  std::string array = "{";
  for (size_t i = 0; i < known.size(); ++i) {
    if (i) array += ',';
    array += std::to_string(known[i]);
  }
  array += '}';
  PgResult r =
      ExecPrepared(conn_.get(), "reconcile",
                   {static_cast<long long>(campaign), static_cast<long long>(station), array});
  return Ok(r.get()) ? StepOutcome::Done : Fail(r.get());
}

StepOutcome FleetStore::Claim(int64_t campaign, int64_t station, FleetClaim* out,
                              const FleetSim* sim, uint64_t* barred) {
  if (!conn_) return StepOutcome::Failed;
  out->SimHold = FleetSimHold::None;
  out->SimWaitSeconds = 0;
  const bool withSim = sim && !sim->Imsi.empty();
  // Listed numbers the claim meets are settled on the way; it is asked again while it settled
  // some and handed out none.
  for (;;) {
    PgResult r =
        withSim
            ? ExecPrepared(conn_.get(), "claim_sim",
                           {static_cast<long long>(campaign), static_cast<long long>(station),
                            sim->Imsi, sim->Imei, static_cast<int>(sim->Port), kClaimLeaseSeconds})
            : ExecPrepared(conn_.get(), "claim",
                           {static_cast<long long>(campaign), static_cast<long long>(station)});
    if (!Ok(r.get())) return Fail(r.get());
    if (PQntuples(r.get()) == 0) return StepOutcome::Empty;
    if (withSim) {
      if (PQntuples(r.get()) != 1) return StepOutcome::Empty;
      const long long hold = Int(r.get(), 0, 4);
      if (hold > 0 && hold <= static_cast<long long>(FleetSimHold::Resting)) {
        out->SimHold = static_cast<FleetSimHold>(hold);
        out->SimWaitSeconds = Int(r.get(), 0, 5);
        return StepOutcome::Held;
      }
      const long long settledListed = Int(r.get(), 0, 6);
      if (barred) *barred += static_cast<uint64_t>(settledListed);
      if (PQgetisnull(r.get(), 0, 0)) {
        if (settledListed > 0) continue;
        return StepOutcome::Empty;
      }
    } else if (Bool(r.get(), 0, 4)) {
      if (barred) ++*barred;
      continue;
    }
    out->Row = static_cast<uint32_t>(Int(r.get(), 0, 0));
    out->Number = Text(r.get(), 0, 1);
    out->Token = Int(r.get(), 0, 2);
    out->Interrupted = Bool(r.get(), 0, 3);
    out->Dials = static_cast<uint32_t>(Int(r.get(), 0, withSim ? 7 : 5));
    return StepOutcome::Done;
  }
}

StepOutcome FleetStore::SimHeldNow(int64_t campaign, int64_t station, const FleetSim& sim,
                                   FleetClaim* out) {
  if (!conn_) return StepOutcome::Failed;
  PGconn* c = conn_.get();
  PgResult r = ExecSimple(c, "BEGIN");
  if (!Ok(r.get())) return Fail(r.get());
  uint64_t barred = 0;
  const StepOutcome o = Claim(campaign, station, out, &sim, &barred);
  // Whatever the claim did (a number taken, the SIM's call counted, listed numbers settled) is
  // undone.
  r = ExecSimple(c, "ROLLBACK");
  if (o == StepOutcome::Failed) return o;
  if (!Ok(r.get())) return Fail(r.get());
  return o == StepOutcome::Held ? StepOutcome::Held : StepOutcome::Done;
}

StepOutcome FleetStore::MarkDialling(int64_t campaign, uint32_t row, int64_t token,
                                     const std::string& imsi) {
  if (!conn_) return StepOutcome::Failed;
  PgResult r = ExecPrepared(conn_.get(), "dialling",
                            {static_cast<long long>(campaign), row, static_cast<long long>(token)});
  if (!Ok(r.get())) return Fail(r.get());
  if (std::strcmp(PQcmdTuples(r.get()), "1") == 0) return StepOutcome::Done;
  // The claim counted the SIM's call, which is not made: the count goes back. Failed when it
  // could not (the number is not dialled either way; the SIM then counts one call more).
  if (!imsi.empty()) {
    r = ExecPrepared(conn_.get(), "sim_not_dialled", {imsi});
    if (!Ok(r.get())) return Fail(r.get());
  }
  return StepOutcome::Refused;
}

StepOutcome FleetStore::GiveBack(int64_t campaign, uint32_t row, int64_t token, bool interrupted) {
  if (!conn_) return StepOutcome::Failed;
  PgResult r = ExecPrepared(
      conn_.get(), "give_back",
      {static_cast<long long>(campaign), row, static_cast<long long>(token), interrupted});
  if (!Ok(r.get())) return Fail(r.get());
  return PQntuples(r.get()) == 1 && Int(r.get(), 0, 0) == 1 ? StepOutcome::Done
                                                            : StepOutcome::Refused;
}

StepOutcome FleetStore::Settle(int64_t campaign, int64_t station, uint32_t row, int64_t token,
                               const FleetResult& result, bool interrupted,
                               const FleetCallSim* callSim, FleetSimLock* lock) {
  if (!conn_) return StepOutcome::Failed;
  if (lock) *lock = {};
  const bool sim = callSim && (!callSim->Imsi.empty() || !callSim->Imei.empty());
  PgResult r =
      sim ? ExecPrepared(conn_.get(), "settle_sim",
                         {static_cast<long long>(campaign), static_cast<long long>(station), row,
                          static_cast<long long>(token), static_cast<int>(result.Status),
                          static_cast<unsigned long>(result.TalkSeconds), result.Keys,
                          static_cast<int>(result.Port), interrupted, result.OptedOut,
                          callSim->Imsi, callSim->Imei, callSim->Refused,
                          static_cast<unsigned long>(
                              std::min<uint32_t>(callSim->DialToEndSeconds, INT32_MAX))})
          : ExecPrepared(conn_.get(), "settle",
                         {static_cast<long long>(campaign), static_cast<long long>(station), row,
                          static_cast<long long>(token), static_cast<int>(result.Status),
                          static_cast<unsigned long>(result.TalkSeconds), result.Keys,
                          static_cast<int>(result.Port), interrupted, result.OptedOut});
  if (!Ok(r.get())) return Fail(r.get());
  if (sim && lock && PQntuples(r.get()) == 1) {
    lock->Locked = Bool(r.get(), 0, 2);
    lock->RestSeconds = Int(r.get(), 0, 3);
    lock->Name = Text(r.get(), 0, 4);
    lock->Strain = static_cast<int>(Int(r.get(), 0, 5));
  }
  if (Int(r.get(), 0, 0) == 1) return StepOutcome::Done;
  return Bool(r.get(), 0, 1) ? StepOutcome::Already : StepOutcome::Refused;
}

std::optional<bool> FleetStore::FinishIfComplete(int64_t campaign, int64_t station) {
  if (!conn_) return std::nullopt;
  PgResult r = ExecPrepared(conn_.get(), "finish",
                            {static_cast<long long>(campaign), static_cast<long long>(station)});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  return PQntuples(r.get()) == 1 && Bool(r.get(), 0, 0);
}

StepOutcome FleetStore::NoticeSent(int64_t campaign, int64_t station) {
  if (!conn_) return StepOutcome::Failed;
  PgResult r = ExecPrepared(conn_.get(), "notice_sent",
                            {static_cast<long long>(campaign), static_cast<long long>(station)});
  if (!Ok(r.get())) return Fail(r.get());
  return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? StepOutcome::Done : StepOutcome::Already;
}

StepOutcome FleetStore::FreeHeld(const std::vector<HeldNumber>& held) {
  if (!conn_) return StepOutcome::Failed;
  PGconn* c = conn_.get();
  PgResult r = ExecSimple(c, "BEGIN");
  if (!Ok(r.get())) return Fail(r.get());
  for (const HeldNumber& h : held) {
    r = ExecPrepared(
        c, "give_back",
        {static_cast<long long>(h.Campaign), h.Row, static_cast<long long>(h.Token), h.Dialled});
    if (!Ok(r.get())) {
      Fail(r.get());
      ExecSimple(c, "ROLLBACK");
      return StepOutcome::Failed;
    }
  }
  r = ExecSimple(c, "COMMIT");
  return Ok(r.get()) ? StepOutcome::Done : Fail(r.get());
}

RecentCalls CallsInLast10Min(uint64_t current, uint64_t previous, double secondsIntoCurrent,
                             double secondsSinceStart) {
  const double into = std::clamp(secondsIntoCurrent, 0.0, 600.0);
  const double age = std::max(secondsSinceStart, 0.0);
  // The previous ten minutes' calls lie in the part of them the campaign ran in; the window
  // holds the last 600 - into seconds of that part.
  const double ran = std::clamp(age - into, 0.0, 600.0);
  const double inside = std::min(600.0 - into, ran);
  const double share = ran > 0 ? inside / ran : 0.0;
  return {static_cast<double>(current) + static_cast<double>(previous) * share,
          std::clamp(age, 60.0, 600.0)};
}

std::optional<std::vector<PgResult>> FleetStore::ReadSnapshot(
    const std::vector<SnapshotQuery>& queries) {
  if (!conn_) return std::nullopt;
  PGconn* c = conn_.get();
  auto send = [&](const char* sql, const std::vector<PgParam>& params) {
    std::vector<const char*> values;
    for (const PgParam& p : params) values.push_back(p.IsNull ? nullptr : p.Value.c_str());
    return PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0) == 1;
  };
  if (PQenterPipelineMode(c) != 1) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    return std::nullopt;
  }
  bool sent = send("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {});
  for (const SnapshotQuery& q : queries) sent = sent && send(q.Sql, q.Params);
  sent = sent && send("COMMIT", {}) && PQpipelineSync(c) == 1;
  if (!sent) {
    // Nothing sane is left of a connection that could not take the statements: the next step
    // connects again.
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    conn_.reset();
    return std::nullopt;
  }
  // Each statement's result, then a null; after a failure the rest come back aborted; last
  // the sync point.
  std::vector<PgResult> results;
  std::string why;
  bool ok = true;
  const size_t total = queries.size() + 2;
  bool cut = false;
  for (size_t i = 0; i < total && !cut; ++i) {
    PgResult r = NextResult(c);
    if (RoundTripExpired()) {
      cut = true;
      break;
    }
    if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      ok = false;
      if (why.empty()) why = FirstLine(PQerrorMessage(c));
      break;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      if (ok && status != PGRES_PIPELINE_ABORTED) why = FirstLine(PQresultErrorMessage(r.get()));
      ok = false;
    }
    while (NextResult(c)) {
    }
    cut = RoundTripExpired();
    if (i >= 1 && i <= queries.size()) results.push_back(std::move(r));
  }
  while (!cut) {  // up to the sync point, however the statements went
    PgResult r = NextResult(c);
    cut = RoundTripExpired();
    if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
  }
  if (cut) {
    Fail(nullptr);
    conn_.reset();
    return std::nullopt;
  }
  if (PQexitPipelineMode(c) != 1) {
    message_ = "车队数据库出错: " + FirstLine(PQerrorMessage(c));
    conn_.reset();
    return std::nullopt;
  }
  if (PQtransactionStatus(c) != PQTRANS_IDLE) ExecSimple(c, "ROLLBACK");
  if (!ok) {
    message_ = "车队数据库出错: " + why;
    return std::nullopt;
  }
  return results;
}

SnapshotQuery FleetStore::CountsQuery(int64_t campaign) {
  // Settled numbers by outcome: the stations' running totals (one row per station). Open
  // claims: the partial index of states 1 and 2; numbers waiting to be dialled again: the
  // partial index of interrupted, unsettled ones. The rate: the tallies of the running ten
  // minutes and of the ten before.
  return {R"SQL(
WITH b AS (SELECT date_bin('10 minutes', now(), timestamptz 'epoch') AS cur),
t AS (SELECT coalesce(sum(calls), 0), coalesce(sum(succeeded), 0), coalesce(sum(failed), 0),
             coalesce(sum(no_answer), 0), coalesce(sum(interrupted), 0)
      FROM callforge.stations WHERE campaign_id = $1),
o AS (SELECT count(*) FILTER (WHERE state = 1), count(*) FILTER (WHERE state = 2)
      FROM callforge.numbers WHERE campaign_id = $1 AND state IN (1, 2)),
i AS (SELECT count(*) FROM callforge.numbers
      WHERE campaign_id = $1 AND interrupted AND state <> 3),
k AS (SELECT coalesce(sum(calls) FILTER (WHERE bucket = b.cur), 0),
             coalesce(sum(calls) FILTER (WHERE bucket < b.cur), 0)
      FROM callforge.tallies, b
      WHERE campaign_id = $1 AND bucket >= b.cur - interval '10 minutes' AND bucket <= b.cur)
SELECT c.id, c.list_name, c.content_hash, c.numbers, c.finished IS NOT NULL, t.*, o.*, i.*, k.*,
       extract(epoch FROM now() - b.cur)::float8, to_char(now(), 'YYYY-MM-DD HH24:MI:SS'),
       extract(epoch FROM now() - coalesce(w.since, c.created))::float8,
       to_char(c.created, 'YYYY-MM-DD HH24:MI'),
       coalesce(to_char(c.finished, 'YYYY-MM-DD HH24:MI'), ''),
       to_jsonb(c) ->> 'archived' IS NOT NULL
FROM callforge.campaigns c, t, o, i, k, b,
     -- When the work of the last ten minutes began: the first join of a station still at work
     -- or stopped within them.
     (SELECT min(joined) AS since FROM callforge.stations
      WHERE campaign_id = $1 AND (left_at IS NULL OR left_at > now() - interval '10 minutes')) w
WHERE c.id = $1)SQL",
          {static_cast<long long>(campaign)}};
}

bool FleetStore::TakeCounts(const PGresult* q, int64_t campaign, CampaignStatus& st,
                            std::string* serverNow) {
  if (PQntuples(q) != 1) {
    message_ = "车队中没有编号为 " + std::to_string(campaign) + " 的任务。";
    return false;
  }
  auto u = [&](int col) { return static_cast<uint64_t>(Int(q, 0, col)); };
  st.Campaign = {Int(q, 0, 0),  Text(q, 0, 1),  Text(q, 0, 2),  static_cast<uint32_t>(Int(q, 0, 3)),
                 Bool(q, 0, 4), Text(q, 0, 18), Text(q, 0, 19), Bool(q, 0, 20)};
  const uint64_t settled = u(5);
  st.Succeeded = u(6);
  st.Failed = u(7);
  st.NoAnswer = u(8);
  st.ByState[Claimed] = u(10);
  st.ByState[Dialling] = u(11);
  st.ByState[Settled] = settled;
  const uint64_t outcomes = st.Succeeded + st.Failed + st.NoAnswer;
  st.DoNotCall = settled > outcomes ? settled - outcomes : 0;
  const uint64_t taken = settled + st.ByState[Claimed] + st.ByState[Dialling];
  st.ByState[Ready] = st.Campaign.Numbers > taken ? st.Campaign.Numbers - taken : 0;
  st.Interrupted = u(9) + u(12);
  const RecentCalls recent =
      CallsInLast10Min(u(13), u(14), std::strtod(PQgetvalue(q, 0, 15), nullptr),
                       std::strtod(PQgetvalue(q, 0, 17), nullptr));
  st.CallsLast10Min = static_cast<uint64_t>(std::llround(recent.Calls));
  st.PerMinute = recent.Calls * 60.0 / recent.Seconds;
  const uint64_t left = st.ByState[Ready] + st.ByState[Claimed] + st.ByState[Dialling];
  if (left == 0)
    st.SecondsLeft = 0;
  else if (recent.Calls > 0)
    st.SecondsLeft =
        static_cast<int64_t>(static_cast<double>(left) * recent.Seconds / recent.Calls);
  else
    st.SecondsLeft = -1;
  if (serverNow) *serverNow = Text(q, 0, 16);
  return true;
}

std::optional<CampaignStatus> FleetStore::Status(int64_t campaign) {
  std::optional<std::vector<PgResult>> r = ReadSnapshot(
      {CountsQuery(campaign),
       {"SELECT id, name, phones, to_char(heartbeat, 'YYYY-MM-DD HH24:MI:SS'), "
        "floor(extract(epoch FROM now() - heartbeat))::bigint, calls, left_at IS NOT NULL "
        "FROM callforge.stations s WHERE campaign_id = $1 "
        "AND to_jsonb(s) ->> 'archived' IS NULL ORDER BY id",
        {static_cast<long long>(campaign)}}});
  CampaignStatus st;
  if (!r || !TakeCounts((*r)[0].get(), campaign, st, nullptr)) return std::nullopt;
  const PGresult* s = (*r)[1].get();
  for (int i = 0; i < PQntuples(s); ++i)
    st.Stations.push_back({Int(s, i, 0), Text(s, i, 1), Text(s, i, 2), Text(s, i, 3), Int(s, i, 4),
                           static_cast<uint64_t>(Int(s, i, 5)), Bool(s, i, 6)});
  if (schemaVersion_ >= 6) {
    std::optional<RetryWait> waiting = RetriesWaiting(campaign);
    if (!waiting) return std::nullopt;
    st.Waiting = std::move(*waiting);
  }
  return st;
}

std::optional<uint64_t> FleetStore::AddDoNotCall(const std::vector<std::string>& numbers,
                                                 const std::string& countryCode,
                                                 const std::string& source) {
  if (!conn_) return std::nullopt;
  PGconn* c = conn_.get();
  LongRoundTrips longer(kLongDeadline);
  // One statement over arrays: all or nothing, a number already listed (by its key) kept as it
  // was first written.
  std::string keys = "{", written = "{";
  auto element = [](std::string& array, std::string_view text) {
    if (array.size() > 1) array += ',';
    array += '"';
    for (char ch : text) {
      if (ch == '"' || ch == '\\') array += '\\';
      array += ch;
    }
    array += '"';
  };
  for (const std::string& n : numbers) {
    const std::string key = NumberKey(n, countryCode);
    if (key.empty()) continue;
    element(keys, key);
    element(written, n);
  }
  keys += '}';
  written += '}';
  PgResult r = Exec(c,
                    "INSERT INTO callforge.do_not_call (key, number, source) "
                    "SELECT DISTINCT ON (k) k, n, $3 FROM unnest($1::text[], $2::text[]) "
                    "WITH ORDINALITY AS u(k, n, i) ORDER BY k, i "
                    "ON CONFLICT (key) DO NOTHING",
                    {keys, written, source});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  return std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
}

std::optional<std::vector<std::string>> FleetStore::DoNotCallNumbers() {
  if (!conn_) return std::nullopt;
  LongRoundTrips longer(kLongDeadline);
  PgResult r = Exec(conn_.get(), "SELECT number FROM callforge.do_not_call ORDER BY added, key");
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(PQntuples(r.get())));
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(Text(r.get(), i, 0));
  return out;
}

std::optional<CampaignRules> FleetStore::RulesOf(int64_t campaign) {
  if (!conn_) return std::nullopt;
  PgResult r = Exec(conn_.get(),
                    "SELECT country_code, no_answer_delay, no_answer_attempts, failed_delay, "
                    "failed_attempts, cut_delay, cut_attempts, attempts_per_day "
                    "FROM callforge.campaigns WHERE id = $1",
                    {static_cast<long long>(campaign)});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) {
    if (!Ok(r.get())) Fail(r.get());
    return std::nullopt;
  }
  CampaignRules rules;
  auto i = [&](int col) { return static_cast<int>(Int(r.get(), 0, col)); };
  rules.CountryCode = Text(r.get(), 0, 0);
  rules.Retry.NoAnswer = {i(1), i(2)};
  rules.Retry.Failed = {i(3), i(4)};
  rules.Retry.Cut = {i(5), i(6)};
  rules.Retry.AttemptsPerDay = i(7);
  return rules;
}

std::optional<RetryWait> FleetStore::RetriesWaiting(int64_t campaign) {
  if (!conn_) return std::nullopt;
  PgResult r = Exec(conn_.get(),
                    "SELECT count(*), coalesce(floor(extract(epoch FROM min(due_at))), 0) "
                    "FROM callforge.numbers "
                    "WHERE campaign_id = $1 AND state = 0 AND due_at IS NOT NULL",
                    {static_cast<long long>(campaign)});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  RetryWait wait{static_cast<uint64_t>(Int(r.get(), 0, 0)), 0};
  if (const time_t due = static_cast<time_t>(Int(r.get(), 0, 1)); wait.Numbers > 0 && due > 0) {
    // Shown as this machine's clock shows the instant, as the station's own retries are.
    struct tm local {};
    localtime_r(&due, &local);
    wait.Next = static_cast<int64_t>(due) + local.tm_gmtoff;
  }
  return wait;
}

}  // namespace callforge::fleet

namespace callforge::fleet {

namespace {

// The limit columns of sim_settings and sims are named as callforge.toml's keys.
using records::kSimLimitKeys;

std::string LimitColumns(const char* prefix = "") {
  std::string out;
  for (const records::SimLimitKey& c : kSimLimitKeys) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c.Key;
  }
  return out;
}

}  // namespace

std::optional<FleetSimSettings> FleetStore::SimSettings() {
  if (!conn_) return std::nullopt;
  const std::string all =
      "SELECT coalesce(time_zone, ''), " + LimitColumns() + " FROM callforge.sim_settings";
  PgResult r = Exec(conn_.get(), all.c_str());
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) return Fail(r.get()), std::nullopt;
  FleetSimSettings out;
  out.TimeZone = Text(r.get(), 0, 0);
  int col = 1;
  for (const records::SimLimitKey& c : kSimLimitKeys)
    out.Limits.AllSims.*(c.All) = static_cast<int>(Int(r.get(), 0, col++));
  const std::string one = "SELECT imsi, name, " + LimitColumns() +
                          " FROM callforge.sims WHERE name <> '' OR num_nonnulls(" +
                          LimitColumns() + ") > 0 ORDER BY imsi";
  r = Exec(conn_.get(), one.c_str());
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    records::SimEntry& e = out.Limits.Sims[Text(r.get(), i, 0)];
    e.Name = Text(r.get(), i, 1);
    col = 2;
    for (const records::SimLimitKey& c : kSimLimitKeys) {
      if (!PQgetisnull(r.get(), i, col)) e.*(c.One) = static_cast<int>(Int(r.get(), i, col));
      ++col;
    }
  }
  return out;
}

bool FleetStore::SetSimSettings(const FleetSimSettings& settings) {
  if (!conn_) return false;
  PGconn* c = conn_.get();
  PgResult r = ExecSimple(c, "BEGIN");
  if (!Ok(r.get())) return Fail(r.get()), false;
  auto rollback = [&] {
    Fail(r.get());
    ExecSimple(c, "ROLLBACK");
    return false;
  };
  if (!settings.TimeZone.empty()) {
    // A zone the server does not know is refused by name, before anything is written.
    r = Exec(c,
             "SELECT 1 FROM pg_timezone_names WHERE name = $1 UNION ALL "
             "SELECT 1 FROM pg_timezone_abbrevs WHERE abbrev = $1 LIMIT 1",
             {settings.TimeZone});
    if (!Ok(r.get())) return rollback();
    if (PQntuples(r.get()) == 0) {
      ExecSimple(c, "ROLLBACK");
      message_ = "车队数据库服务器不认识时区 \"" + settings.TimeZone + "\"。";
      return false;
    }
  }
  std::string set = "UPDATE callforge.sim_settings SET time_zone = nullif($1, '')";
  int n = 2;
  for (const records::SimLimitKey& col : kSimLimitKeys)
    set += std::string(", ") + col.Key + " = $" + std::to_string(n++) + "::integer";
  {
    const records::SimLimits& a = settings.Limits.AllSims;
    std::vector<PgParam> params{settings.TimeZone};
    for (const records::SimLimitKey& col : kSimLimitKeys) params.emplace_back(a.*(col.All));
    r = ExecParams(c, set.c_str(), params);
    if (!Ok(r.get())) return rollback();
  }
  // Names and overrides not in the settings are gone.
  std::string clear = "UPDATE callforge.sims SET name = ''";
  for (const records::SimLimitKey& col : kSimLimitKeys)
    clear += std::string(", ") + col.Key + " = NULL";
  clear += " WHERE name <> '' OR num_nonnulls(" + LimitColumns() + ") > 0";
  r = ExecSimple(c, clear.c_str());
  if (!Ok(r.get())) return rollback();
  std::string put =
      "INSERT INTO callforge.sims (imsi, name, " + LimitColumns() + ") VALUES ($1, $2";
  n = 3;
  for (size_t i = 0; i < std::size(kSimLimitKeys); ++i)
    put += ", $" + std::to_string(n++) + "::integer";
  put += ") ON CONFLICT (imsi) DO UPDATE SET name = excluded.name";
  for (const records::SimLimitKey& col : kSimLimitKeys)
    put += std::string(", ") + col.Key + " = excluded." + col.Key;
  for (const auto& [imsi, e] : settings.Limits.Sims) {
    std::vector<PgParam> params{imsi, e.Name};
    for (const records::SimLimitKey& col : kSimLimitKeys) {
      const std::optional<int>& v = e.*(col.One);
      params.push_back(v ? PgParam(*v) : PgParam(nullptr));
    }
    r = ExecParams(c, put.c_str(), params);
    if (!Ok(r.get())) return rollback();
  }
  r = ExecSimple(c, "COMMIT");
  if (!Ok(r.get())) return Fail(r.get()), false;
  return true;
}

LiftOutcome FleetStore::LiftSim(const std::string& imsi) {
  if (!conn_) return LiftOutcome::Failed;
  PgResult r = Exec(conn_.get(), R"SQL(
WITH l AS (UPDATE callforge.sims SET rest_until = NULL, strain = 0, lifted_at = now()
           WHERE imsi = $1 AND rest_until > now() RETURNING 1)
SELECT EXISTS (SELECT 1 FROM l), EXISTS (SELECT 1 FROM callforge.sims WHERE imsi = $1))SQL",
                    {imsi});
  if (!Ok(r.get()) || PQntuples(r.get()) != 1) return Fail(r.get()), LiftOutcome::Failed;
  if (Bool(r.get(), 0, 0)) return LiftOutcome::Done;
  return Bool(r.get(), 0, 1) ? LiftOutcome::NotLocked : LiftOutcome::Unknown;
}

std::optional<std::vector<FleetSimStatus>> FleetStore::Sims(int64_t campaign) {
  if (!conn_) return std::nullopt;
  // Today's counts and the state, judged as the claim judges them, in the fleet's zone.
  PgResult r = Exec(conn_.get(), R"SQL(
WITH g AS (SELECT *, coalesce(time_zone, current_setting('TimeZone')) AS tz
           FROM callforge.sim_settings),
t AS (SELECT (now() AT TIME ZONE g.tz)::date AS today FROM g)
SELECT s.imsi, s.name, s.imei, coalesce(st.name, ''), coalesce(s.port, 0),
       CASE WHEN s.day = t.today THEN s.day_calls ELSE 0 END,
       CASE WHEN s.day = t.today THEN s.day_talk_seconds ELSE 0 END,
       coalesce(s.calls_per_day, g.calls_per_day),
       coalesce(s.talk_minutes_per_day, g.talk_minutes_per_day),
       CASE
         WHEN s.rest_until > now() THEN '休息至 ' || to_char(s.rest_until AT TIME ZONE g.tz,
           CASE WHEN (s.rest_until AT TIME ZONE g.tz)::date = t.today THEN 'HH24:MI'
                ELSE 'MM-DD HH24:MI' END)
         WHEN s.day = t.today AND (
           (coalesce(s.calls_per_day, g.calls_per_day) > 0
            AND s.day_calls >= coalesce(s.calls_per_day, g.calls_per_day))
           OR (coalesce(s.talk_minutes_per_day, g.talk_minutes_per_day) > 0
               AND s.day_talk_seconds >=
                   coalesce(s.talk_minutes_per_day, g.talk_minutes_per_day) * 60::bigint))
           THEN '限额'
         WHEN coalesce(s.calls_per_hour, g.calls_per_hour) > 0
           AND (SELECT count(*) FROM unnest(s.hour_dials) d WHERE d > now() - interval '1 hour')
               >= coalesce(s.calls_per_hour, g.calls_per_hour) THEN '限额'
         ELSE '' END
FROM callforge.sims s CROSS JOIN g CROSS JOIN t
  LEFT JOIN callforge.stations st ON st.id = s.station_id
WHERE s.station_id IS NOT NULL AND ($1 = 0 OR st.campaign_id = $1)
ORDER BY s.name = '', s.name, s.imsi)SQL",
                    {static_cast<long long>(campaign)});
  if (!Ok(r.get())) return Fail(r.get()), std::nullopt;
  std::vector<FleetSimStatus> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    FleetSimStatus s;
    s.Imsi = Text(r.get(), i, 0);
    s.Name = Text(r.get(), i, 1);
    s.Imei = Text(r.get(), i, 2);
    s.Station = Text(r.get(), i, 3);
    s.Port = static_cast<uint8_t>(Int(r.get(), i, 4));
    s.CallsToday = static_cast<int>(Int(r.get(), i, 5));
    s.TalkSecondsToday = Int(r.get(), i, 6);
    s.CallsPerDay = static_cast<int>(Int(r.get(), i, 7));
    s.TalkMinutesPerDay = static_cast<int>(Int(r.get(), i, 8));
    s.State = Text(r.get(), i, 9);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace callforge::fleet
