#pragma once

// Error values reach the host through completions, so the type is public.
#include "trakelle/TKSDKError.h"
