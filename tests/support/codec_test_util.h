// Helpers for the record codec's tests: byte strings written the way examples are quoted.
#pragma once

#include "support/wire_notation.h"
