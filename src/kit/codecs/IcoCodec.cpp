// Placeholder until the ICO decoder lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodeIco(const uint8_t*, size_t, CKitImage&) { return false; }
