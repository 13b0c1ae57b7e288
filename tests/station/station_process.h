// Real programs in child processes for the station's tests: callforge-station itself, and the
// simulated phones of callforge-phonesim on pseudo-terminals, with their ground truth.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "phonesim/truth_file.h"

namespace callforge::test {

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

// A fresh scratch folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One run of callforge-station: its exit status and what it wrote.
class StationRun {
 public:
  // Starts the station with args; comDir becomes CALLFORGE_COM_DIR; standard output and error
  // go to files in outDir. With pipeTo (a shell command such as "head -n 7"), standard output
  // goes through that command first, the two in a process group of their own as a shell's
  // pipeline; the exit status is still the station's. pipeTo "closed" starts the station with
  // its standard output closed.
  StationRun(const std::vector<std::string>& args, const std::string& comDir,
             const std::string& outDir, const std::string& pipeTo = "");
  ~StationRun();
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  // Waits at most ms for the end; the exit status, or -1 (killed by a signal or still running).
  int Wait(int ms);
  bool Running();
  void Signal(int sig);
  // sig to every process of the pipeline, as a terminal's Ctrl-C does.
  void SignalGroup(int sig);
  int TermSignal() const { return termSignal_; }
  std::string Out() const { return ReadWholeFile(out_); }
  std::string Err() const { return ReadWholeFile(err_); }
  // The JSON lines of standard output (--json); a line that is no JSON fails the test.
  std::vector<nlohmann::json> Events() const;
  // Waits until an event of that kind shows that pred holds; false after ms.
  bool WaitForEvent(const std::function<bool(const nlohmann::json&)>& pred, int ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int termSignal_ = 0;
  bool group_ = false;
  std::string out_;
  std::string err_;
};

// callforge-station with its standard output on a pseudo-terminal of columns, TERM set to term.
class StationOnTerminal {
 public:
  StationOnTerminal(const std::vector<std::string>& args, const std::string& comDir,
                    const std::string& outDir, const std::string& term, unsigned columns);
  ~StationOnTerminal();
  // The terminal becomes columns wide, and the station is told (SIGWINCH) as a terminal does.
  void Resize(unsigned columns);
  // Waits at most ms for the end; the exit status, or -1.
  int Wait(int ms);
  // Everything the station wrote to the terminal so far.
  std::string Screen();
  std::string Err() const { return ReadWholeFile(err_); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
  std::string err_;
};

// callforge-phonesim with its phones; they stay until the object goes.
class PhoneSim {
 public:
  PhoneSim(std::vector<std::string> args, const std::string& comDir, const std::string& truth);
  ~PhoneSim();
  // True once every port listed has its link.
  bool WaitReady(const std::vector<unsigned>& ports, int ms);
  // The ground truth as of now (the tool writes it on SIGUSR1).
  std::vector<phonesim::TruthRecord> Truth();

 private:
  pid_t pid_ = -1;
  std::string comDir_;
  std::string truth_;
};

std::vector<phonesim::TruthRecord> OfKind(const std::vector<phonesim::TruthRecord>& truth,
                                          const std::string& kind);

// devcfg.txt with short limits, so a real-time job takes seconds.
std::string ShortSettings(unsigned maxTalking = 30);

// A WAV file of samples 16-bit samples at rate with channels.
std::string MakeWave(unsigned rate, unsigned channels, unsigned bits, unsigned frames);

}  // namespace callforge::test
