// The Web HUD's HTTP server on 127.0.0.1: the listener, the banner, one coroutine per
// connection on a thread pool of one thread per logical processor. The only file that
// includes Asio is its implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/snippet_engine.h"

namespace tarnwick::ui {

struct HudOptions {
  std::uint16_t port = 7575;
  /// Origins besides the HUD's own whose pages may call the API (`ui --allow-origin`).
  std::vector<std::string> allowed_origins;
  /// Whether the banner carries its colours (decided by the caller, as the console's).
  bool colour = true;
};

/// Binds 127.0.0.1:port, prints the banner and serves until the process ends. Returns only
/// when the bind fails, with "Failed to bind on 127.0.0.1:<port>: <system reason>".
Result<void> start_web_hud(engine::EngineHandle engine, const HudOptions& options);

}  // namespace tarnwick::ui
