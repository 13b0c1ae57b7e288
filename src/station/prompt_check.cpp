#include "station/prompt_check.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/upload.h"

namespace callforge {

bool CheckPromptFile(const std::string& path, uint32_t& bytes, std::string& error) {
  const std::string name = "the prompt " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = name + " cannot be read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = name + " is not a file";
    return false;
  }
  if (st.st_size > static_cast<off_t>(kMaxUploadBytes)) {
    error = name + " has " + std::to_string(st.st_size) + " bytes; a phone holds at most " +
            std::to_string(kMaxUploadBytes);
    return false;
  }
  std::FILE* probe = std::fopen(path.c_str(), "rbe");
  if (!probe) {
    error = name + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::fclose(probe);
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  if (!sound) {
    error = name + " is no WAV file the phones can play (" + sf_strerror(nullptr) +
            "); it must be 8 kHz 16-bit mono PCM";
    return false;
  }
  sf_close(sound);
  const bool wav = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (!wav || !pcm16 || info.samplerate != 8000 || info.channels != 1) {
    char found[160];
    std::snprintf(found, sizeof(found), "%s, %d Hz, %d channel%s", 
                  !wav ? "not WAV" : pcm16 ? "16-bit PCM" : "not 16-bit PCM", info.samplerate,
                  info.channels, info.channels == 1 ? "" : "s");
    error = name + " is " + found + "; the phones play 8 kHz 16-bit mono PCM WAV";
    return false;
  }
  if (info.frames == 0) {
    error = name + " holds no sound";
    return false;
  }
  bytes = static_cast<uint32_t>(st.st_size);
  return true;
}

}  // namespace callforge
