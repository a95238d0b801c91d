// One request/response exchange on an OSD admin socket, and the two performance dumps.
#pragma once

#include <chrono>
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

// One deadline of `timeout` from the start bounds the whole exchange: the connect (0 = no limit
// on it, < 0 = fail at once), sending `command` and a zero byte, reading the 4-byte big-endian
// length and exactly that many body bytes. The body grows as its bytes arrive, so an OSD that
// announces much and sends little costs little. The connection is closed on every path before
// returning. Errors: "dial: ...", "write: ...", "read length: ...", "zero-length response",
// "response too large: N bytes", "read body: ..."; end of stream reads "EOF" or
// "unexpected EOF", a passed deadline ends in "i/o timeout". Cancelling the awaiting coroutine
// closes the connection at once.
boost::asio::awaitable<Result<std::vector<char>>> adminSocketCommand(
    std::string path, std::string command, std::chrono::nanoseconds timeout);

// "perf histogram dump": exchange errors unchanged, decoding errors as "parse: ...". The same
// deadline bounds the decoding ("parse: i/o timeout").
boost::asio::awaitable<Result<HistogramSet>> dumpOSD(std::string path,
                                                     std::chrono::nanoseconds timeout);

// "perf dump": the same for the "bluestore" section.
boost::asio::awaitable<Result<BluestoreSection>> dumpBluestore(std::string path,
                                                               std::chrono::nanoseconds timeout);

}  // namespace kelvo::adminsock
