// Placeholder until the Bmp codec lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodeBmp(const uint8_t*, size_t, CKitImage&) { return false; }
bool EncodeBmp(const CKitImage&, std::vector<uint8_t>&) { return false; }
