// Serving the simulated admin sockets: one thread, one io_context, every socket on it.
#pragma once

#include "common/error.h"
#include "options.h"

namespace kelvo::sim {

// Creates the sockets, writes the ready file and serves until SIGINT or SIGTERM, then removes
// the sockets. Fails when a recording cannot be loaded or a socket cannot be created.
Result<void> serve(const Options& options);

}  // namespace kelvo::sim
