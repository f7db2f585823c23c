#pragma once

// The local network list of this platform.
#include "utils/network/linux/interface.hpp"
