#include "records/call_records.h"

namespace callforge {

// Placeholders until the record writers land.
void WriteCallOutRecord(Engine&, unsigned) {}
void WriteCallInRecord(Engine&, unsigned) {}
int AppendKey(char*, char) { return -1; }

}  // namespace callforge
