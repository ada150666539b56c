#include "tests/support/test_util.h"
