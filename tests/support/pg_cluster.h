// A private PostgreSQL server for one test program: initdb into a scratch folder, the socket in
// that folder, no TCP listener. The server refuses to run as root, so under root it runs as the
// unprivileged user "nobody", which then owns the folder. It is stopped by the destructor, at
// exit, on a fatal signal (a failed assertion that aborts, Ctrl-C), and by a guard process when
// the program is killed outright (a test's time limit), so no server outlives its test program.
//
//   PgCluster pg;
//   if (!pg.Available()) GTEST_SKIP() << pg.Why();
//   ASSERT_TRUE(pg.Start()) << pg.Why();
//   FleetStore s; s.Open(pg.Conninfo("callforge"));
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace callforge::test {

class PgCluster {
 public:
  // extraConfig: lines added to postgresql.conf (max_connections, say).
  explicit PgCluster(std::vector<std::string> extraConfig = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The server's programs are installed (/usr/lib/postgresql/*/bin); Why() says what is missing.
  bool Available() const { return !bin_.empty(); }
  const std::string& Why() const { return why_; }

  // Creates the cluster on first use, then starts the server and waits until it takes
  // connections. False: Why() says why.
  bool Start();
  // Stops the server (fast shutdown: sessions are cut, as a crash of the server would).
  bool Stop();
  bool Running() const { return running_; }

  // A libpq connection string to database db as user (the cluster's superuser by default).
  std::string Conninfo(const std::string& db = "postgres", const std::string& user = "") const;
  // Runs SQL as the superuser through psql; false on any error (Why() has psql's output).
  bool Psql(const std::string& sql, const std::string& db = "postgres");
  // Lines the superuser puts in front of pg_hba.conf (before the trust line), then reloads.
  bool AddHbaLines(const std::string& lines);
  const std::string& SocketDir() const { return dir_; }
  static const char* Superuser() { return "cfadmin"; }

 private:
  bool Run(const std::vector<std::string>& argv, std::string* output = nullptr);
  bool WriteFile(const std::string& path, const std::string& text);

  std::string bin_;
  std::string dir_;
  std::string why_;
  std::vector<std::string> extra_;
  bool created_ = false;
  bool running_ = false;
  bool asOther_ = false;  // running as root: the server runs as "nobody"
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int guardFd_ = -1;  // the guard ends the server when this closes with the program
  pid_t guardPid_ = 0;
};

}  // namespace callforge::test
