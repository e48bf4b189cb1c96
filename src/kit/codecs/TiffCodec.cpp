// Placeholder until the Tiff codec lands: refuses everything.
#include "kit/codecs/Codecs.h"

bool DecodeTiff(const uint8_t*, size_t, CKitImage&) { return false; }
bool EncodeTiff(const CKitImage&, std::vector<uint8_t>&) { return false; }
