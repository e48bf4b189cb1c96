// Whether a destination folder can take the outputs of a batch, and making
// one that is missing. Asked before a batch starts and when the settings
// dialog closes, so that a bad folder is told once rather than once per
// file. Names are UTF-8, relative to the current directory.
#pragma once

#include <string>

enum class DestinationState { Usable, Missing, NotAFolder, NotWritable };

struct DestinationCheck {
  DestinationState state = DestinationState::Usable;
  std::string reason;  // one line for the user, "" when usable
};

// Whether output files can be written into `folder` (a trailing separator
// allowed; an empty text is the current folder). Writing is tried for real:
// a file is created in the folder and removed again, so that read-only
// media, access lists and full quotas are noticed as the batch would meet
// them. The thread's recorded failure (KitLastError) is left as it was.
DestinationCheck CheckDestinationFolder(const std::string& folder);

// Creates `folder` with its missing parents; false with the reason (when
// `reason` is not null). The thread's recorded failure is left as it was.
bool CreateDestinationFolder(const std::string& folder, std::string* reason);
