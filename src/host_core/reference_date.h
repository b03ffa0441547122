// reference_date.h: moved to models/reference_date.h, which the client's
// stores share with the host's files.
#pragma once

#include "models/reference_date.h"
