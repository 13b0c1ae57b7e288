// Small owners for libpq's handles, and the one way statements are run: every value is a bound
// parameter, never text pasted into SQL.
#pragma once

#include <libpq-fe.h>

#include <initializer_list>
#include <memory>
#include <string>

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
  PgParam(const char* v) : Value(v), IsNull(v == nullptr) {}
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

// Runs sql with params bound (PQexecParams). The result is null only when libpq could not
// allocate one; check Ok() for the outcome.
PgResult Exec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {});
// Runs the statement prepared under name.
PgResult ExecPrepared(PGconn* conn, const char* name, std::initializer_list<PgParam> params);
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
