/*
 * Gives the Qt resource paths of the monitor's status, action, settings and logo images, so the
 * menu and the message box load them by constant.
 */
#pragma once

// The images compiled into the monitor (resource folder "images").
namespace monitor::images {

inline constexpr const char* status_green = ":/images/status-green.png";
inline constexpr const char* status_yellow = ":/images/status-yellow.png";
inline constexpr const char* status_red = ":/images/status-red.png";
inline constexpr const char* action_start = ":/images/action-start.png";
inline constexpr const char* action_stop = ":/images/action-stop.png";
inline constexpr const char* config_gear = ":/images/config-gear.png";
// Used as the tray icon and as the window icon of the already-running box.
inline constexpr const char* logo = ":/images/brivane-logo.png";

} // namespace monitor::images
