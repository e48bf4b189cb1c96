// Placeholder until the Gif codec lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodeGif(const uint8_t*, size_t, CKitImage&) { return false; }
bool EncodeGif(const CKitImage&, std::vector<uint8_t>&) { return false; }
