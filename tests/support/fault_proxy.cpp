#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace callforge::test {

namespace {

uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void PutBe32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct FaultProxy::Link {
  int Client = -1, Server = -1;
  std::string FromServer;  // bytes read from the server, not yet a whole message
  std::string Batch;       // whole messages held until the server waits for the client
  bool BatchWrites = false;
  int32_t Pid = 0, Key = 0;
};

FaultProxy::FaultProxy(std::string socketDir)
    : socketPath_(std::move(socketDir) + "/.s.PGSQL.5432") {}

FaultProxy::~FaultProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  for (Link* l : links_) {
    close(l->Client);
    close(l->Server);
    delete l;
  }
  if (listen_ >= 0) close(listen_);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

bool FaultProxy::Start() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listen_, 256) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    why_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

std::string FaultProxy::Conninfo(const std::string& db, const std::string& user) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=" + user +
         " sslmode=disable gssencmode=disable";
}

void FaultProxy::Wake() {
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &c, 1);
  }
}

void FaultProxy::Freeze(bool frozen) {
  frozen_ = frozen;
  Wake();
}

void FaultProxy::DropAfterCommit(unsigned everyNth) {
  dropEvery_ = everyNth;
}

void FaultProxy::DropAll() {
  dropAll_ = true;
  Wake();
}

unsigned FaultProxy::CancelRunning() {
  std::vector<std::pair<int32_t, int32_t>> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys = keys_;
  }
  unsigned sent = 0;
  for (const auto& [pid, key] : keys) {
    const int fd = ConnectUnix(socketPath_);
    if (fd < 0) continue;
    char packet[16];
    PutBe32(packet, 16);
    PutBe32(packet + 4, 80877102);  // the cancel request code
    PutBe32(packet + 8, static_cast<uint32_t>(pid));
    PutBe32(packet + 12, static_cast<uint32_t>(key));
    if (SendAll(fd, packet, sizeof(packet))) {
      ++sent;
      char b;
      while (read(fd, &b, 1) > 0) {  // the server closes once it has read it
      }
    }
    close(fd);
  }
  return sent;
}

bool FaultProxy::PumpClient(Link& l) {
  char buffer[16384];
  const ssize_t n = read(l.Client, buffer, sizeof(buffer));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  return SendAll(l.Server, buffer, static_cast<size_t>(n));
}

// Whole messages from the server go out when the server then waits for the client (ready for
// a query, COPY, authentication), so an answer is held or forwarded whole.
bool FaultProxy::PumpServer(Link& l) {
  char buffer[16384];
  const ssize_t n = read(l.Server, buffer, sizeof(buffer));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  l.FromServer.append(buffer, static_cast<size_t>(n));
  size_t at = 0;
  while (l.FromServer.size() - at >= 5) {
    const char type = l.FromServer[at];
    const size_t size = 1 + Be32(l.FromServer.data() + at + 1);
    if (size < 5 || l.FromServer.size() - at < size) break;
    const char* body = l.FromServer.data() + at + 5;
    if (type == 'K' && size >= 13) {
      l.Pid = static_cast<int32_t>(Be32(body));
      l.Key = static_cast<int32_t>(Be32(body + 4));
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.emplace_back(l.Pid, l.Key);
    } else if (type == 'C') {
      const std::string tag(body, strnlen(body, size - 5));
      for (const char* w : {"INSERT", "UPDATE", "DELETE", "COMMIT"})
        if (tag.rfind(w, 0) == 0) l.BatchWrites = true;
    }
    l.Batch.append(l.FromServer, at, size);
    at += size;
    if (type == 'Z') {
      const bool idle = size >= 6 && body[0] == 'I';
      const unsigned every = dropEvery_;
      if (idle && l.BatchWrites && every > 0 && ++writes_ % every == 0) {
        ++droppedAfterCommit_;
        return false;
      }
      if (idle) l.BatchWrites = false;
    }
    if (type == 'Z' || type == 'G' || type == 'H' || type == 'W' || type == 'R' || type == 'E') {
      if (!SendAll(l.Client, l.Batch.data(), l.Batch.size())) return false;
      l.Batch.clear();
    }
  }
  l.FromServer.erase(0, at);
  return true;
}

void FaultProxy::Run() {
  auto drop = [this](Link* l) {
    close(l->Client);
    close(l->Server);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.erase(std::remove(keys_.begin(), keys_.end(), std::make_pair(l->Pid, l->Key)),
                  keys_.end());
    }
    delete l;
  };
  while (!stop_) {
    if (dropAll_.exchange(false)) {
      for (Link* l : links_) drop(l);
      links_.clear();
    }
    const bool frozen = frozen_;
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (!frozen) {
      fds.push_back({listen_, POLLIN, 0});
      for (Link* l : links_) {
        fds.push_back({l->Client, POLLIN, 0});
        fds.push_back({l->Server, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char b[64];
      while (read(wake_[0], b, sizeof(b)) > 0) {
      }
    }
    if (frozen || frozen_) continue;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        const int s = ConnectUnix(socketPath_);
        if (s < 0) {
          close(c);
        } else {
          const int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          links_.push_back(new Link{c, s, {}, {}, false, 0, 0});
          ++accepted_;
        }
      }
    }
    // The links polled above are the first ones of links_ (new ones were appended).
    std::vector<Link*> keep;
    for (size_t i = 0; i < links_.size(); ++i) {
      Link* l = links_[i];
      bool ok = true;
      if (2 + 2 * i + 1 < fds.size()) {
        const pollfd& pc = fds[2 + 2 * i];
        const pollfd& ps = fds[3 + 2 * i];
        if (pc.revents & (POLLIN | POLLHUP | POLLERR)) ok = PumpClient(*l);
        if (ok && (ps.revents & (POLLIN | POLLHUP | POLLERR))) ok = PumpServer(*l);
      }
      if (ok)
        keep.push_back(l);
      else
        drop(l);
    }
    links_.swap(keep);
  }
}

}  // namespace callforge::test
