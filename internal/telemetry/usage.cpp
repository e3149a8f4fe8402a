#include "internal/telemetry/usage.hpp"
