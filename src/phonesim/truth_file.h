// The ground truth of simulated phones as text, one record per line, and the reader for it:
//   phone port=3 restarts=0 missed=1 gone=0
//   call port=3 index=0 dir=out number=10086 planned=answer end=far-hangup ... audio=<hex>
//   sms port=3 index=0 mode=pdu number=13800138000 ... text=<%XX-escaped UTF-8>
//   upload port=3 index=0 announced=1200 ... bytes=<hex>
// Text values are %XX-escaped (every byte outside A-Z a-z 0-9 * # + . _ -), byte values are
// hexadecimal, a time that never came is -1.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/sim_phone.h"

namespace phonesim {

void WriteTruth(std::ostream& out, unsigned port, const SimPhone& phone);

struct TruthRecord {
  std::string Kind;
  std::map<std::string, std::string> Fields;  // values as written (still escaped / hex)

  bool Has(const std::string& key) const { return Fields.count(key) != 0; }
  std::string Text(const std::string& key) const;            // unescaped
  int64_t Number(const std::string& key) const;              // -1 when missing
  std::vector<uint8_t> Bytes(const std::string& key) const;  // from hex
};

// False for an empty or malformed line.
bool ParseTruthRecord(std::string_view line, TruthRecord& out);
std::vector<TruthRecord> ReadTruthText(std::string_view text);

std::string EscapeText(std::string_view text);
std::string UnescapeText(std::string_view text);

// A line of the log: "<ms> COM<port> <- bytes" (from the program) or "->" (from the phone),
// control bytes escaped as \r, \n, \xNN.
std::string FormatLogEntry(unsigned port, const LogEntry& entry);

}  // namespace phonesim
