#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "fleet/fleet_store.h"
#include "fleet/pg.h"

// SQL that takes a schema made by this program back to what an earlier version made, for the
// tests of the upgrades: each undoes one version's additions and leaves schema_info alone.

namespace callforge::fleet::schema_history {

// Version 8's sim_not_dialled taken away. It rewrote claim_for_sim and sim_settled, which are
// left (its upgrade replaces them), and dropped version 6's sim_dialled, which version 6's undo
// drops: one that does nothing stands in for it.
inline constexpr char kUndoVersion8[] = R"SQL(
DROP FUNCTION callforge.sim_not_dialled(text);
CREATE FUNCTION callforge.sim_dialled(text) RETURNS void LANGUAGE sql AS '';
)SQL";

// Version 7's do-not-call list, campaign rules and retry columns taken away, the tally
// trigger back to counting every row. Version 7 also rewrote claim_for_sim; that one is left,
// and version 6's undo drops it.
inline constexpr char kUndoVersion7[] = R"SQL(
DROP TABLE callforge.do_not_call;
DROP INDEX callforge.numbers_fresh, callforge.numbers_due;
DELETE FROM callforge.outcomes WHERE code = 12;
ALTER TABLE callforge.campaigns DROP COLUMN country_code, DROP COLUMN no_answer_delay,
  DROP COLUMN no_answer_attempts, DROP COLUMN failed_delay, DROP COLUMN failed_attempts,
  DROP COLUMN cut_delay, DROP COLUMN cut_attempts, DROP COLUMN attempts_per_day;
ALTER TABLE callforge.numbers DROP COLUMN number_key, DROP COLUMN due_at,
  DROP COLUMN day_dials, DROP COLUMN dials_day, DROP CONSTRAINT numbers_outcome_known,
  ADD CONSTRAINT numbers_outcome_known CHECK (outcome IN (4, 5, 6));
ALTER TABLE callforge.calls DROP COLUMN attempt, DROP COLUMN final,
  DROP CONSTRAINT calls_outcome_known,
  ADD CONSTRAINT calls_outcome_known CHECK (outcome IN (4, 5, 6));
CREATE OR REPLACE FUNCTION callforge.tally_call() RETURNS trigger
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
)SQL";

// Version 6's SIM cards, their limits and the calls' IMSI and IMEI taken away.
inline constexpr char kUndoVersion6[] = R"SQL(
DROP FUNCTION callforge.claim_for_sim(bigint, bigint, text, text, smallint, integer),
  callforge.sim_dialled(text), callforge.sim_settled(text, integer, integer, boolean, integer);
DROP TABLE callforge.sims, callforge.sim_settings;
ALTER TABLE callforge.calls DROP COLUMN imsi, DROP COLUMN imei;
)SQL";

// Version 5's code tables, constraints and comments taken away.
inline constexpr char kUndoVersion5[] = R"SQL(
DROP TABLE callforge.number_states, callforge.outcomes;
ALTER TABLE callforge.campaigns DROP CONSTRAINT campaigns_notice_station_fkey;
ALTER TABLE callforge.numbers DROP CONSTRAINT numbers_state_known,
  DROP CONSTRAINT numbers_outcome_known, DROP CONSTRAINT numbers_station_fkey;
ALTER TABLE callforge.calls DROP CONSTRAINT calls_outcome_known,
  DROP CONSTRAINT calls_number_fkey, DROP CONSTRAINT calls_station_fkey;
ALTER TABLE callforge.tallies DROP CONSTRAINT tallies_campaign_fkey,
  DROP CONSTRAINT tallies_station_fkey;
DO $$
DECLARE r record;
BEGIN
  FOR r IN SELECT c.oid::regclass AS t, a.attname FROM pg_attribute a
           JOIN pg_class c ON c.oid = a.attrelid
           WHERE c.relnamespace = 'callforge'::regnamespace AND c.relkind = 'r' AND a.attnum > 0
             AND NOT a.attisdropped
  LOOP
    EXECUTE format('COMMENT ON COLUMN %s.%I IS NULL', r.t, r.attname);
  END LOOP;
  FOR r IN SELECT oid::regclass AS t, relkind FROM pg_class
           WHERE relnamespace = 'callforge'::regnamespace AND relkind IN ('r', 'S')
  LOOP
    EXECUTE format('COMMENT ON %s %s IS NULL',
                   CASE r.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END, r.t);
  END LOOP;
END $$;
COMMENT ON SCHEMA callforge IS NULL;
)SQL";

// Version 4's campaigns of one list, places and archives taken away.
inline constexpr char kUndoVersion4[] = R"SQL(
DROP INDEX callforge.campaigns_list;
DROP INDEX callforge.stations_place;
ALTER TABLE callforge.campaigns DROP COLUMN archived,
  ADD CONSTRAINT campaigns_content_hash_key UNIQUE (content_hash);
ALTER TABLE callforge.stations DROP COLUMN place, DROP COLUMN archived;
)SQL";

// Every version after version undone, the newest first: what a schema of that version did not
// have yet (schema_info left alone). Versions 1 to 3 have no undo of their own here.
inline std::string UndoAfter(int version) {
  static constexpr const char* kUndo[] = {kUndoVersion4, kUndoVersion5, kUndoVersion6,
                                          kUndoVersion7, kUndoVersion8};
  static_assert(static_cast<int>(std::size(kUndo)) + 3 == kFleetSchemaVersion,
                "an undo for every version");
  std::string sql;
  for (int v = kFleetSchemaVersion; v > version && v >= 4; --v) sql += kUndo[v - 4];
  return sql;
}

// A schema taken back to version, its number in schema_info too (version 3 at the oldest).
inline std::string BackTo(int version) {
  return UndoAfter(version) +
         "UPDATE callforge.schema_info SET version = " + std::to_string(version) + ";";
}

// A station of version 5 (and of every version before it: these statements did not change
// from 1 to 5) claims, dials and settles one number of a campaign on conn, as that program
// did: its claim knows no due times and no do-not-call list. False when one of them did not
// write (conn's error, or nothing to claim).
inline constexpr char kVersion5Claim[] = R"SQL(
WITH next AS (
  SELECT campaign_id, list_row FROM callforge.numbers
  WHERE campaign_id = $1 AND state = 0
  ORDER BY list_row LIMIT 1 FOR UPDATE SKIP LOCKED)
UPDATE callforge.numbers n
SET state = 1, station_id = $2, token = nextval('callforge.claim_tokens'), claimed_at = now()
FROM next WHERE n.campaign_id = next.campaign_id AND n.list_row = next.list_row
RETURNING n.list_row, n.number, n.token, n.interrupted)SQL";

inline bool SettleOneAsVersion5(PGconn* conn, int64_t campaign, int64_t station, int outcome,
                                bool interrupted = false) {
  PgResult claim = Exec(conn, kVersion5Claim,
                        {static_cast<long long>(campaign), static_cast<long long>(station)});
  if (!Ok(claim.get()) || PQntuples(claim.get()) != 1) return false;
  const std::string row = Text(claim.get(), 0, 0), token = Text(claim.get(), 0, 2);
  PgResult dial =
      Exec(conn,
           "UPDATE callforge.numbers SET state = 2, dialled_at = now(), dials = dials + 1 "
           "WHERE campaign_id = $1 AND list_row = $2 AND token = $3 AND state = 1",
           {static_cast<long long>(campaign), row, token});
  if (!Ok(dial.get()) || std::string(PQcmdTuples(dial.get())) != "1") return false;
  PgResult settle = Exec(conn, R"SQL(
WITH done AS (
  UPDATE callforge.numbers
  SET state = 3, outcome = $5, talk_seconds = $6, keys = $7, port = $8, station_id = $2,
      settled_at = now(), interrupted = interrupted OR $9::boolean
  WHERE campaign_id = $1 AND list_row = $3 AND token = $4 AND state IN (0, 2)
  RETURNING number),
logged AS (
  INSERT INTO callforge.calls (token, campaign_id, list_row, station_id, number, outcome,
                               talk_seconds, keys, port, interrupted)
  SELECT $4, $1, $3, $2, number, $5, $6, $7, $8, $9 FROM done
  ON CONFLICT (token) DO NOTHING)
SELECT count(*) FROM done)SQL",
                         {static_cast<long long>(campaign), static_cast<long long>(station), row,
                          token, outcome, 1, "", 3, interrupted});
  return Ok(settle.get()) && Text(settle.get(), 0, 0) == "1";
}

}  // namespace callforge::fleet::schema_history
