#include "protocol/upload.h"

namespace callforge {

// Placeholders until the prompt upload lands.
int StartVoiceUpload(Engine&, unsigned, const char*) { return -1; }
unsigned BlockChecksum(const uint8_t*) { return 0; }
void SendUploadBlockCommand(Engine&, unsigned) {}
void WriteUploadBlock(Engine&, unsigned) {}

}  // namespace callforge
