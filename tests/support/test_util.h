// Kept for older includes: the shared test helpers live in driver.h.
#pragma once
#include "tests/support/driver.h"
