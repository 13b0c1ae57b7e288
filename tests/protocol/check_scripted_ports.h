// A FakePortDriver whose phones answer from a table: each command the program writes (up to its
// CR) is time-stamped and, when the table has an answer for it, the answer is queued for the
// program's next read. A command missing from the table goes unanswered, which is how the fault
// paths are set up.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_port_driver.h"

namespace callforge::test {

class ScriptedPorts : public FakePortDriver {
 public:
  struct Command {
    uint64_t Ms;
    unsigned Port;
    std::string Text;  // without the CR
  };

  // The answers of a phone that passes the check.
  static std::map<std::string, std::string> GoodPhone() {
    return {
        {"ATI", "\r\nK274Q_WMB_PC_IVR\r\n\r\nOK\r\n"},
        {"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CGSN", "\r\n861234567890123\r\n\r\nOK\r\n"},
        {"AT+CIMI", "\r\n460001234567890\r\n\r\nOK\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 21,99\r\n\r\nOK\r\n"},
        {"AT+NREC?", "\r\n+NREC: 0\r\n\r\nOK\r\n"},
        {"AT+PLAYWAV=2", "\r\nOK\r\n"},
        {"AT+PLAYWAV=0", "\r\nOK\r\n"},
        {"AT+ENDTMF=1", "\r\nOK\r\n"},
        {"AT+ENDTMF=0", "\r\nOK\r\n"},
        {"AT&W", "\r\nOK\r\n"},
    };
  }

  long Write(PortHandle handle, const uint8_t* data, size_t n) override {
    long r = FakePortDriver::Write(handle, data, n);
    const unsigned port = static_cast<unsigned>(handle);
    std::string& pending = pending_[port];
    pending.append(reinterpret_cast<const char*>(data), n);
    size_t cr;
    while ((cr = pending.find('\r')) != std::string::npos) {
      std::string text = pending.substr(0, cr);
      pending.erase(0, cr + 1);
      Commands.push_back({Now ? *Now : 0, port, text});
      if (OnCommand) OnCommand(port, text);
      auto it = Answers[port].find(text);
      if (it != Answers[port].end()) Send(port, it->second);
    }
    return r;
  }

  // Times at which the command went out.
  std::vector<uint64_t> TimesOf(const std::string& text) const {
    std::vector<uint64_t> t;
    for (const auto& c : Commands)
      if (c.Text == text) t.push_back(c.Ms);
    return t;
  }

  const uint64_t* Now = nullptr;
  std::map<unsigned, std::map<std::string, std::string>> Answers;  // by port
  std::vector<Command> Commands;
  // Called with each command before it is answered: a phone whose answers change over time.
  std::function<void(unsigned port, const std::string& text)> OnCommand;

 private:
  std::map<unsigned, std::string> pending_;
};

}  // namespace callforge::test
