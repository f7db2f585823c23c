/*
 * Checks brvmws::decode against a table of valid texts and a table of every error form, capturing
 * the log for each case. decoded and expect_failure both run decode inside a log_capture: success
 * must leave the code at success and log nothing containing "error", while failure must give an
 * empty message, the decoder error code and one exact debug line. Texts that are not JSON are
 * checked apart, as they log an error-level parse line and no "Decoding error". The last tests
 * demand decoding without recursion on deep nesting, and escaped, length-capped server text in log
 * lines.
 */
#include "brvmws/decoder.hpp"

#include "om_error.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

brvmws::message decoded(const std::string& text) {
    // Scoped to this one decode, so log text from earlier cases cannot leak into the check.
    const test_support::log_capture log;
    boost::system::error_code ec;
    brvmws::message message = brvmws::decode(text, ec);
    EXPECT_EQ(ec, om::make_error_code(om::errc::success)) << text << "\n" << log.text();
    // Any captured text containing "error" fails the case, even when the code says success.
    EXPECT_FALSE(log.contains("error")) << log.text();
    return message;
}

// Decoding fails with code 7, an empty login and exactly this debug line.
void expect_failure(const std::string& text, const std::string& line) {
    const test_support::log_capture log;
    boost::system::error_code ec;
    const brvmws::message message = brvmws::decode(text, ec);
    EXPECT_EQ(ec, om::make_error_code(om::errc::decoder)) << text;
    EXPECT_EQ(message, brvmws::message{}) << text;
    // Matched with its "] [debug] " prefix and the newline, so a wrong level or trailing text
    // fails.
    EXPECT_TRUE(log.contains("] [debug] " + line + "\n")) << text << "\n" << log.text();
}

// One row of the valid table: the input text and the message it must decode to.
struct valid_case {
    std::string text;
    brvmws::message expected;
};

TEST(decoder, valid_messages_of_every_kind) {
    const valid_case table[] = {
        {R"({"method":"markets","data":["b","a","b"]})", brvmws::markets{{"a", "b"}}},
        {R"({"method":"markets","data":[]})", brvmws::markets{}},
        {R"({"method":"sma","stable":"[1, 65537, -1]","data":[[3,"12.5x"],[65539,"7"],[4," 1e3"]]})",
         brvmws::sma{{1, 65535}, {{3, 12.5}, {4, 1000.0}}}},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"ETH\",\"rate\":1},{\"coin\":\"BTC\",\"a\":\"1\",\"coin\":\"BTC\",\"b\":\"40000\"}],\"exchanges_fiat\":{\"USD\":0.5,\"EUR\":2e0,\"USD\":1.5}}"})",
         brvmws::exchange_rates{{{"USD", 1.0 / 20000}, {"EUR", 1.0 / 80000}}}},
        {R"({"method":"mining.start","id":3,"device":"x"})", brvmws::mining_start{3, "x"}},
        {R"({"method":"mining.stop","id":-3,"device":""})", brvmws::mining_stop{-3, ""}},
        {R"({"method":"mining.enable","device":"d","id":2147483647})",
         brvmws::mining_enable{2147483647, "d"}},
        {R"({"method":"mining.disable","id":0,"device":"x"})", brvmws::mining_disable{0, "x"}},
        {R"({"method":"mining.set.username","id":4,"username":"addr2"})",
         brvmws::mining_set_address{4, "addr2"}},
        {R"({"method":"mining.set.worker","id":5,"worker":"rig9"})",
         brvmws::mining_set_worker_name{5, "rig9"}},
        {R"({"method":"miner.reset","id":6,"level":"hard"})", brvmws::miner_reset{6, "hard"}},
        {R"({"method":"executed","params":[1,0,"x"]})", brvmws::executed{1, 0, "x"}},
        {R"({"method":"executed","params":[1,2,"",{}]})", brvmws::executed{1, 2, ""}},
        {R"({"method":"server.bye","params":[300,"x"]})", brvmws::server_bye{44, "x"}},
        {R"({"method":"server.bye","params":[0,"Rig replaced",null]})",
         brvmws::server_bye{0, "Rig replaced"}},
        {R"({"method":"miner.set.mutable","id":14})", brvmws::set_mutable{14, {}}},
        {R"({"method":"miner.set.mutable","id":6,"devices":[{"name":"d","properties":[{"prop_id":100,"value":false},{"prop_id":101,"value":"s"}]},{"name":"e"}],"properties":[{"prop_id":100,"value":true},{"prop_id":-7,"value":12}]})",
         brvmws::set_mutable{6, {{100, true}, {101, "s"s}, {-7, 12}}}},
        {R"({"method":"miner.call.action","id":8,"action_id":1,"parameters":[1,true,"s",null,2.5,{},[],3000000000]})",
         brvmws::call_action{8, 1, {1, true, "s"s}}},
        {R"({"method":"miner.call.action","id":9,"action_id":99,"parameters":[]})",
         brvmws::call_action{9, 99, {}}},
        {R"({"method":"balance","anything":[1,{}]})", brvmws::login{}},
        {R"({"method":"versions"})", brvmws::login{}},
        // The first member of a name counts.
        {R"({"method":"mining.start","id":1,"id":"two","device":"x","method":"foo"})",
         brvmws::mining_start{1, "x"}},
        // Strings end at their first NUL; so does the text.
        {R"({"method":"mining.start\u0000x","id":1,"device":"ab\u0000cd"})",
         brvmws::mining_start{1, "ab"}},
        {"{\"method\":\"versions\"}\0garbage"s, brvmws::login{}},
        {" \t\r\n{\"method\":\"versions\"} \n", brvmws::login{}},
    };
    for (const auto& [text, expected] : table) {
        const brvmws::message message = decoded(text);
        // Comparing the index first shows a wrong alternative plainly before the full comparison.
        EXPECT_EQ(message.index(), expected.index()) << text;
        EXPECT_EQ(message, expected) << text;
    }
}

TEST(decoder, every_error_form) {
    // Each pair is the input and the reason logged after "Decoding error: "; rows holding just
    // "Decoding error" carry no reason.
    const std::pair<std::string, std::string> table[] = {
        // The method itself.
        {"{}", "Missing method: method"},
        {"[1]", "Missing method: method"},
        {"3", "Missing method: method"},
        {R"({"Method":"markets"})", "Missing method: method"},
        {R"({"method":3})", "Invalid type for method: method"},
        {R"({"method":"foo"})", "Unsupported method type: 'foo'"},
        {R"({"method":"Markets"})", "Unsupported method type: 'Markets'"},
        // markets
        {R"({"method":"markets"})", "Missing data: data"},
        {R"({"method":"markets","data":"a"})", "Invalid type for data: data"},
        {R"({"method":"markets","data":["a",1]})", "Invalid type for value: data"},
        // sma
        {R"({"method":"sma","data":[]})", "Missing stable: stable"},
        {R"({"method":"sma","stable":[1],"data":[]})", "Invalid type for stable: stable"},
        {R"({"method":"sma","stable":"3","data":[]})", "Invalid type for value: stable"},
        {R"({"method":"sma","stable":"[1,","data":[]})", "Invalid type for value: stable"},
        {R"({"method":"sma","stable":"[1.0]","data":[]})", "Invalid type for value: stable"},
        {R"({"method":"sma","stable":"[]"})", "Missing data: data"},
        {R"({"method":"sma","stable":"[]","data":{}})", "Invalid type for data: data"},
        {R"({"method":"sma","stable":"[]","data":[["3","1"]]})", "Invalid type for value: data"},
        {R"({"method":"sma","stable":"[]","data":[[3,"1",4]]})", "Invalid type for value: data"},
        {R"({"method":"sma","stable":"[]","data":[[3]]})", "Invalid type for value: data"},
        {R"({"method":"sma","stable":"[]","data":[3]})", "Invalid type for value: data"},
        {R"({"method":"sma","stable":"[]","data":[[3,"abc"]]})", "Decoding error"},
        {R"({"method":"sma","stable":"[]","data":[[3,"1e999"]]})", "Decoding error"},
        // exchange_rates
        {R"({"method":"exchange_rates"})", "Missing data: data"},
        {R"({"method":"exchange_rates","data":{}})", "Invalid type for data: data"},
        {R"({"method":"exchange_rates","data":"nope"})", "Invalid type for value: data"},
        {R"({"method":"exchange_rates","data":"[]"})", "Missing exchanges: exchanges"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":{}}"})",
         "Invalid type for exchanges: exchanges"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[1]}"})", "Missing coin: coin"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":1}]}"})",
         "Invalid type for coin: coin"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"rate\":1}]}"})",
         "Invalid type for value: rate"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"rate\":\"x\"}]}"})",
         "Decoding error"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[],\"exchanges_fiat\":{}}"})",
         "Invalid exchange value"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"ETH\",\"r\":\"9\"}],\"exchanges_fiat\":{}}"})",
         "Invalid exchange value"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"r\":\"0\"}],\"exchanges_fiat\":{}}"})",
         "Invalid exchange value"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"r\":\"2\"}]}"})",
         "Missing exchanges_fiat: exchanges_fiat"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"r\":\"2\"}],\"exchanges_fiat\":[]}"})",
         "Invalid type for exchanges_fiat: exchanges_fiat"},
        {R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"r\":\"2\"}],\"exchanges_fiat\":{\"USD\":1}}"})",
         "Invalid type for value: USD"},
        // The commands with an id and a text.
        {R"({"method":"mining.start","id":3.0,"device":"x"})", "Invalid type for id: id"},
        {R"({"method":"mining.start","id":1e3,"device":"x"})", "Invalid type for id: id"},
        {R"({"method":"mining.start","id":3000000000,"device":"x"})", "Invalid type for id: id"},
        {R"({"method":"mining.stop","device":"x"})", "Missing id: id"},
        {R"({"method":"mining.enable","id":1})", "Missing device: device"},
        {R"({"method":"mining.disable","id":1,"device":2})", "Invalid type for device: device"},
        {R"({"method":"mining.set.username","id":1})", "Missing username: username"},
        {R"({"method":"mining.set.worker","id":1,"worker":null})",
         "Invalid type for worker: worker"},
        {R"({"method":"miner.reset","id":"1","level":"hard"})", "Invalid type for id: id"},
        {R"({"method":"miner.reset","id":1})", "Missing level: level"},
        // executed and server.bye
        {R"({"method":"executed"})", "Missing params: params"},
        {R"({"method":"executed","params":{}})", "Invalid type for params: params"},
        {R"({"method":"executed","params":[1,2]})", "Invalid type for value: params"},
        {R"({"method":"executed","params":["1",2,"x"]})", "Invalid type for value: params"},
        {R"({"method":"executed","params":[1,2.5,"x"]})", "Invalid type for value: params"},
        {R"({"method":"server.bye","params":[300]})", "Invalid type for value: params"},
        {R"({"method":"server.bye","params":[1.5,"x"]})", "Invalid type for value: params"},
        // miner.set.mutable words its top-level errors its own way.
        {R"({"method":"miner.set.mutable"})", "Missing 'id'"},
        {R"({"method":"miner.set.mutable","id":"1"})", "Invalid type for 'id'"},
        {R"({"method":"miner.set.mutable","id":1,"properties":{}})",
         "Invalid type for 'properties'"},
        {R"({"method":"miner.set.mutable","id":1,"devices":{}})", "Invalid type for 'devices'"},
        {R"({"method":"miner.set.mutable","id":1,"devices":[1]})", "Invalid type for 'device'"},
        {R"({"method":"miner.set.mutable","id":1,"devices":[{"properties":1}]})",
         "Invalid type for 'properties'"},
        {R"({"method":"miner.set.mutable","id":1,"properties":[1]})",
         "Invalid type for value: object"},
        {R"({"method":"miner.set.mutable","id":1,"properties":[{"value":1}]})",
         "Missing prop_id: prop_id"},
        {R"({"method":"miner.set.mutable","id":1,"properties":[{"prop_id":"1","value":1}]})",
         "Invalid type for prop_id: prop_id"},
        {R"({"method":"miner.set.mutable","id":1,"properties":[{"prop_id":1}]})",
         "Missing value: value"},
        {R"({"method":"miner.set.mutable","id":1,"properties":[{"prop_id":1,"value":1.5}]})",
         "Invalid property \"value\" type"},
        {R"({"method":"miner.set.mutable","id":1,"devices":[{"properties":[{"prop_id":1,"value":null}]}]})",
         "Invalid property \"value\" type"},
        // miner.call.action
        {R"({"method":"miner.call.action","action_id":1,"parameters":[]})", "Missing id: id"},
        {R"({"method":"miner.call.action","id":1,"parameters":[]})",
         "Missing action_id: action_id"},
        {R"({"method":"miner.call.action","id":1,"action_id":1.0,"parameters":[]})",
         "Invalid type for action_id: action_id"},
        {R"({"method":"miner.call.action","id":1,"action_id":1})",
         "Missing parameters: parameters"},
        {R"({"method":"miner.call.action","id":1,"action_id":1,"parameters":{}})",
         "Invalid type for parameters: parameters"},
    };
    for (const auto& [text, line] : table) {
        // Bare "Decoding error" rows are expected verbatim; all others get the prefix.
        expect_failure(text, line == "Decoding error" ? line : "Decoding error: " + line);
    }
}

TEST(decoder, not_a_json_document) {
    // Each text must fail at the parse step: trailing text, a trailing comma, a comment, NaN, a
    // leading NUL and a megabyte of open brackets are all rejected.
    for (const std::string& text : {"not json"s, ""s, "{"s, "{} x"s, R"({"method":"versions",})"s,
                                    R"({"method":"versions"/*c*/})"s, R"({"method":NaN})"s,
                                    "\0{\"method\":\"versions\"}"s, std::string(1 << 20, '[')}) {
        const test_support::log_capture log;
        boost::system::error_code ec;
        EXPECT_EQ(brvmws::decode(text, ec), brvmws::message{});
        EXPECT_EQ(ec, om::make_error_code(om::errc::decoder));
        // A parse failure is logged at error level and never under the "Decoding error" wording
        // used for content failures.
        EXPECT_TRUE(log.contains("] [error] Message parse error\n")) << text.substr(0, 30);
        EXPECT_FALSE(log.contains("Decoding error"));
    }
}

TEST(decoder, deeply_nested_document_is_read_without_recursion) {
    // Half a million nested arrays must parse without exhausting the stack; the failure then
    // concerns the element type in data, since an array is not a string.
    const std::size_t depth = 500'000;
    const std::string text = R"({"method":"markets","data":[)" + std::string(depth, '[') +
                             std::string(depth, ']') + "]}";
    expect_failure(text, "Decoding error: Invalid type for value: data");
}

TEST(decoder, server_text_in_a_log_line_is_escaped_and_capped) {
    {
        const test_support::log_capture log;
        boost::system::error_code ec;
        brvmws::decode(R"({"method":"a\r\nb\u001b[31mc"})", ec);
        const std::string text = log.text();
        EXPECT_NE(text.find("] [debug] Decoding error: Unsupported method type: "
                            "'a\\r\\nb\\x1b[31mc'\n"),
                  std::string::npos)
            << text;
        // CR, LF and ESC are logged as \r, \n and \x1b, so the log holds exactly one line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos);
    }
    {
        const test_support::log_capture log;
        boost::system::error_code ec;
        brvmws::decode(R"({"method":")" + std::string(5000, 'x') + R"("})", ec);
        // A 5000-character method name is logged as its first 1024 characters followed by "...".
        EXPECT_TRUE(log.contains("Unsupported method type: '" + std::string(1024, 'x') + "...'\n"))
            << log.text().size();
    }
    {
        const test_support::log_capture log;
        boost::system::error_code ec;
        brvmws::decode(
            R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"r\":\"2\"}],\"exchanges_fiat\":{\"U\\nSD\":1}}"})",
            ec);
        // Keys read from the nested data string are escaped too: the fiat key holding a newline is
        // logged as U\nSD.
        EXPECT_TRUE(log.contains("] [debug] Decoding error: Invalid type for value: U\\nSD\n"))
            << log.text();
    }
}

} // namespace
