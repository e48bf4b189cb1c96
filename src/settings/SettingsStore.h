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

// Why the INI file in use cannot serve as the store, as a message
// ("settings file /tmp/pipe: a FIFO, not a regular file"); "" when it can,
// or when the user's own store is in use. Like a source, the file is judged
// from its attributes before it is ever opened: a FIFO, a device, a socket
// or a folder is refused, so that no open can block or touch a device. A
// file that is not there yet is no problem (it is made when saved).
std::string SettingsFileProblem();

// Reads the stored values into `settings`: missing or unreadable numbers and
// numbers outside their range keep the field's value, missing folders read as
// empty, missing flags as 0. False when the store holds no settings at all
// (nothing changed), or when the settings file cannot serve
// (SettingsFileProblem; nothing is opened).
bool LoadSettings(ConversionSettings& settings);
// Writes all thirteen values. False when nothing could be written, or the
// settings file cannot serve.
bool SaveSettings(const ConversionSettings& settings);
