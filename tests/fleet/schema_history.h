#pragma once

// SQL that takes a schema made by this program back to what an earlier version made, for the
// tests of the upgrades: each undoes one version's additions and leaves schema_info alone.

namespace callforge::fleet::schema_history {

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

}  // namespace callforge::fleet::schema_history
