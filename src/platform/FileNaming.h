// What both implementations of the file layer share (internal to
// src/platform): how writers' leftovers are named, and how read failures
// and full disks are worded.
#pragma once

#include <string>

// True for "<base>.tmp.<digits>.<digits>" and the older "<base>.part-<digits>".
bool IsLeftoverName(const std::string& name, const std::string& base);

// Records a read failure (KitErrorCode::ReadFailed), after "<what>: " when
// `what` is given.
bool ReadFailure(const char* what, const std::string& text);

// The reason of a write that failed because the disk is full; notes the
// full disk for DiskFullSeen.
std::string DiskFullText(const std::string& reason);
