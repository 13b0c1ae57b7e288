#include "records/wave_file.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace callforge {

namespace {

// Each character's 6-bit value, already in its place of the 24-bit group, one table per place;
// anything outside the alphabet carries kBad, so one test per group finds it.
constexpr uint32_t kBad = 0x01000000;

constexpr std::array<uint32_t, 256> MakeTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint32_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i << shift;
  return t;
}

constexpr auto kPlace0 = MakeTable(18);
constexpr auto kPlace1 = MakeTable(12);
constexpr auto kPlace2 = MakeTable(6);
constexpr auto kPlace3 = MakeTable(0);

bool InAlphabet(uint8_t c) {
  return kPlace3[c] != kBad;
}

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutWaveHeader(uint8_t* p) {
  std::memcpy(p, "RIFF", 4);
  PutLe32(p + 4, 0);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  PutLe32(p + 16, 16);
  PutLe16(p + 20, 1);      // PCM
  PutLe16(p + 22, 1);      // one channel
  PutLe32(p + 24, 8000);   // samples per second
  PutLe32(p + 28, 16000);  // bytes per second
  PutLe16(p + 32, 2);      // bytes per frame
  PutLe16(p + 34, 16);     // bits per sample
  std::memcpy(p + 36, "data", 4);
  PutLe32(p + 40, 0);
}

// Writes the RIFF and data sizes that the file's length gives; audio past what the header can
// describe is left out of the sizes rather than let them wrap round to a few bytes.
bool PutSizes(std::FILE* file) {
  if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long length = std::ftell(file);
  if (length < static_cast<long>(kWaveHeaderSize)) return false;
  const uint64_t audio = static_cast<uint64_t>(length) - kWaveHeaderSize;
  const uint32_t dataSize = audio < kWaveDataMax ? static_cast<uint32_t>(audio) : kWaveDataMax;
  uint8_t riff[4], data[4];
  PutLe32(riff, dataSize + kWaveHeaderSize - 8);
  PutLe32(data, dataSize);
  return std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(riff, 1, 4, file) == 4 &&
         std::fseek(file, 40, SEEK_SET) == 0 && std::fwrite(data, 1, 4, file) == 4 &&
         std::fflush(file) == 0;
}

void Report(EngineUi* ui, const char* text, int slot) {
  if (ui) ui->MessageBox(text, slot);
}

}  // namespace

long DecodeBase64(const uint8_t* text, size_t n, uint8_t* out) {
  if (n % 4 != 0) return -1;
  if (n == 0) return 0;
  if (!text || !out) return -1;
  uint8_t* o = out;
  // Only the last group may carry the padding: every group before it gives three bytes.
  const uint8_t* const padded = text[n - 1] == '=' ? text + n - 4 : text + n;
  for (const uint8_t* p = text; p < padded; p += 4) {
    const uint32_t v = kPlace0[p[0]] | kPlace1[p[1]] | kPlace2[p[2]] | kPlace3[p[3]];
    if (v & kBad) return -1;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  if (padded != text + n) {
    // "xx==" gives one byte, "xxx=" two.
    const uint8_t* p = padded;
    const bool two = p[2] != '=';
    const uint32_t v = kPlace0[p[0]] | kPlace1[p[1]] | (two ? kPlace2[p[2]] : 0);
    if (v & kBad) return -1;
    *o++ = static_cast<uint8_t>(v >> 16);
    if (two) *o++ = static_cast<uint8_t>(v >> 8);
  }
  return o - out;
}

bool IsAudioLine(const uint8_t* text, size_t n) {
  if (n == 0 || n % 4 != 0) return false;
  size_t body = n;
  if (text[n - 1] == '=') body = text[n - 2] == '=' ? n - 2 : n - 1;
  for (size_t i = 0; i < body; ++i)
    if (!InAlphabet(text[i])) return false;
  return true;
}

void ResetAudioBlocks(AudioBlockDecoder& d) {
  d.Length = 0;
  d.Open = false;
  d.Ended = false;
  d.Dropped = false;
}

AudioLine FeedAudioLine(AudioBlockDecoder& d, const uint8_t* text, size_t n) {
  if (n >= 7 && std::memcmp(text, "+NRECD:", 7) == 0) {
    // A new report starts a new block; an unfinished one before it is given up.
    d.Open = true;
    d.Length = 0;
    d.Ended = false;
    d.Dropped = false;
    return AudioLine::Other;
  }
  if (!d.Open) return AudioLine::Other;
  if (n == 0) {
    d.Open = false;
    return d.Length > 0 && !d.Dropped ? AudioLine::BlockDone : AudioLine::Audio;
  }
  if (n % 4 != 0) return AudioLine::Other;
  if (d.Ended || d.Dropped) return IsAudioLine(text, n) ? AudioLine::Audio : AudioLine::Other;
  if (n / 4 * 3 <= kWaveDecodeMax - d.Length) {
    const long got = DecodeBase64(text, n, d.Pcm + d.Length);
    if (got < 0) return AudioLine::Other;
    d.Length += static_cast<uint32_t>(got);
    if (d.Length >= kWaveDecodeMax) d.Dropped = true;
    if (text[n - 1] == '=') d.Ended = true;
    return AudioLine::Audio;
  }
  if (!IsAudioLine(text, n)) return AudioLine::Other;
  d.Dropped = true;  // could never decode to a block of an acceptable size
  return AudioLine::Audio;
}

std::FILE* CreateWaveFile(const char* fileName, WaveCreate mode) {
  if (!fileName) return nullptr;
  std::FILE* file = std::fopen(fileName, mode == WaveCreate::New ? "wbxe" : "wbe");
  if (!file) return nullptr;
  // Unbuffered: every block is in the file as soon as it is decoded.
  std::setvbuf(file, nullptr, _IONBF, 0);
  uint8_t header[kWaveHeaderSize];
  PutWaveHeader(header);
  if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header)) {
    // No file without its header: the repair of the next start could make nothing of it. Only
    // a file this call made is taken away (the name given may be a device).
    const int e = errno;
    std::fclose(file);
    if (mode == WaveCreate::New) std::remove(fileName);
    errno = e;
    return nullptr;
  }
  return file;
}

bool AppendWaveData(std::FILE* file, const uint8_t* pcm, size_t n) {
  return file && (n == 0 || std::fwrite(pcm, 1, n, file) == n);
}

bool CloseWaveFile(std::FILE* file) {
  if (!file) return false;
  const bool sized = PutSizes(file);
  const bool closed = std::fclose(file) == 0;
  return sized && closed;
}

bool RepairWaveFile(const char* fileName) {
  if (!fileName) return false;
  std::FILE* file = std::fopen(fileName, "r+be");
  if (!file) return false;
  uint8_t header[kWaveHeaderSize];
  const bool ours = std::fread(header, 1, sizeof(header), file) == sizeof(header) &&
                    std::memcmp(header, "RIFF", 4) == 0 &&
                    std::memcmp(header + 8, "WAVEfmt ", 8) == 0 &&
                    std::memcmp(header + 36, "data", 4) == 0;
  const bool sized = ours && PutSizes(file);
  const bool closed = std::fclose(file) == 0;
  return sized && closed;
}

int WriteWaveFile(const uint8_t* buffer, uint32_t length, const char* fileName, EngineUi* ui,
                  int slot) {
  if (!buffer || !fileName) return -1;
  std::FILE* file = CreateWaveFile(fileName);
  if (!file) {
    Report(ui, "写WAVE文件失败!", slot);
    return -1;
  }
  AudioBlockDecoder blocks;
  ResetAudioBlocks(blocks);
  bool written = true;
  uint32_t start = 0;
  for (uint32_t i = 0; i < length && written; ++i) {
    if (buffer[i] != '\n') continue;
    // The line without its line end; text after the last LF is no complete line.
    uint32_t end = i;
    if (end > start && buffer[end - 1] == '\r') --end;
    if (FeedAudioLine(blocks, buffer + start, end - start) == AudioLine::BlockDone)
      written = AppendWaveData(file, blocks.Pcm, blocks.Length);
    start = i + 1;
  }
  if (!CloseWaveFile(file) || !written) {
    // A full disk must not pass for a written recording.
    Report(ui, "写WAVE文件失败!", slot);
    return -1;
  }
  return 0;
}

bool IsSilentRecording(const char* fileName) {
  struct stat st {};
  return fileName && fileName[0] && ::stat(fileName, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == static_cast<off_t>(kWaveHeaderSize);
}

}  // namespace callforge
