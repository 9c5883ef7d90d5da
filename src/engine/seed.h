// The five example snippets installed when there is no usable vault.
#pragma once

#include <vector>

#include "engine/snippet.h"

namespace tarnwick::engine {

std::vector<Snippet> seed_snippets();

}  // namespace tarnwick::engine
