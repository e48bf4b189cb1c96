// Persistence of the conversion settings. The store is the user's own
// (QSettings, organisation "Norvane", application "zelkconv"; value names are
// the field names) unless a program names an INI file to use in its place.
#pragma once

#include <string>

#include "settings/ConversionSettings.h"

// The environment variable through which both programs accept such a file.
inline constexpr const char* kSettingsFileVariable = "ZELK_SETTINGS_FILE";

// Every later load and save uses the INI file at `path`; an empty path goes
// back to the user's store.
void UseSettingsFile(const std::string& path);
// UseSettingsFile with the value of ZELK_SETTINGS_FILE when it is set and not
// empty; otherwise nothing changes.
void UseSettingsFileFromEnvironment();

// Reads the stored values into `settings`: missing or unreadable numbers and
// numbers outside their range keep the field's value, missing folders read as
// empty, missing flags as 0. False when the store holds no settings at all
// (nothing changed).
bool LoadSettings(ConversionSettings& settings);
// Writes all thirteen values. False when nothing could be written.
bool SaveSettings(const ConversionSettings& settings);
