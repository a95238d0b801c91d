// One request/response exchange on an OSD admin socket, and the two performance dumps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adminsock/records.h"
#include "common/error.h"

namespace kelvo::adminsock {

inline constexpr std::string_view histogramDumpCommand =
    R"({"prefix": "perf histogram dump", "format": "json"})";
inline constexpr std::string_view perfDumpCommand = R"({"prefix": "perf dump", "format": "json"})";
inline constexpr uint32_t maxResponseBytes = 64u << 20;

// Connects (at most `timeoutNs`; 0 = no limit, < 0 = fail at once), then with one deadline of
// connect + timeoutNs sends `command` and a zero byte, reads the 4-byte big-endian length and
// exactly that many body bytes. The connection is closed on every path before returning.
// Errors: "dial: ...", "write: ...", "read length: ...", "zero-length response",
// "response too large: N bytes", "read body: ..."; end of stream reads "EOF" or
// "unexpected EOF", a passed deadline ends in "i/o timeout".
boost::asio::awaitable<Result<std::vector<char>>> adminSocketCommand(std::string path,
                                                                     std::string command,
                                                                     int64_t timeoutNs);

// "perf histogram dump": exchange errors unchanged, decoding errors as "parse: ...".
boost::asio::awaitable<Result<HistogramSet>> dumpOSD(std::string path, int64_t timeoutNs);

// "perf dump": the same for the "bluestore" section.
boost::asio::awaitable<Result<BluestoreSection>> dumpBluestore(std::string path, int64_t timeoutNs);

}  // namespace kelvo::adminsock
