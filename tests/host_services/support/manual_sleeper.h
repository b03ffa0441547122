// manual_sleeper.h: the server tests' name for the shared manual-time
// sleeper (support/virtual_time.h).
#pragma once

#include "support/virtual_time.h"
