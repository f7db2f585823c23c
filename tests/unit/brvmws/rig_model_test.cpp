/*
 * Checks how make_login and make_state turn a plugin's mining status into brvmws messages,
 * together with the fixed descriptors and state codes they use. canaan_status builds one status
 * that the byte-exact tests pass through a builder and then through encode, so they pin both the
 * model and its JSON. The flag list given to the builders decides which mutable values the state
 * carries; with all three set they come out as user, worker and locate, in that order. Other tests
 * trace how fans, temperatures, power and boards become named readings.
 */
#include "brvmws/rig_model.hpp"

#include "brvmws/encoder.hpp"
#include "om_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using data::mining::state_t;

// What the Canaan plugin reports for the fake miner of the remote tests.
data::mining::status_t canaan_status() {
    // Two fans with empty names, one mining board with a single temperature, and the LED off.
    data::mining::status_t status;
    status.pool = "stratum+tcp://pool.example:3333";
    status.user = "addr1";
    status.worker = "rig7";
    status.worker_name = "rig7";
    status.firmware = "FAKE1246";
    status.state = state_t::mining;
    status.fans = {{"", 900}, {"", 880}};
    data::mining::board_t board;
    board.id = "AVA100";
    board.name = "BOARD x 3";
    board.kind = 10;
    board.state = state_t::mining;
    board.algorithm = 1;
    // The encoder writes this as 100500000000.0.
    board.hashrate = 1.005e11;
    board.temperatures = {{"chip", 77}};
    status.boards = {board};
    status.uptime = 3600;
    status.ip = "127.0.0.1";
    status.locate = false;
    return status;
}

// Fails the test on any non-success code while still returning the text for comparison.
std::string encoded(const brvmws::message& message) {
    boost::system::error_code ec;
    std::string text = brvmws::encode(message, ec);
    EXPECT_EQ(ec, om::make_error_code(om::errc::success)) << ec.message();
    return text;
}

TEST(rig_model, first_login_of_a_canaan_miner_is_byte_exact) {
    // btc takes user, while worker and rig_id both take the worker. Each unnamed fan adds a plain
    // fan speed entry, the chip reading becomes chip temperature, and mining gives code 2 in mdv
    // and mmv.
    const std::string expected =
        R"({"method":"login","protocol":4,"btc":"addr1","worker":"rig7","rig_id":"rig7",)"
        R"("optional_dynamic_properties":[["Uptime","s"],["IP address"],["fan speed","RPM"],["fan speed","RPM"]],)"
        R"("optional_mutable_properties":[{"prop_id":100,"display_group":0,"display_name":"Locate","type":1,"default":false,"range":null}],)"
        R"("version":["FAKE1246"],"actions":[{"action_id":1,"display_name":"Rig restart","display_group":0,"parameters":[]}],)"
        R"("devices":[{"static_properties":{"device_id":"AVA100","class":"10","name":"BOARD x 3","optional":[]},)"
        "\"optional_dynamic_properties\":[[\"chip temperature\",\"\xC2\xB0"
        "C\"]],\"actions\":[]}],"
        R"("miner.state":{"mdv":[2],"mmv":[2,"rig7"],"odv":["3600","127.0.0.1","900","880"],"omv":[false],)"
        R"("devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}]}})";
    // Pins the literal's length, so an edit that changes the expected text itself shows up here
    // rather than only as a mismatch.
    ASSERT_EQ(expected.size(), 760U);

    // Only the third flag is set, so the single mutable value is the locate state false, written
    // as omv [false].
    const auto login = brvmws::make_login(canaan_status(), {brvmws::locate_property(100)},
                                          {brvmws::restart_action(1)}, {false, false, true});
    EXPECT_EQ(encoded(login), expected);
    EXPECT_EQ(login.state.mutable_values, std::vector<brvmws::value>{false});
}

TEST(rig_model, state_without_mutable_values_is_byte_exact) {
    const std::string expected =
        R"({"mdv":[2],"mmv":[2,"rig7"],"odv":["3600","127.0.0.1","900","880"],)"
        R"("devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}],"method":"miner.state"})";
    EXPECT_EQ(encoded(brvmws::make_state(canaan_status())), expected);
}

TEST(rig_model, changed_locate_goes_out_between_odv_and_devices) {
    auto status = canaan_status();
    status.locate = true;
    // With the locate flag set, the state carries omv, placed after odv and before devices.
    const std::string text = encoded(brvmws::make_state(status, {false, false, true}));
    EXPECT_NE(text.find(R"("odv":["3600","127.0.0.1","900","880"],"omv":[true],"devices":[)"),
              std::string::npos)
        << text;
}

TEST(rig_model, mutable_values_follow_the_handlers_in_registration_order) {
    auto status = canaan_status();
    status.locate = true;
    const auto state = brvmws::make_state(status, {true, true, true});
    EXPECT_EQ(state.mutable_values,
              (std::vector<brvmws::value>{std::string("addr1"), std::string("rig7"), true}));
    // An empty flag list means no mutable values at all.
    EXPECT_TRUE(brvmws::make_state(status, {}).mutable_values.empty());
}

TEST(rig_model, non_finite_hash_rate_goes_out_as_zero) {
    for (const double rate :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        auto status = canaan_status();
        status.boards[0].hashrate = rate;
        // make_state replaces NaN and both infinities by 0.0, so a built state never trips the
        // encoder's finite-number check.
        const auto state = brvmws::make_state(status);
        EXPECT_EQ(state.devices.at(0).hashrates.at(1), 0.0);
        EXPECT_NE(encoded(state).find(R"("mdv":[2,[[1,0.0]]])"), std::string::npos);
    }
}

TEST(rig_model, bare_status_gives_uptime_and_ip_only) {
    data::mining::status_t status;
    status.ip = "10.0.0.9";
    // With no fans, no power and no boards, only Uptime and IP address are listed. An empty
    // firmware still gives one empty version entry, and the uptime comes out as "0".
    const auto login = brvmws::make_login(status, {}, {});
    EXPECT_EQ(login.optional_dynamic_properties,
              (std::vector<brvmws::dynamic_property>{{"Uptime", "s"}, {"IP address", ""}}));
    EXPECT_EQ(login.version, std::vector<std::string>{""});
    EXPECT_TRUE(login.devices.empty());
    EXPECT_EQ(login.state.dynamic_values, (std::vector<std::string>{"0", "10.0.0.9"}));
    EXPECT_EQ(login.state.code, 4);
    EXPECT_TRUE(login.state.devices.empty());
}

TEST(rig_model, readings_names_power_and_board_classes) {
    data::mining::status_t status;
    // A named fan gets its name as a prefix; 4294967295, the largest uint32, is written in full.
    status.fans = {{"Fan 1", 4000}, {"", 4294967295U}};
    // Power set to 0 is still listed as Power in watts, whereas the bare status above, with power
    // unset, had no such entry.
    status.power = 0;
    data::mining::board_t first;
    first.kind = 10;
    first.state = state_t::mining;
    first.algorithm = 62;
    first.hashrate = 5.5;
    first.temperatures = {{"pcb", 60}, {"", 70}};
    first.power = 1200;
    data::mining::board_t second;
    second.kind = 2;
    // Duplicate temperature names are kept as separate readings.
    second.temperatures = {{"chip", 80}, {"chip", 81}};
    second.power = 0;
    status.boards = {first, second};

    const auto login = brvmws::make_login(status, {}, {});
    EXPECT_EQ(login.optional_dynamic_properties,
              (std::vector<brvmws::dynamic_property>{{"Uptime", "s"},
                                                     {"IP address", ""},
                                                     {"Fan 1 fan speed", "RPM"},
                                                     {"fan speed", "RPM"},
                                                     {"Power", "W"}}));
    EXPECT_EQ(login.state.dynamic_values,
              (std::vector<std::string>{"0", "", "4000", "4294967295", "0"}));
    ASSERT_EQ(login.devices.size(), 2U);
    EXPECT_EQ(login.devices[0].device_class, "10");
    // Kind 10 keeps its number as the class, while kind 2 comes out as class "0".
    EXPECT_EQ(login.devices[1].device_class, "0");
    EXPECT_EQ(login.devices[0].optional_dynamic_properties,
              (std::vector<brvmws::dynamic_property>{{"pcb temperature", "\xC2\xB0"
                                                                         "C"},
                                                     {"temperature", "\xC2\xB0"
                                                                     "C"},
                                                     {"Power", "W"}}));
    // Two chip temperatures plus the power give three entries.
    EXPECT_EQ(login.devices[1].optional_dynamic_properties.size(), 3U);
    ASSERT_EQ(login.state.devices.size(), 2U);
    // Each board state holds a code, rates by algorithm, its readings as strings and no mutable
    // values. The second board, left in its default state, gets code 4 and a 0.0 rate under
    // algorithm 0.
    EXPECT_EQ(login.state.devices[0],
              (brvmws::device_state{2, {{62, 5.5}}, {"60", "70", "1200"}, {}}));
    EXPECT_EQ(login.state.devices[1], (brvmws::device_state{4, {{0, 0.0}}, {"80", "81", "0"}, {}}));
}

TEST(rig_model, state_codes) {
    // Pairs of state_t value and expected code: 0 gives 4, 1 to 3 map to themselves, 4 to 6 shift
    // up by one, and 7, 9 and 255 fall back to 0.
    const std::pair<int, int> table[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 5},
                                         {5, 6}, {6, 7}, {7, 0}, {9, 0}, {255, 0}};
    for (const auto& [state, code] : table) {
        EXPECT_EQ(brvmws::state_code(static_cast<state_t>(state)), code) << state;
    }
}

TEST(rig_model, registered_descriptors) {
    // User name and Worker name are string properties with maximum length 64 and an empty default
    // and pattern. Locate is a bool defaulting to false, and Rig restart takes no parameters. All
    // sit in display group 0.
    EXPECT_EQ(brvmws::username_property(100), brvmws::property_descriptor(brvmws::string_property{
                                                  100, 0, "User name", "", 64, ""}));
    EXPECT_EQ(brvmws::worker_property(101), brvmws::property_descriptor(brvmws::string_property{
                                                101, 0, "Worker name", "", 64, ""}));
    EXPECT_EQ(brvmws::locate_property(102),
              brvmws::property_descriptor(brvmws::bool_property{102, 0, "Locate", false}));
    EXPECT_EQ(brvmws::restart_action(2), (brvmws::action_descriptor{2, 0, "Rig restart", {}}));
}

} // namespace
