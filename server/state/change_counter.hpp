#pragma once

// The process-wide change counter lives with the live reply registry, which raises it too.
#include "core/live/live.hpp"
