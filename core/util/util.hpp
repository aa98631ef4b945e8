#pragma once

// Small shared routines on texts, numbers, paths and lists, and the error and warning texts that
// several subsystems report alike.
#include "core/util/folders.hpp"
#include "core/util/hub_search.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/listing_texts.hpp"
#include "core/util/lists.hpp"
#include "core/util/numbers.hpp"
#include "core/util/options.hpp"
#include "core/util/own_names.hpp"
#include "core/util/paths.hpp"
#include "core/util/split.hpp"
#include "core/util/text_pieces.hpp"
#include "core/util/warnings.hpp"
#include "core/util/web_url.hpp"
