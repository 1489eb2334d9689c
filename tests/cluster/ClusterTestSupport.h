#pragma once
// Kept for tests written before the helpers moved to tests/support/.
#include "support/TestSupport.h"
