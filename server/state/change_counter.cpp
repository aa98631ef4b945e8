#include "server/state/change_counter.hpp"
