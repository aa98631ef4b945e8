#pragma once

// The config module: the data folder and its account folders, and the settings files in them.
#include "core/config/accounts.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/load_request.hpp"
#include "core/config/secrets.hpp"
#include "core/config/training_records.hpp"
