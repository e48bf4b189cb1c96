// Placeholder until settings persistence lands.
#include "settings/ConversionSettings.h"

// Assigning a fresh object resets the folder strings too, not just the numbers.
void ConversionSettings::SetDefaults() { *this = ConversionSettings{}; }
bool ConversionSettings::LoadFromRegistry() { return false; }
bool ConversionSettings::SaveToRegistry() const { return false; }
