#pragma once

namespace monitor {

// True when another live process of this system is named "oremind-monitor".
// When the process list cannot be read, says so on stderr and answers false:
// a second icon is a smaller harm than no icon at all.
bool another_instance_running();

} // namespace monitor
