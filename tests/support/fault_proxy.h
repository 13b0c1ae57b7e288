// A TCP proxy on 127.0.0.1 (a port the kernel picks) in front of the private PostgreSQL server
// of the tests, which listens on a Unix socket only, for links that misbehave on purpose:
//
//   - Freeze(true): stops forwarding in both directions and accepting, closing nothing (a server
//     that stops answering, a half-open connection, a stateful firewall that forgot the flow);
//   - DropAfterCommit(n): every n-th answer to a write (a CommandComplete of INSERT, UPDATE or
//     DELETE up to the ReadyForQuery that ends its transaction) is held back and both sides of
//     that connection are closed: the server has committed, the client never hears of it;
//   - CancelRunning(): a cancel request for the statement each connection's backend runs now,
//     as a statement_timeout or an administrator's pg_cancel_backend would;
//   - DropAll(): every connection closed at once.
//
// It reads the server's side of each connection message by message (to see commits and the
// backend's cancel key), so the clients must not ask for TLS or GSS encryption: Conninfo() says
// sslmode=disable gssencmode=disable.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace callforge::test {

class FaultProxy {
 public:
  // socketDir: the server's Unix socket folder (PgCluster::SocketDir()), port 5432.
  explicit FaultProxy(std::string socketDir);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens and starts forwarding; false: Why() says why.
  bool Start();
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // A connection string through the proxy.
  std::string Conninfo(const std::string& db, const std::string& user) const;

  void Freeze(bool frozen);
  void DropAfterCommit(unsigned everyNth);
  // Cancel requests sent, one per connection whose backend is known.
  unsigned CancelRunning();
  void DropAll();

  // Connections closed after a commit so far, and connections accepted so far.
  uint64_t DroppedAfterCommit() const { return droppedAfterCommit_; }
  uint64_t Accepted() const { return accepted_; }

 private:
  struct Link;
  void Run();
  void Wake();
  bool PumpClient(Link& l);
  bool PumpServer(Link& l);

  std::string socketPath_;
  std::string why_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, frozen_{false}, dropAll_{false};
  std::atomic<unsigned> dropEvery_{0};
  std::atomic<uint64_t> writes_{0}, droppedAfterCommit_{0}, accepted_{0};
  std::mutex mutex_;                               // keys_
  std::vector<std::pair<int32_t, int32_t>> keys_;  // backend pid and secret, of live links
  std::vector<Link*> links_;                       // proxy thread only
  std::thread thread_;
};

}  // namespace callforge::test
