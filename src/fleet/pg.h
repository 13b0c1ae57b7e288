// Small owners for libpq's handles, and the one way statements are run: every value is a bound
// parameter, never text pasted into SQL.
//
// Every round trip has a deadline. libpq is driven without blocking (PQsendQueryParams, then
// PQconsumeInput and PQisBusy around poll on PQsocket); when the answer has not come by the
// deadline, the statement is cancelled (PQcancel, from a thread of its own, as it may block on
// a dead link itself) and the connection is cut, so the caller sees the link lost and connects
// again. A thread's round trips also end when its stop time has passed (StopRoundTripsBy), so
// a program that stops is never held by a link that no longer answers.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace callforge::fleet {

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// A statement's parameter in text form; null is SQL NULL.
struct PgParam {
  PgParam(const char* v) : Value(v ? v : ""), IsNull(v == nullptr) {}
  PgParam(const std::string& v) : Value(v) {}
  PgParam(long long v) : Value(std::to_string(v)) {}
  PgParam(long v) : Value(std::to_string(v)) {}
  PgParam(int v) : Value(std::to_string(v)) {}
  PgParam(unsigned v) : Value(std::to_string(v)) {}
  PgParam(unsigned long v) : Value(std::to_string(v)) {}
  PgParam(bool v) : Value(v ? "t" : "f") {}
  std::string Value;
  bool IsNull = false;
};

// How long a round trip on this thread's connections may take (60 s by default); the fleet's
// worker uses kStepDeadline for its steps.
void SetRoundTripDeadline(std::chrono::milliseconds limit);
std::chrono::milliseconds RoundTripDeadline();
// Round trips of this thread end at *stopAt (steady clock, nanoseconds since its epoch; 0: no
// stop), read at every wait; null: none. The pointee must outlive the thread's round trips.
void StopRoundTripsBy(const std::atomic<int64_t>* stopAt);
// The last round trip on this thread ran out of time (or met the stop) and cut its connection.
bool RoundTripExpired();

// A longer deadline for one scope (a list's COPY, the schema's creation), then the one before.
class LongRoundTrips {
 public:
  explicit LongRoundTrips(std::chrono::milliseconds limit) : before_(RoundTripDeadline()) {
    SetRoundTripDeadline(limit);
  }
  ~LongRoundTrips() { SetRoundTripDeadline(before_); }
  LongRoundTrips(const LongRoundTrips&) = delete;
  LongRoundTrips& operator=(const LongRoundTrips&) = delete;

 private:
  std::chrono::milliseconds before_;
};

// Connects with conninfo expanded in place of dbname after the given defaults (what the string
// sets wins), without blocking past connectTimeout per host named or this thread's stop (the
// name lookup of a host aside, which libpq does before the first wait). Never null but when
// memory is short; check PQstatus.
PgConn Connect(const std::vector<std::pair<const char*, const char*>>& defaults,
               const std::string& conninfo, std::chrono::milliseconds connectTimeout);

// Runs sql with params bound, under the deadline. The result is null when the round trip was
// cut (RoundTripExpired tells) or libpq could not allocate one; check Ok() for the outcome.
PgResult Exec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {});
// The same with a list of parameters made at run time.
PgResult ExecParams(PGconn* conn, const char* sql, const std::vector<PgParam>& params);
// Runs the statement prepared under name.
PgResult ExecPrepared(PGconn* conn, const char* name, std::initializer_list<PgParam> params);
// Runs sql as a simple query (several statements may be in it, none with parameters), as
// PQexec: the last result, or the first that failed.
PgResult ExecSimple(PGconn* conn, const char* sql);
// Prepares sql under name (PQprepare).
PgResult Prepare(PGconn* conn, const char* name, const char* sql);
// The next result of what was sent (PQgetResult), waited for under the deadline; null once
// the statement's results are over, or when the link was cut (RoundTripExpired tells).
PgResult NextResult(PGconn* conn);
// Sends what libpq still holds of data sent without blocking (COPY in non-blocking mode),
// under the deadline. False: the link broke or was cut.
bool Flush(PGconn* conn);
// The statement ran (a command, or rows returned).
bool Ok(const PGresult* r);
// The SQLSTATE of a failed statement; "" when there is none (the connection broke).
std::string SqlState(const PGresult* r);
// The first line of libpq's message for a failed statement or connection, without the
// "ERROR:"/"FATAL:" tag.
std::string FirstLine(const char* message);

// Field of row r, column c, as text ("" for NULL).
inline std::string Text(const PGresult* res, int r, int c) {
  return PQgetisnull(res, r, c) ? std::string() : std::string(PQgetvalue(res, r, c));
}
long long Int(const PGresult* res, int r, int c);
inline bool Bool(const PGresult* res, int r, int c) {
  return !PQgetisnull(res, r, c) && PQgetvalue(res, r, c)[0] == 't';
}

}  // namespace callforge::fleet
