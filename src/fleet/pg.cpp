#include "fleet/pg.h"

#include <cstdlib>
#include <vector>

namespace callforge::fleet {

namespace {

struct Bound {
  std::vector<const char*> Values;
  explicit Bound(std::initializer_list<PgParam> params) {
    Values.reserve(params.size());
    for (const PgParam& p : params) Values.push_back(p.IsNull ? nullptr : p.Value.c_str());
  }
};

}  // namespace

PgResult Exec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params) {
  Bound b(params);
  return PgResult(PQexecParams(conn, sql, static_cast<int>(b.Values.size()), nullptr,
                               b.Values.data(), nullptr, nullptr, 0));
}

PgResult ExecPrepared(PGconn* conn, const char* name, std::initializer_list<PgParam> params) {
  Bound b(params);
  return PgResult(PQexecPrepared(conn, name, static_cast<int>(b.Values.size()), b.Values.data(),
                                 nullptr, nullptr, 0));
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
