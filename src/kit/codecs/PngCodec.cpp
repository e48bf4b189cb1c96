// Placeholder until the Png codec lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodePng(const uint8_t*, size_t, CKitImage&) { return false; }
bool EncodePng(const CKitImage&, std::vector<uint8_t>&) { return false; }
