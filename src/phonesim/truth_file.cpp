#include "phonesim/truth_file.h"

#include <cstdio>
#include <cstdlib>

#include "phonesim/codec.h"

namespace phonesim {

namespace {

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Answer:
      return "answer";
    case Outcome::NoAnswer:
      return "no-answer";
    case Outcome::NoCarrier:
      return "no-carrier";
    case Outcome::Unreachable:
      return "unreachable";
    case Outcome::Refused:
      return "refused";
  }
  return "?";
}

const char* EndName(CallEnd e) {
  switch (e) {
    case CallEnd::Active:
      return "active";
    case CallEnd::FarHangUp:
      return "far-hangup";
    case CallEnd::LocalHangUp:
      return "local-hangup";
    case CallEnd::NoCarrier:
      return "no-carrier";
    case CallEnd::Missed:
      return "missed";
    case CallEnd::Restart:
      return "restart";
    case CallEnd::Vanished:
      return "vanished";
  }
  return "?";
}

std::string Ms(uint64_t ms) {
  return ms == kNever ? "-1" : std::to_string(ms);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '#' || c == '+' || c == '.' || c == '_' || c == '-') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string UnescapeText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void WriteTruth(std::ostream& out, unsigned port, const SimPhone& phone) {
  const std::string p = " port=" + std::to_string(port);
  out << "phone" << p << " restarts=" << phone.Restarts() << " missed=" << phone.MissedCalls()
      << " calls=" << phone.Calls().size() << " sms=" << phone.Messages().size()
      << " uploads=" << phone.Uploads().size() << "\n";
  for (size_t i = 0; i < phone.Calls().size(); ++i) {
    const CallTruth& c = phone.Calls()[i];
    out << "call" << p << " index=" << i << " dir=" << (c.Dir == Direction::Out ? "out" : "in")
        << " number=" << EscapeText(c.Number) << " planned=" << OutcomeName(c.Planned)
        << " end=" << EndName(c.End) << " start_ms=" << Ms(c.StartMs) << " ring_ms=" << Ms(c.RingMs)
        << " connect_ms=" << Ms(c.ConnectMs) << " end_ms=" << Ms(c.EndMs)
        << " keys=" << EscapeText(c.Keys) << " prompt=" << (c.PromptPlayed ? 1 : 0)
        << " prompt_start_ms=" << Ms(c.PromptStartMs) << " prompt_stop_ms=" << Ms(c.PromptStopMs)
        << " record_start_ms=" << Ms(c.RecordStartMs) << " blocks=" << c.AudioBlocks
        << " audio_len=" << c.Audio.size() << " audio=" << HexEncode(c.Audio.data(), c.Audio.size())
        << "\n";
  }
  for (size_t i = 0; i < phone.Messages().size(); ++i) {
    const SmsTruth& s = phone.Messages()[i];
    out << "sms" << p << " index=" << i << " ms=" << s.Ms
        << " mode=" << (s.Mode == SmsMode::Text ? "text" : "pdu")
        << " number=" << EscapeText(s.Number) << " type=" << s.AddressType
        << " accepted=" << (s.Accepted ? 1 : 0) << " reference=" << s.Reference
        << " declared=" << s.DeclaredLength << " dcs=" << s.Dcs
        << " raw=" << HexEncode(reinterpret_cast<const uint8_t*>(s.Raw.data()), s.Raw.size())
        << " text=" << EscapeText(s.Utf8) << " error=" << EscapeText(s.Error) << "\n";
  }
  for (size_t i = 0; i < phone.Uploads().size(); ++i) {
    const UploadTruth& u = phone.Uploads()[i];
    out << "upload" << p << " index=" << i << " ms=" << u.StartMs
        << " announced=" << u.AnnouncedLength << " block=" << u.BlockSize << " blocks=" << u.Blocks
        << " bad=" << u.BadChecksums << " refused=" << u.Refused
        << " complete=" << (u.Complete() ? 1 : 0)
        << " bytes=" << HexEncode(u.Bytes.data(), u.Bytes.size()) << "\n";
  }
}

std::string TruthRecord::Text(const std::string& key) const {
  auto it = Fields.find(key);
  return it == Fields.end() ? std::string() : UnescapeText(it->second);
}

int64_t TruthRecord::Number(const std::string& key) const {
  auto it = Fields.find(key);
  if (it == Fields.end() || it->second.empty()) return -1;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  return *end ? -1 : v;
}

std::vector<uint8_t> TruthRecord::Bytes(const std::string& key) const {
  std::vector<uint8_t> out;
  auto it = Fields.find(key);
  if (it != Fields.end()) HexDecode(it->second, out);
  return out;
}

bool ParseTruthRecord(std::string_view line, TruthRecord& out) {
  out = TruthRecord{};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t pos = line.find(' ');
  out.Kind = std::string(line.substr(0, pos));
  if (out.Kind.empty()) return false;
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = line.find(' ', start);
    const std::string_view item =
        line.substr(start, pos == std::string_view::npos ? pos : pos - start);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    out.Fields[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  return true;
}

std::vector<TruthRecord> ReadTruthText(std::string_view text) {
  std::vector<TruthRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    TruthRecord r;
    if (ParseTruthRecord(text.substr(start, end - start), r)) records.push_back(std::move(r));
    start = end + 1;
  }
  return records;
}

std::string FormatLogEntry(unsigned port, const LogEntry& entry) {
  std::string line = std::to_string(entry.Ms) + " COM" + std::to_string(port) +
                     (entry.FromProgram ? " <- " : " -> ");
  for (char ch : entry.Bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      line += hex;
    } else {
      line += ch;
    }
  }
  return line + "\n";
}

}  // namespace phonesim
