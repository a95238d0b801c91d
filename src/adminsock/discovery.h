// Finding the OSD admin sockets of this host by their file names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adminsock/records.h"
#include "common/error.h"

namespace kelvo::adminsock {

// Lists "<sockDir>/ceph-osd.*.asok" (the directory part may itself be a pattern), keeps the names
// ending in "ceph-osd.<digits>.asok" and returns them sorted byte-wise by ID. A missing or
// unreadable directory gives an empty list; a malformed pattern gives "syntax error in pattern".
Result<std::vector<OsdSocket>> discoverOSDs(std::string_view sockDir);

// Lexical path cleaning: runs of "/" become one, "." elements go, "x/.." pairs go, no trailing
// "/" except for the root, and "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace kelvo::adminsock
