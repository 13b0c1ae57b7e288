#include "fleet/pg.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace callforge::fleet {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::chrono::milliseconds tDeadline{60000};
thread_local const std::atomic<int64_t>* tStopAt = nullptr;
thread_local bool tExpired = false;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t DeadlineFromNow(std::chrono::milliseconds limit) {
  return NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

// Milliseconds poll may wait before the deadline or the stop, at most a quarter of a second so
// that a stop set meanwhile is seen soon; -1 when either has passed.
int WaitMs(int64_t deadlineNs) {
  int64_t end = deadlineNs;
  if (tStopAt) {
    const int64_t stop = tStopAt->load(std::memory_order_relaxed);
    if (stop != 0 && stop < end) end = stop;
  }
  const int64_t left = end - NowNs();
  if (left <= 0) return -1;
  return static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 250));
}

// The statement is cancelled on the server (the request goes over a connection of its own and
// may itself wait on a dead link, hence its own thread) and this connection is cut: libpq then
// finds it closed and marks it bad, as for any broken link.
void Cut(PGconn* conn) {
  tExpired = true;
  if (PGcancel* cancel = PQgetCancel(conn)) {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof(error));
      PQfreeCancel(cancel);
    }).detach();
  }
  const int fd = PQsocket(conn);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  PQconsumeInput(conn);
}

// Waits until one of events is ready on the connection's socket; false: the deadline or the
// stop passed, and the connection was cut.
bool WaitSocket(PGconn* conn, short events, int64_t deadlineNs) {
  const int ms = WaitMs(deadlineNs);
  if (ms < 0) {
    Cut(conn);
    return false;
  }
  pollfd p{PQsocket(conn), events, 0};
  if (p.fd >= 0) poll(&p, 1, ms);
  return true;
}

// Until a result can be taken without blocking. False: the link was cut.
bool AwaitResult(PGconn* conn, int64_t deadlineNs) {
  while (PQisBusy(conn)) {
    if (PQsocket(conn) < 0) return true;  // broken: PQgetResult says so
    if (!WaitSocket(conn, POLLIN, deadlineNs)) return false;
    if (PQconsumeInput(conn) == 0) return true;
  }
  return true;
}

// PQexec's way with the results of what was sent: the first that failed, else the last; a COPY
// at once.
PgResult Collect(PGconn* conn, bool sent) {
  if (!sent) return nullptr;
  const int64_t deadline = DeadlineFromNow(tDeadline);
  PgResult kept;
  for (;;) {
    if (!AwaitResult(conn, deadline)) return nullptr;
    PgResult r(PQgetResult(conn));
    if (!r) break;
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) return r;
    const bool failed = s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE;
    if (!kept || failed || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  return kept;
}

struct Bound {
  std::vector<const char*> Values;
  template <typename List>
  explicit Bound(const List& params) {
    Values.reserve(params.size());
    for (const PgParam& p : params) Values.push_back(p.IsNull ? nullptr : p.Value.c_str());
  }
};

}  // namespace

void SetRoundTripDeadline(std::chrono::milliseconds limit) {
  tDeadline = limit;
}
std::chrono::milliseconds RoundTripDeadline() {
  return tDeadline;
}
void StopRoundTripsBy(const std::atomic<int64_t>* stopAt) {
  tStopAt = stopAt;
}
bool RoundTripExpired() {
  return tExpired;
}

PgConn Connect(const std::vector<std::pair<const char*, const char*>>& defaults,
               const std::string& conninfo, std::chrono::milliseconds connectTimeout) {
  tExpired = false;
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : defaults) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 1));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  // connect_timeout as the string or the environment sets it (at least 2 s, as libpq has it),
  // for each host the string names.
  std::chrono::milliseconds perHost = connectTimeout;
  size_t hosts = 1;
  if (PQconninfoOption* used = PQconninfo(conn.get())) {
    for (PQconninfoOption* o = used; o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      if (std::strcmp(o->keyword, "connect_timeout") == 0) {
        const long seconds = std::strtol(o->val, nullptr, 10);
        if (seconds > 0) perHost = std::chrono::seconds(std::max(seconds, 2L));
      } else if (std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0) {
        hosts = std::max<size_t>(hosts, 1 + std::count(o->val, o->val + std::strlen(o->val), ','));
      }
    }
    PQconninfoFree(used);
  }
  const int64_t deadline = DeadlineFromNow(perHost * static_cast<int>(hosts));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const int ms = WaitMs(deadline);
    if (ms < 0) {
      tExpired = true;
      return nullptr;
    }
    pollfd p{PQsocket(conn.get()), state == PGRES_POLLING_READING ? short(POLLIN) : short(POLLOUT),
             0};
    if (p.fd >= 0 && poll(&p, 1, ms) == 0) continue;
    state = PQconnectPoll(conn.get());
  }
  return conn;
}

PgResult Exec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params) {
  tExpired = false;
  Bound b(params);
  return Collect(conn, PQsendQueryParams(conn, sql, static_cast<int>(b.Values.size()), nullptr,
                                         b.Values.data(), nullptr, nullptr, 0) == 1);
}

PgResult ExecParams(PGconn* conn, const char* sql, const std::vector<PgParam>& params) {
  tExpired = false;
  Bound b(params);
  return Collect(conn, PQsendQueryParams(conn, sql, static_cast<int>(b.Values.size()), nullptr,
                                         b.Values.data(), nullptr, nullptr, 0) == 1);
}

PgResult ExecPrepared(PGconn* conn, const char* name, std::initializer_list<PgParam> params) {
  tExpired = false;
  Bound b(params);
  return Collect(conn, PQsendQueryPrepared(conn, name, static_cast<int>(b.Values.size()),
                                           b.Values.data(), nullptr, nullptr, 0) == 1);
}

PgResult ExecSimple(PGconn* conn, const char* sql) {
  tExpired = false;
  return Collect(conn, PQsendQuery(conn, sql) == 1);
}

PgResult Prepare(PGconn* conn, const char* name, const char* sql) {
  tExpired = false;
  return Collect(conn, PQsendPrepare(conn, name, sql, 0, nullptr) == 1);
}

PgResult NextResult(PGconn* conn) {
  tExpired = false;
  if (!AwaitResult(conn, DeadlineFromNow(tDeadline))) return nullptr;
  return PgResult(PQgetResult(conn));
}

bool Flush(PGconn* conn) {
  tExpired = false;
  const int64_t deadline = DeadlineFromNow(tDeadline);
  for (;;) {
    const int left = PQflush(conn);
    if (left == 0) return true;
    if (left < 0) return false;
    // The server may answer (an error) while we send: read it, or it could wait on us.
    if (!WaitSocket(conn, POLLOUT | POLLIN, deadline)) return false;
    if (PQconsumeInput(conn) == 0) return false;
  }
}

bool Ok(const PGresult* r) {
  if (!r) return false;
  const ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string SqlState(const PGresult* r) {
  if (!r) return {};
  const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return s ? s : "";
}

std::string FirstLine(const char* message) {
  std::string m = message ? message : "";
  const size_t nl = m.find('\n');
  if (nl != std::string::npos) m.resize(nl);
  for (const char* tag : {"ERROR:  ", "FATAL:  "})
    if (m.rfind(tag, 0) == 0) m.erase(0, std::char_traits<char>::length(tag));
  while (!m.empty() && (m.back() == ' ' || m.back() == '\r')) m.pop_back();
  return m;
}

long long Int(const PGresult* res, int r, int c) {
  if (PQgetisnull(res, r, c)) return 0;
  return std::strtoll(PQgetvalue(res, r, c), nullptr, 10);
}

}  // namespace callforge::fleet
