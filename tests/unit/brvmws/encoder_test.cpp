/*
 * Checks brvmws::encode against exact JSON texts for each message kind it supports: the
 * executed-style replies, login with its property, action and device descriptors, and miner.state.
 * Each test builds a message and passes it through the local encoded helper, which also demands a
 * success code. The whole text is compared, so key order, omitted keys and number formatting are
 * all pinned. The failure tests go through expect_encode_failure instead, which checks for an
 * empty result, the encoder error code and a debug log line.
 */
#include "brvmws/encoder.hpp"

#include "brvmws/rig_model.hpp"
#include "om_error.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Wraps encode so that each test fails on a non-success code but still compares the returned text.
std::string encoded(const brvmws::message& message) {
    boost::system::error_code ec;
    std::string text = brvmws::encode(message, ec);
    EXPECT_EQ(ec, om::make_error_code(om::errc::success)) << ec.message();
    return text;
}

// Start of a login whose identity strings are all empty; tests append the lists that follow
// rig_id.
const std::string empty_login_head =
    R"({"method":"login","protocol":4,"btc":"","worker":"","rig_id":"",)";
// The miner.state a default login carries: code 0 in both mdv and mmv, an empty worker and no
// devices, followed by the closing brace of the login object.
const std::string empty_state = R"("miner.state":{"mdv":[0],"mmv":[0,""],"devices":[]}})";

TEST(encoder, replies) {
    // The two response kinds drop an empty text and write only id and code, while executed keeps
    // even an empty text as a third element. The last row writes INT_MIN as -2147483647 - 1
    // because the literal 2147483648 does not fit in int.
    const std::pair<brvmws::message, std::string> table[] = {
        {brvmws::set_mutable_response{5, 0, ""}, R"({"method":"executed","params":[5,0]})"},
        {brvmws::call_action_response{8, 0, ""}, R"({"method":"executed","params":[8,0]})"},
        {brvmws::executed{-3, 0, ""}, R"({"method":"executed","params":[-3,0,""]})"},
        {brvmws::executed{5, 11, "Not implemented error"},
         R"({"method":"executed","params":[5,11,"Not implemented error"]})"},
        {brvmws::set_mutable_response{15, 9, "Property not found error"},
         R"({"method":"executed","params":[15,9,"Property not found error"]})"},
        {brvmws::call_action_response{-2147483647 - 1, 2147483647, "Success"},
         R"({"method":"executed","params":[-2147483648,2147483647,"Success"]})"},
    };
    for (const auto& [message, expected] : table) {
        EXPECT_EQ(encoded(message), expected);
    }
}

TEST(encoder, login_with_user_name_property_and_nothing_else) {
    brvmws::login login;
    // Optional property lists appear only when non-empty. This descriptor has no unit, so its
    // object has no display_unit key, and its range is the maximum length 64 and an empty pattern.
    login.optional_mutable_properties = {brvmws::username_property(100)};
    EXPECT_EQ(
        encoded(login),
        empty_login_head +
            R"("optional_mutable_properties":[{"prop_id":100,"display_group":0,"display_name":"User name","type":3,"default":"","range":[64,""]}],)"
            R"("version":[],"actions":[],"devices":[],)" +
            empty_state);
}

TEST(encoder, empty_login_keeps_the_lists_that_are_always_present) {
    // version, actions and devices are written even when empty, unlike
    // optional_mutable_properties.
    EXPECT_EQ(encoded(brvmws::login{}),
              empty_login_head + R"("version":[],"actions":[],"devices":[],)" + empty_state);
    // A default-constructed message holds a login, so it encodes the same way.
    EXPECT_EQ(encoded(brvmws::message{}), encoded(brvmws::login{}));
}

TEST(encoder, every_property_and_parameter_kind) {
    brvmws::login login;
    // The empty second version string is kept in the array, not dropped.
    login.version = {"1", ""};
    // The type numbers follow the kinds: int 0, bool 1, list 2, string 3. A string property's
    // fourth field is its default, not a unit, so no display_unit is written. The prop_id
    // 4000000000 lies above the int32 range and must come out unchanged.
    login.optional_mutable_properties = {
        brvmws::int_property{1, 2, "Frequency", "MHz", -5, -10, 10},
        brvmws::bool_property{3, 4, "Flag", true},
        brvmws::list_property{5, 0, "Mode", "m", "low", {"low", "high"}},
        brvmws::string_property{4000000000U, 0, "Name", "x", 32, "[a-z]"},
    };
    // Actions write display_name before display_group, the reverse of properties. A bool parameter
    // has no range key, and a list parameter is written as an empty object {}.
    login.actions = {brvmws::action_descriptor{7,
                                               1,
                                               "Tune",
                                               {brvmws::int_parameter{"Level", "%", 50, 0, 100},
                                                brvmws::bool_parameter{"Force", false},
                                                brvmws::list_parameter{"Ignored", "", "a", {"a"}},
                                                brvmws::string_parameter{"Note", "", 16, ""}}}};
    EXPECT_EQ(
        encoded(login),
        R"({"method":"login","protocol":4,"btc":"","worker":"","rig_id":"","optional_mutable_properties":[)"
        R"({"prop_id":1,"display_group":2,"display_name":"Frequency","display_unit":"MHz","type":0,"default":-5,"range":[-10,10]},)"
        R"({"prop_id":3,"display_group":4,"display_name":"Flag","type":1,"default":true,"range":null},)"
        R"({"prop_id":5,"display_group":0,"display_name":"Mode","display_unit":"m","type":2,"default":"low","range":["low","high"]},)"
        R"({"prop_id":4000000000,"display_group":0,"display_name":"Name","type":3,"default":"x","range":[32,"[a-z]"]}],)"
        R"("version":["1",""],"actions":[{"action_id":7,"display_name":"Tune","display_group":1,"parameters":[)"
        R"({"type":0,"display_name":"Level","display_unit":"%","default":50,"range":[0,100]},)"
        R"({"type":1,"display_name":"Force","default":false},{},)"
        R"({"type":3,"display_name":"Note","default":"","range":[16,""]}]}],"devices":[],)" +
            empty_state);
}

TEST(encoder, devices_and_their_states) {
    brvmws::login login;
    // The fifth field, an empty list, leaves no optional_dynamic_properties key in the device,
    // while its actions list is written. The empty pair in optional still appears as ["",""].
    login.devices = {brvmws::device_descriptor{"d1",
                                               "0",
                                               "Board",
                                               {{"serial", "S1"}, {"", ""}},
                                               {},
                                               {brvmws::locate_property(9)},
                                               {brvmws::restart_action(3)}}};
    login.state.code = 255;
    login.state.worker = "w";
    login.state.dynamic_values = {"1"};
    // Hash rates come out ordered by algorithm id, so 60, given first, is written after 1, and
    // 100.0 keeps its .0. Each device writes mdv, then odv if any, then mmv holding only the code,
    // then omv if any.
    login.state.devices = {brvmws::device_state{7, {{60, 1.5}, {1, 100.0}}, {}, {true, 5}},
                           brvmws::device_state{2, {}, {"3"}, {}}};
    EXPECT_EQ(
        encoded(login),
        empty_login_head +
            R"("version":[],"actions":[],"devices":[{"static_properties":{"device_id":"d1","class":"0","name":"Board",)"
            R"("optional":[["serial","S1"],["",""]]},"optional_mutable_properties":[{"prop_id":9,"display_group":0,)"
            R"("display_name":"Locate","type":1,"default":false,"range":null}],"actions":[{"action_id":3,)"
            R"("display_name":"Rig restart","display_group":0,"parameters":[]}]}],)"
            R"("miner.state":{"mdv":[255],"mmv":[255,"w"],"odv":["1"],"devices":[)"
            R"({"mdv":[7,[[1,100.0],[60,1.5]]],"mmv":[7],"omv":[true,5]},{"mdv":[2,[]],"odv":["3"],"mmv":[2]}]}})");
}

TEST(encoder, miner_state_names_its_method_last) {
    brvmws::miner_state state;
    state.code = 2;
    state.worker = "rig";
    // A string, an int and a bool, each written with its own JSON type.
    state.mutable_values = {std::string("addr"), -1, false};
    // A standalone miner.state puts the method key after the body, unlike the embedded state in a
    // login, which is keyed by the method name.
    EXPECT_EQ(
        encoded(state),
        R"({"mdv":[2],"mmv":[2,"rig"],"omv":["addr",-1,false],"devices":[],"method":"miner.state"})");
}

TEST(encoder, texts_are_escaped_only_where_json_requires) {
    // The text holds a quote, a backslash, a slash, a newline, a 0x01 byte and a two-byte UTF-8
    // sequence followed by C. The literal is split so that \xB0 does not swallow the C as a
    // further hex digit.
    brvmws::executed reply{1, 0,
                           "\"\\/\n\x01\xC2\xB0"
                           "C"};
    EXPECT_EQ(encoded(reply),
              "{\"method\":\"executed\",\"params\":[1,0,\"\\\"\\\\/\\n\\u0001\xC2\xB0"
              "C\"]}");
}

// A type whose conversion throws leaves a variant without a value.
struct throws_on_conversion {
    // Throws for any target type, so constructing whatever alternative emplace asks for fails part
    // way.
    template <typename T> operator T() const { throw std::runtime_error("conversion"); }
};

template <typename Variant, typename Alternative> Variant valueless() {
    Variant variant;
    try {
        // The throw out of the alternative's construction is swallowed here; the check below
        // proves the variant was left valueless.
        variant.template emplace<Alternative>(throws_on_conversion{});
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(variant.valueless_by_exception());
    return variant;
}

// Only descriptors: libstdc++ builds every kind of a brvmws::value aside
// first, so a value never loses its kind.
TEST(encoder, descriptors_without_a_kind_are_left_out) {
    brvmws::login login;
    // The valueless property is dropped from the list entirely, leaving only Locate.
    login.optional_mutable_properties = {
        valueless<brvmws::property_descriptor, brvmws::string_property>(),
        brvmws::locate_property(1)};
    login.actions = {brvmws::action_descriptor{
        1, 0, "A", {valueless<brvmws::parameter_descriptor, brvmws::string_parameter>()}}};
    EXPECT_EQ(
        encoded(login),
        empty_login_head +
            R"("optional_mutable_properties":[{"prop_id":1,"display_group":0,"display_name":"Locate","type":1,"default":false,"range":null}],)"
            R"("version":[],"actions":[{"action_id":1,"display_name":"A","display_group":0,"parameters":[{}]}],"devices":[],)"
            R"("miner.state":{"mdv":[0],"mmv":[0,""],"devices":[]}})");
}

// On a missing log line, the message prints the variant index and the whole captured log.
void expect_encode_failure(const brvmws::message& message, const std::string& reason) {
    const test_support::log_capture log;
    boost::system::error_code ec;
    EXPECT_EQ(brvmws::encode(message, ec), "");
    EXPECT_EQ(ec, om::make_error_code(om::errc::encoder));
    EXPECT_TRUE(log.contains("] [debug] Encoding error: " + reason + "\n"))
        << "index " << message.index() << ": " << log.text();
}

TEST(encoder, alternatives_without_json_form_fail_with_code_6) {
    // Expands over every alternative index of brvmws::message and default-constructs each with
    // in_place_index; the fold over the comma operator runs the inner lambdas in index order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                // The skipped indices are alternatives that do encode; index 0 is login, as the
                // default-message check above shows.
                if constexpr (I != 0 && I != 4 && I != 12 && I != 14 && I != 16) {
                    expect_encode_failure(brvmws::message(std::in_place_index<I>),
                                          "Unsupported method type");
                }
            }(),
            ...);
    }
    (std::make_index_sequence<std::variant_size_v<brvmws::message>>{});
}

TEST(encoder, non_finite_hash_rate_fails_instead_of_sending_a_cut_text) {
    for (const double rate :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        brvmws::miner_state state;
        // Unlike make_state, which turns a non-finite rate into 0, a hand-built state keeps the
        // NaN or infinity, and encode rejects it rather than writing it.
        state.devices = {brvmws::device_state{2, {{1, rate}}, {}, {}}};
        expect_encode_failure(state, "Not a finite number");

        brvmws::login login;
        // The same state inside a login makes the whole login fail.
        login.state = state;
        expect_encode_failure(login, "Not a finite number");
    }
}

} // namespace
