#include "records/wave_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace callforge {

namespace {

// 6-bit value of a Base64 alphabet character, -1 for anything else ("=" included).
int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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

bool StartsWith(const uint8_t* line, uint32_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(line, prefix, k) == 0;
}

void Report(EngineUi* ui, const char* text, int slot) {
  if (ui) ui->MessageBox(text, slot);
}

}  // namespace

int Base64DecodeBlock(Base64State* state, const char* text, int* length, uint8_t* out) {
  if (!state || !length) return -1;
  const int n = *length;
  if (n > 0 && (!text || !out)) return -1;
  int produced = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '=') {
      if (state->Count < 2) {
        *length = i + 1;
        return produced;
      }
      const int bytes = state->Count - 1;
      if (produced + bytes > static_cast<int>(kWaveDecodeMax)) {
        *length = i;
        return produced;
      }
      const uint8_t* v = state->Pending;
      out[produced++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
      if (bytes == 2) out[produced++] = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
      state->Count = 0;
      return produced;  // *length stays n: the rest of the text counts as consumed
    }
    const int value = Base64Value(c);
    if (value < 0) continue;  // blanks, line ends and foreign characters
    if (state->Count == 3 && produced + 3 > static_cast<int>(kWaveDecodeMax)) {
      *length = i;
      return produced;
    }
    state->Pending[state->Count++] = static_cast<uint8_t>(value);
    if (state->Count == 4) {
      const uint8_t* v = state->Pending;
      out[produced++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
      out[produced++] = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
      out[produced++] = static_cast<uint8_t>((v[2] << 6) | v[3]);
      state->Count = 0;
    }
  }
  return produced;
}

int WriteWaveFile(const uint8_t* buffer, uint32_t length, const char* fileName, EngineUi* ui,
                  int slot) {
  if (!buffer || !fileName) return -1;
  const size_t imageCap = static_cast<size_t>(length) + kWaveHeaderSize;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[imageCap]);
  if (!image) {
    Report(ui, "Malloc wave file memory fault!", slot);
    return -1;
  }
  PutWaveHeader(image.get());
  size_t imageSize = kWaveHeaderSize;

  static_assert(kWaveDecodeMax <= 4096);
  uint8_t line[kWaveLineMax + 1];
  uint32_t lineLen = 0;
  char block[kWaveBlockTextMax + 1];
  uint32_t blockLen = 0;
  bool blockOpen = false;
  uint8_t decoded[kWaveDecodeMax];

  for (uint32_t i = 0; i < length; ++i) {
    if (lineLen >= kWaveLineMax) break;  // no line of a block is that long: the rest is not audio
    const uint8_t c = buffer[i];
    line[lineLen++] = c;
    if (c != '\n') continue;

    if (StartsWith(line, lineLen, "+NRECD:")) {
      blockLen = 0;
      blockOpen = true;
    } else if (StartsWith(line, lineLen, "+NTALK: 1") || StartsWith(line, lineLen, "+NTALK: 0")) {
      // Call state reports may interleave with the audio lines; they are never audio.
    } else if (StartsWith(line, lineLen, "\r\n")) {
      if (blockOpen) {
        if (blockLen == 0) {
          blockOpen = false;
        } else {
          Base64State state;
          ResetBase64(state);
          int consumed = static_cast<int>(blockLen);
          const int got = Base64DecodeBlock(&state, block, &consumed, decoded);
          if (got > 0 && got < static_cast<int>(kWaveDecodeMax) &&
              consumed == static_cast<int>(blockLen)) {
            // Decoded bytes are always fewer than the text they come from, so this fits.
            std::memcpy(image.get() + imageSize, decoded, static_cast<size_t>(got));
            imageSize += static_cast<size_t>(got);
            blockOpen = false;
            blockLen = 0;
          }
          // Not accepted: the block stays open and the next empty line tries the longer text.
        }
      }
    } else if (blockOpen) {
      if (blockLen + lineLen > kWaveBlockTextMax) {
        // A block this long could never decode to an acceptable size; rather than keep a
        // truncated text that might decode to the wrong audio, the whole block is discarded
        // and its remaining lines are ignored until the next "+NRECD:".
        blockOpen = false;
        blockLen = 0;
      } else {
        std::memcpy(block + blockLen, line, lineLen);
        blockLen += lineLen;
      }
    }
    lineLen = 0;
  }

  PutLe32(image.get() + 4, static_cast<uint32_t>(imageSize - 8));
  PutLe32(image.get() + 40, static_cast<uint32_t>(imageSize - kWaveHeaderSize));

  std::FILE* file = std::fopen(fileName, "wb");
  if (!file) {
    Report(ui, "写WAVE文件失败!", slot);
    return -1;
  }
  const size_t written = std::fwrite(image.get(), 1, imageSize, file);
  const int closed = std::fclose(file);
  if (written != imageSize || closed != 0) {
    // A full disk must not pass for a written recording.
    Report(ui, "写WAVE文件失败!", slot);
    return -1;
  }
  return 0;
}

}  // namespace callforge
