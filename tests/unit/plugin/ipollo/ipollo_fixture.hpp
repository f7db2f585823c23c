#pragma once

#include <string>
#include <utility>
#include <vector>

// The exact texts an iPollo BXV is sent, as the plugin tests expect them.
namespace test_support::ipollo {

inline const std::string info = R"({"command":"ascset", "parameter":"0,info,null"})";
inline const std::string summary = R"({"command": "summary"})";
inline const std::string pools = R"({"command":"pools"})";
inline const std::string temperatures =
    R"({"command": "ascset", "parameter": "0,gettsensor,0x04"})";
inline const std::string fan_speeds = R"({"command": "ascset", "parameter": "0,getfanspeed,0x04"})";
// Uptime and LED send the same text.
inline const std::string status = R"({"command": "ascset", "parameter": "0,status,null"})";
inline const std::string led_on = R"({"command": "ascset", "parameter": "0,setled,0x000101f4"})";
inline const std::string led_off = R"({"command": "ascset", "parameter": "0,setled,0x00000000"})";

// Every command with a short name for it, and the seven of a poll in order.
inline const std::vector<std::pair<std::string, std::string>> command_names{
    {info, "info"},
    {summary, "summary"},
    {pools, "pools"},
    {temperatures, "temperatures"},
    {fan_speeds, "fan_speeds"},
    {status, "status"},
    {led_on, "led_on"},
    {led_off, "led_off"},
};
inline const std::vector<std::string> poll_commands{info,       summary, pools, temperatures,
                                                    fan_speeds, status,  status};

// The JSON-RPC body of the configuration call with a session id.
inline std::string uci_call(const std::string& session) {
    return R"([{"jsonrpc":"2.0","method":"call","params":[")" + session +
           R"(","uci","get",{"config":"cgminer"}]}])";
}

} // namespace test_support::ipollo
