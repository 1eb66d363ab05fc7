#pragma once

// The object tree is part of the public interface: the host hands event values in and
// gets results out as Values.
#include "trakelle/Value.h"
