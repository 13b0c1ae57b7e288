// Recordings of calls as PCM WAV files (mono, 16 bit, 8000/s): the Base64 decoder, the decoder
// of the phone's "+NRECD:" blocks, and a WAV file written while the audio arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/seams.h"

namespace callforge {

constexpr unsigned kWaveHeaderSize = 44;
constexpr unsigned kWaveDecodeMax = 4096;  // a block is kept when it decodes to fewer bytes
// The most audio one file holds: the RIFF size (the audio and 36) must fit in 32 bits, and the
// audio stays whole 16-bit samples. About 74 hours at 16000 bytes per second.
constexpr uint32_t kWaveDataMax = 0xFFFFFFFFu - 37;

// Table-driven Base64, four characters to three bytes. n must be a multiple of 4 with "=" only
// as padding at the very end. Writes at most n / 4 * 3 bytes to out; returns how many, or -1
// when the text is not such Base64 (nothing useful is in out then).
long DecodeBase64(const uint8_t* text, size_t n, uint8_t* out);

// True for an audio line: Base64 alphabet only ("=" as its padding), length a multiple of 4,
// not empty. text holds the line without its line end.
bool IsAudioLine(const uint8_t* text, size_t n);

// The audio of a call as the phone streams it: "+NRECD: <len>", Base64 lines, an empty line.
// Lines are fed one at a time without their line ends; report lines that fall between the
// audio lines of a block are left to the caller.
struct AudioBlockDecoder {
  uint8_t Pcm[kWaveDecodeMax];
  uint32_t Length;  // bytes of the block decoded so far
  bool Open;        // between "+NRECD:" and its empty line
  bool Ended;       // a padded line ended the block's audio; later audio lines are ignored
  bool Dropped;     // the block grew to kWaveDecodeMax bytes or more: it is not kept
};

enum class AudioLine {
  Other,      // not part of a block's audio: the answer table's
  Audio,      // taken by the block
  BlockDone,  // the empty line closed a block; Pcm[0..Length) is its audio
};

void ResetAudioBlocks(AudioBlockDecoder& d);
AudioLine FeedAudioLine(AudioBlockDecoder& d, const uint8_t* text, size_t n);

// A WAV file written as the call goes: the header with zero sizes first, the PCM appended
// unbuffered (a killed program loses nothing written), the sizes put in at the end. New refuses
// a name that exists (errno EEXIST), and removes the file it made again when the header cannot
// be written; Replace empties a file of that name. Null on failure, with errno set.
enum class WaveCreate { New, Replace };
std::FILE* CreateWaveFile(const char* fileName, WaveCreate mode = WaveCreate::Replace);
bool AppendWaveData(std::FILE* file, const uint8_t* pcm, size_t n);
// Puts the sizes that the file's length gives into its header (at most kWaveDataMax of audio)
// and closes it; false when that failed (the file is closed either way).
bool CloseWaveFile(std::FILE* file);
// What the station's lines and the call report say beside the name of a recording without
// audio.
inline constexpr char kNoAudioText[] = "无音频";
// A settled recording that holds no audio: its file is the header alone, as a call that ended
// before the recorder started (shorter than RecordDelay) leaves it. False for a file with
// audio, and for a name that is empty or no file here.
bool IsSilentRecording(const char* fileName);
// The header sizes of a recording that was cut off (a crash, a power cut), from the file's
// length; false when the file is missing or is no WAV file of ours.
bool RepairWaveFile(const char* fileName);

// Writes fileName from a whole recorded text (lines as the phone sent them). 0 when written,
// -1 otherwise; a failure the operator must see goes to ui (when given) as a message about slot.
int WriteWaveFile(const uint8_t* buffer, uint32_t length, const char* fileName,
                  EngineUi* ui = nullptr, int slot = -1);

}  // namespace callforge
