// Placeholder until the picture operations land: every operation refuses.
#include "kit/KitImage.h"

bool CKitImage::Crop(uint32_t, uint32_t, uint32_t, uint32_t, CKitImage&) const { return false; }
bool CKitImage::ExtendCanvas(uint32_t, uint32_t, RgbQuad) { return false; }
bool CKitImage::ExpandCentered(uint32_t, uint32_t, RgbQuad) { return false; }
bool CKitImage::IncreaseBpp24() { return false; }
bool CKitImage::IncreaseBpp8() { return false; }
bool CKitImage::Resample(uint32_t, uint32_t) { return false; }
bool CKitImage::ResampleTo(uint32_t, uint32_t, CKitImage&) const { return false; }
bool CKitImage::ResamplePreview(uint32_t, uint32_t, CKitImage&) const { return false; }
