// Placeholder until the server lands.
#include "ui/hud_server.h"

namespace tarnwick::ui {

Result<void> start_web_hud(engine::EngineHandle, const HudOptions&) {
  return Error{"the Web HUD is not built yet"};
}

}  // namespace tarnwick::ui
