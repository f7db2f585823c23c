// A session against the fake remote server: when it connects, what the login
// and the states carry, and how the ids go on over reconnects.
#include "session_fixture.hpp"

#include "brvmws/rig_model.hpp"

#include <rapidjson/document.h>

#include <functional>

namespace remote_test {
namespace {

using ::testing::ElementsAreArray;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class session_login_test : public remote_fixture {};

TEST_F(session_login_test, logs_the_rig_in_then_reports_states_with_changed_mutables_only) {
    start_server();
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));

    auto status = canaan_status();
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 2));
    status.locate = true;
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 3));
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 4));

    const auto c = server().connections().at(0);
    EXPECT_EQ(c.sni, "localhost");
    EXPECT_EQ(c.tls_version, "TLSv1.2");
    EXPECT_THAT(c.frame_problems, IsEmpty());
    for (const auto& m : c.messages) {
        EXPECT_EQ(m.opcode, "text");
    }
    EXPECT_THAT(texts(c), ElementsAre(canaan_login(), canaan_state(), canaan_state("[true]"),
                                      canaan_state()));
    EXPECT_EQ(canaan_login().size(), 760u);
    EXPECT_EQ(handlers_.connected(), 1);
    EXPECT_THAT(log_text(), HasSubstr("[debug] W: " + canaan_login() + "\\n\n"));
}

TEST_F(session_login_test, without_a_server_section_it_stays_idle_and_asks_again_at_each_status) {
    start_server();
    store_->set_mode(settings_store::mode::no_server);
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(store_->wait_for_requests(1));
    session->update_status(canaan_status());
    ASSERT_TRUE(store_->wait_for_requests(2));
    EXPECT_TRUE(server().connections().empty());

    // A server section that appears is used at the next status.
    store_->set_mode(settings_store::mode::endpoint);
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    EXPECT_EQ(texts_of(0).at(0), canaan_login());
    EXPECT_THAT(log_text(), Not(HasSubstr("[error]")));
}

// Statuses that come while the store has not answered make one attempt, and
// the login carries the newest of them.
TEST_F(session_login_test, statuses_during_an_attempt_make_one_connection_with_the_newest_status) {
    start_server();
    store_->set_mode(settings_store::mode::late);
    const auto session = make_session();
    auto status = canaan_status();
    for (std::uint32_t uptime : {10u, 20u, 30u}) {
        status.uptime = uptime;
        session->update_status(status);
    }
    ASSERT_TRUE(store_->wait_for_requests(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(store_->requests(), 1);

    store_->answer_held();
    ASSERT_TRUE(wait_messages(0, 1));
    EXPECT_THAT(texts_of(0).at(0), HasSubstr(R"("odv":["30","127.0.0.1","900","880"])"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server().connections().size(), 1u);
}

// The server ends the connection: the close is echoed, nothing reconnects
// before the next status, and the new login has new ids while the old ones
// keep working.
TEST_F(session_login_test, after_a_server_close_the_next_status_logs_in_with_new_ids) {
    start_server();
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));

    server().command("close 1000");
    ASSERT_TRUE(server().wait_until(none_open(1)));
    auto first = server().connections().at(0);
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");
    ASSERT_TRUE(reporters().at(0)->wait_for_disconnects(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server().connections().size(), 1u);

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 1));
    EXPECT_EQ(texts_of(1).at(0), canaan_login(101, 2));

    EXPECT_EQ(
        exchange(
            R"({"method":"miner.set.mutable","id":21,"properties":[{"prop_id":100,"value":true}]})",
            1, 2),
        R"({"method":"executed","params":[21,0,"Success"]})");
    EXPECT_EQ(
        exchange(R"({"method":"miner.call.action","id":22,"action_id":1,"parameters":[]})", 1, 3),
        R"({"method":"executed","params":[22,0,"Success"]})");
    EXPECT_THAT(handlers_.locates(), ElementsAre(true));
    EXPECT_EQ(handlers_.restarts(), 1);
    EXPECT_EQ(handlers_.connected(), 2);
    EXPECT_EQ(reporters().at(0)->disconnects(), 1);
}

// close ends the connection with 1000 and no reason; the next status logs
// in again.
TEST_F(session_login_test, close_closes_normally_and_the_next_status_logs_in_again) {
    start_server();
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));

    session->close();
    ASSERT_TRUE(server().wait_until(none_open(1)));
    EXPECT_EQ(server().open_count(), 0u);
    const auto first = server().connections().at(0);
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 1));
    EXPECT_EQ(texts_of(1).at(0), canaan_login(101, 2));
    // The client of a closed connection reports nothing.
    EXPECT_EQ(reporters().at(0)->disconnects(), 0);
}

// The device has stopped: a status that was already on its way when it did
// must not log the rig in again.
TEST_F(session_login_test, a_stopped_session_never_connects_again) {
    start_server();
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));

    session->stop();
    ASSERT_TRUE(server().wait_until(none_open(1)));
    const int asked = store_->requests();
    session->update_status(canaan_status());
    session->connect();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(store_->requests(), asked);
    EXPECT_EQ(server().connections().size(), 1u);
    EXPECT_EQ(handlers_.connected(), 1);
}

// A rig that logs in again and again keeps only two logins' ids: those of the
// current and of the previous login answer, older ones are unknown.
TEST_F(session_login_test, only_the_ids_of_the_last_two_logins_answer) {
    start_server();
    const auto session = make_session();
    for (std::size_t login = 0; login < 3; ++login) {
        session->update_status(canaan_status());
        ASSERT_TRUE(wait_messages(login, 1));
        if (login < 2) {
            session->close();
            ASSERT_TRUE(server().wait_until(none_open(login + 1)));
        }
    }
    EXPECT_EQ(texts_of(2).at(0), canaan_login(102, 3));

    const auto locate = [](int id, int prop) {
        return R"({"method":"miner.set.mutable","id":)" + std::to_string(id) +
               R"(,"properties":[{"prop_id":)" + std::to_string(prop) + R"(,"value":true}]})";
    };
    const auto restart = [](int id, int action) {
        return R"({"method":"miner.call.action","id":)" + std::to_string(id) + R"(,"action_id":)" +
               std::to_string(action) + R"(,"parameters":[]})";
    };
    EXPECT_EQ(exchange(locate(31, 100), 2, 2),
              R"({"method":"executed","params":[31,9,"Property not found error"]})");
    EXPECT_EQ(exchange(restart(32, 1), 2, 3),
              R"({"method":"executed","params":[32,8,"Action not found error"]})");
    EXPECT_EQ(exchange(locate(33, 101), 2, 4),
              R"({"method":"executed","params":[33,0,"Success"]})");
    EXPECT_EQ(exchange(restart(34, 2), 2, 5), R"({"method":"executed","params":[34,0,"Success"]})");
    EXPECT_EQ(exchange(locate(35, 102), 2, 6),
              R"({"method":"executed","params":[35,0,"Success"]})");
    EXPECT_EQ(exchange(restart(36, 3), 2, 7), R"({"method":"executed","params":[36,0,"Success"]})");
    EXPECT_THAT(handlers_.locates(), ElementsAre(true, true));
    EXPECT_EQ(handlers_.restarts(), 2);
}

// Without handlers nothing is offered and nothing is registered.
TEST_F(session_login_test, a_session_without_handlers_offers_no_properties_or_actions) {
    start_server();
    const auto session = make_session({false, false, false, false});
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    const auto login = texts_of(0).at(0);
    EXPECT_THAT(login, Not(HasSubstr("optional_mutable_properties")));
    EXPECT_THAT(login, HasSubstr(R"("actions":[],"devices")"));
    EXPECT_THAT(login, Not(HasSubstr("omv")));

    EXPECT_EQ(
        exchange(
            R"({"method":"miner.set.mutable","id":3,"properties":[{"prop_id":100,"value":true}]})",
            0, 2),
        R"({"method":"executed","params":[3,9,"Property not found error"]})");
    EXPECT_EQ(
        exchange(R"({"method":"miner.call.action","id":4,"action_id":1,"parameters":[]})", 0, 3),
        R"({"method":"executed","params":[4,8,"Action not found error"]})");
}

// All four handlers: user name, worker name and locate in this order, and
// their values in the state.
TEST_F(session_login_test, every_handler_gives_its_property_in_registration_order) {
    start_server();
    const auto session = make_session({true, true, true, true});
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    const auto login = texts_of(0).at(0);
    EXPECT_THAT(
        login,
        HasSubstr(
            R"("optional_mutable_properties":[)"
            R"({"prop_id":100,"display_group":0,"display_name":"User name","type":3,"default":"","range":[64,""]},)"
            R"({"prop_id":101,"display_group":0,"display_name":"Worker name","type":3,"default":"","range":[64,""]},)"
            R"({"prop_id":102,"display_group":0,"display_name":"Locate","type":1,"default":false,"range":null}])"));
    EXPECT_THAT(login, HasSubstr(R"("omv":["addr1","rig7",false])"));

    auto status = canaan_status();
    status.worker = "rig9";
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 2));
    EXPECT_THAT(texts_of(0).at(1), HasSubstr(R"("omv":["addr1","rig9",false])"));
}

// A hash rate that is not a number goes out as 0.0 and the text stays whole.
TEST_F(session_login_test, a_nan_hash_rate_goes_out_as_zero) {
    start_server();
    const auto session = make_session();
    auto status = canaan_status();
    status.boards[0].hashrate = std::numeric_limits<double>::quiet_NaN();
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 1));
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, 2));
    const auto sent = texts_of(0);
    EXPECT_THAT(sent.at(0), HasSubstr(R"("mdv":[2,[[1,0.0]]])"));
    EXPECT_THAT(sent.at(1), HasSubstr(R"("mdv":[2,[[1,0.0]]])"));
    EXPECT_EQ(sent.at(1).back(), '}');
}

// The names the login declares: the rig's readings, then each device's, as
// "name|unit" with the device id before its own.
std::vector<std::string> declared(const std::string& login_text) {
    rapidjson::Document login;
    login.Parse(login_text.c_str());
    std::vector<std::string> names;
    if (!login.IsObject() || !login.HasMember("optional_dynamic_properties")) {
        return names;
    }
    const auto add = [&names](const rapidjson::Value& list) {
        for (const auto& reading : list.GetArray()) {
            names.push_back(std::string(reading[0].GetString()) + "|" +
                            (reading.Size() > 1 ? reading[1].GetString() : ""));
        }
    };
    add(login["optional_dynamic_properties"]);
    for (const auto& device : login["devices"].GetArray()) {
        names.push_back(device["static_properties"]["device_id"].GetString());
        add(device["optional_dynamic_properties"]);
    }
    return names;
}

std::vector<std::string> declared(const data::mining::status_t& status) {
    const auto layout = brvmws::make_layout(status);
    std::vector<std::string> names;
    for (const auto& reading : layout.readings) {
        names.push_back(reading.name + "|" + reading.unit);
    }
    for (const auto& device : layout.devices) {
        names.push_back(device.device_id);
        for (const auto& reading : device.optional_dynamic_properties) {
            names.push_back(reading.name + "|" + reading.unit);
        }
    }
    return names;
}

// A state's values go by position against the login's names: a status laid
// out otherwise logs the rig in again, on a new connection, before any of its
// values is sent; new values in the same layout are a state as usual.
TEST_F(session_login_test, a_status_of_another_layout_logs_the_rig_in_again_first) {
    auto base = canaan_status();
    base.power = 3300;
    auto second = base.boards.at(0);
    second.id = "AVA101";
    second.temperatures = {{"chip", 75}, {"pcb", 50}};
    second.power = 1100;
    base.boards.push_back(second);

    struct row_t {
        const char* what;
        std::function<void(data::mining::status_t&)> change;
        bool new_login;
    };
    const std::vector<row_t> rows = {
        {"one fan more",
         [](auto& s) {
             s.fans.push_back({"", 870});
         },
         true},
        {"one fan less", [](auto& s) { s.fans.pop_back(); }, true},
        {"one board less", [](auto& s) { s.boards.erase(s.boards.begin()); }, true},
        {"power gone", [](auto& s) { s.power.reset(); }, true},
        {"a board's sensor gone", [](auto& s) { s.boards.at(1).temperatures.pop_back(); }, true},
        {"a board's power gone", [](auto& s) { s.boards.at(1).power.reset(); }, true},
        {"same layout, new values",
         [](auto& s) {
             s.uptime += 30;
             s.fans.at(0).value = 910;
             s.boards.at(1).temperatures.at(0).value = 76;
             s.power = 3310;
         },
         false},
    };

    start_server();
    std::size_t index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto session = make_session();
        session->update_status(base);
        ASSERT_TRUE(wait_messages(index, 1));
        ASSERT_THAT(declared(texts_of(index).at(0)), ElementsAreArray(declared(base)));

        auto changed = base;
        row.change(changed);
        session->update_status(changed);
        if (row.new_login) {
            ASSERT_TRUE(wait_messages(index + 1, 1));
            const auto relogin = texts_of(index + 1).at(0);
            EXPECT_THAT(relogin, HasSubstr(R"({"method":"login")"));
            EXPECT_THAT(declared(relogin), ElementsAreArray(declared(changed)));
            // The old connection carried its login only, and is closed.
            ASSERT_TRUE(server().wait_until(
                [index](const brvm_connections_t& all) { return !all.at(index).open; }));
            EXPECT_EQ(texts_of(index).size(), 1u);
            index += 2;
        } else {
            ASSERT_TRUE(wait_messages(index, 2));
            EXPECT_THAT(texts_of(index).at(1), HasSubstr(R"("odv":["3630","127.0.0.1","910")"));
            EXPECT_THAT(texts_of(index).at(1), HasSubstr(R"("method":"miner.state")"));
            index += 1;
        }
        session->stop();
        ASSERT_TRUE(server().wait_until(none_open(index)));
        EXPECT_EQ(server().connections().size(), index);
    }
}

} // namespace
} // namespace remote_test
