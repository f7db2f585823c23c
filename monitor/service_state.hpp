#pragma once

#include <cstdint>

class QAction;

namespace monitor {

// The menu entries that follow the service's state.
struct menu_entries_t {
    QAction* status = nullptr;
    QAction* start = nullptr;
    QAction* stop = nullptr;
    QAction* configuration = nullptr;
};

// Sets the entries for a state code of service_control: the status text and
// icon, and which of start, stop and configuration show and are enabled.
// While a start or stop is pending, only the enabled flags change: the entry
// shown stays shown (disabled) until the state settles.
void apply_service_state(const menu_entries_t& entries, std::uint8_t code);

} // namespace monitor
