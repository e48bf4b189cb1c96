// Placeholder until the Jpeg codec lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodeJpeg(const uint8_t*, size_t, CKitImage&) { return false; }
bool EncodeJpeg(const CKitImage&, std::vector<uint8_t>&) { return false; }
