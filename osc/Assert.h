#pragma once

// The assertion lives in assert/, the folder of its own target (korvane_assert); this path
// keeps working for the code that includes it here.
#include "assert/Assert.h"
