/*
 * Drives web::configurator_impl against fake services and a fake network, checking the single JSON
 * reply each operation gives and what it leaves in the fakes. The fixture registers the fakes in a
 * service registry and runs one operation on a fresh configurator. It then drops its own reference
 * and runs the event loop until no work is left, so every reply, ping, probe, save and restart is
 * finished before the checks. Scan tests add a host range and a plugin book that says which plugin
 * answers on which host. Several tests wrap the fake network's ping or pacer to close a request
 * watch at a chosen moment, or to hold reports back.
 */
#include "web/configurator_impl.hpp"

#include "fake_services.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using web_test::failure;
namespace errc = boost::system::errc;

// Each miner of a miner-list document as compact JSON, in document order.
std::vector<std::string> miners_of(const std::string& reply) {
    // A parse error fails the test here and still returns an empty list, so a caller's size check
    // fails too instead of reading a broken document.
    rapidjson::Document document;
    document.Parse(reply.c_str());
    EXPECT_FALSE(document.HasParseError()) << reply;
    std::vector<std::string> miners;
    // An error reply has no "miners" member and so yields an empty list.
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("miners")) {
        return miners;
    }
    for (const auto& miner : document["miners"].GetArray()) {
        // Each miner is written back out with the compact Writer, which keeps member order, so the
        // strings compare byte for byte with the literals the tests expect.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        miner.Accept(writer);
        miners.emplace_back(buffer.GetString());
    }
    return miners;
}

// Takes its argument by value and sorts the copy. Tests compare sorted lists wherever four threads
// let items finish in any order.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::string address(std::size_t index) {
    return "10.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

// Owns the event loop and the fakes and hands them to each configurator through registry_. Fakes
// are read back only after drain has run the loop dry.
class configurator_fixture : public ::testing::Test {
protected:
    // Each getter returns a fixture member: the io_context by reference, the managers as shared
    // pointers. A test can therefore change a fake's contents after construction and the
    // configurator works on the changed fake.
    configurator_fixture() {
        registry_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return io_; });
        registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager,
                                                        [this] { return store_; });
        registry_.add<std::shared_ptr<plugin::manager>>(service_type::plugin_manager,
                                                        [this] { return plugins_; });
        registry_.add<std::shared_ptr<miner::manager>>(service_type::miner_manager,
                                                       [this] { return miners_; });
    }

    // Collects what call saw: every reply text in arrival order, and how many arrived
    // synchronously.
    struct outcome {
        std::vector<std::string> replies;
        // Replies made before the operation returned.
        std::size_t inside = 0;
    };

    // Runs one operation on a new configurator, then the event loop on four
    // threads until nothing is left to do. The configurator must be gone by
    // then: nothing of the operation may stay behind.
    outcome call(
        const std::function<void(web::configurator&, const web::configurator::reply&)>& operation) {
        // The result and its mutex are held by shared pointers that the reply callback captures,
        // so it writes into storage it shares, whichever drain thread runs it.
        auto result = std::make_shared<outcome>();
        auto mutex = std::make_shared<std::mutex>();
        auto configurator = std::make_shared<web::configurator_impl>(registry_, network_.access());
        // Observes the configurator without keeping it alive, for the expiry check after the loop.
        const std::weak_ptr<web::configurator_impl> watch = configurator;
        bool returned = false;
        // A reply counts as inside when it arrives while operation is still running, as set_miners
        // refusals do. Replies from the loop arrive after returned is set.
        operation(*configurator, [result, mutex, &returned](std::string text) {
            const std::lock_guard lock(*mutex);
            if (!returned) {
                ++result->inside;
            }
            result->replies.push_back(std::move(text));
        });
        {
            // returned is flipped under the same mutex the callback takes, so each reply is
            // counted on exactly one side of the return.
            const std::lock_guard lock(*mutex);
            returned = true;
        }
        // After this reset the configurator lives only through what the operation queued. Expiry
        // after drain therefore shows that nothing of the operation outlived its work.
        configurator.reset();
        drain();
        EXPECT_TRUE(watch.expired());
        return *result;
    }

    // Runs the loop as the program's workers do: an exception that leaves a
    // handler is counted, and the loop goes on. None may leave one.
    void drain() {
        // Each thread calls io_.run again after catching a std::exception, so one escaping handler
        // neither ends the thread nor leaves queued work unrun. The count is checked in TearDown.
        std::vector<std::thread> threads;
        for (int i = 0; i < threads_; ++i) {
            threads.emplace_back([this] {
                for (;;) {
                    try {
                        io_.run();
                        return;
                    } catch (const std::exception&) {
                        ++escaped_;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // run returns with the context stopped once work runs out. restart lets a later call or
        // drain in the same test run the loop again.
        io_.restart();
    }

    std::shared_ptr<web_test::fake_device>
    add_device(data::device::metadata_t record, std::optional<std::string> error = std::nullopt) {
        // error is the device's own error text. nullopt and an empty string give different
        // replies, as get_miners_shows_problems checks.
        auto device = std::make_shared<web_test::fake_device>(std::move(record), std::move(error));
        miners_->list.push_back(device);
        return device;
    }

    // Declared first, so it is built before the fakes that take it in their constructors and
    // destroyed after them.
    boost::asio::io_context io_;
    service_provider<service_type> registry_;
    std::shared_ptr<web_test::fake_store> store_ = std::make_shared<web_test::fake_store>(io_);
    std::shared_ptr<web_test::fake_plugins> plugins_ = std::make_shared<web_test::fake_plugins>();
    std::shared_ptr<web_test::fake_miners> miners_ = std::make_shared<web_test::fake_miners>(io_);
    web_test::fake_network network_;
    // One thread starts a whole batch before any ping reports: the count in
    // flight then shows the batch size exactly.
    int threads_ = 4;
    // Counts exceptions that left a handler during any drain of the test.
    std::atomic<int> escaped_{0};

    // Runs after every test, so a throw that reaches the loop fails even a test whose replies look
    // right.
    void TearDown() override { EXPECT_EQ(escaped_, 0); }
};

TEST_F(configurator_fixture, status_document) {
    const auto result =
        call([](auto& configurator, const auto& done) { configurator.status(done); });
    ASSERT_EQ(result.replies.size(), 1U);
    // The status reply comes from the event loop, never from inside the call.
    EXPECT_EQ(result.inside, 0U);
    // Version, plugin names and network come from the fakes. The key order is part of the expected
    // text.
    EXPECT_EQ(
        result.replies[0],
        R"({"version":"1.0.0","plugins":["alpha","beta"],"networks":[{"subnet":"10.77.0.0","cidr":29}]})");
}

TEST_F(configurator_fixture, get_miners_without_devices) {
    const auto result =
        call([](auto& configurator, const auto& done) { configurator.get_miners(done); });
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.inside, 0U);
    // With no devices the list is present and empty, not missing.
    EXPECT_EQ(result.replies[0], R"({"miners":[]})");
}

TEST_F(configurator_fixture, get_miners_shows_problems) {
    add_device({"alpha", "10.77.0.2", 4028, "root", "p"});
    add_device({"alpha", "10.77.0.3", 4028, "", ""}, "Connection refused");
    add_device({"beta", "10.77.0.5", 80, "u", "w"}, "Connection refused");
    add_device({"beta", "10.77.0.6", 81, "", ""}, "");
    network_.answering = {"10.77.0.2", "10.77.0.3", "10.77.0.6"};

    const auto result =
        call([](auto& configurator, const auto& done) { configurator.get_miners(done); });
    ASSERT_EQ(result.replies.size(), 1U);
    // An error of nullopt leaves the key out, an empty string gives "error":"", and an answering
    // device keeps its own error text.
    EXPECT_EQ(
        sorted(miners_of(result.replies[0])),
        sorted({
            R"({"plugin":"alpha","ip":"10.77.0.2","port":4028,"username":"root","password":"p"})",
            R"({"plugin":"alpha","ip":"10.77.0.3","port":4028,"username":"","password":"","error":"Connection refused"})",
            R"({"plugin":"beta","ip":"10.77.0.5","port":80,"username":"u","password":"w","error":"Miner unreachable!"})",
            R"({"plugin":"beta","ip":"10.77.0.6","port":81,"username":"","password":"","error":""})",
        }));
}

TEST_F(configurator_fixture, get_miners_over_300_devices_lists_the_last_batch_first) {
    // One thread makes the order exact. The 300 items run as a batch of the last 43 (indices 257
    // to 299), then a batch of the 257 before them, with one batch out at a time.
    threads_ = 1;
    for (std::size_t index = 0; index < 300; ++index) {
        add_device({"alpha", address(index), 4028, "", ""});
        network_.answering.insert(address(index));
    }
    const auto result =
        call([](auto& configurator, const auto& done) { configurator.get_miners(done); });
    ASSERT_EQ(result.replies.size(), 1U);
    const auto miners = miners_of(result.replies[0]);
    ASSERT_EQ(miners.size(), 300U);

    std::vector<std::string> last_batch;
    std::vector<std::string> first_batch;
    for (std::size_t index = 0; index < 300; ++index) {
        const auto text = R"({"plugin":"alpha","ip":")" + address(index) +
                          R"(","port":4028,"username":"","password":""})";
        (index < 257 ? first_batch : last_batch).push_back(text);
    }
    // Order within a batch is free, so each slice is compared sorted. The first 43 listed are the
    // last batch.
    EXPECT_EQ(sorted({miners.begin(), miners.begin() + 43}), sorted(last_batch));
    EXPECT_EQ(sorted({miners.begin() + 43, miners.end()}), sorted(first_batch));
    // A peak of 257 shows that the two batches of pings never overlapped.
    EXPECT_EQ(network_.max_in_flight, 257U);
    ASSERT_EQ(network_.pinged.size(), 300U);
    // Pings go out in the same order: the first 43 sent are for indices 257 to 299.
    EXPECT_EQ(sorted({network_.pinged.begin(), network_.pinged.begin() + 43}), sorted([] {
                  std::vector<std::string> later;
                  for (std::size_t index = 257; index < 300; ++index) {
                      later.push_back(address(index));
                  }
                  return later;
              }()));
}

TEST_F(configurator_fixture, item_throwing_at_start_still_gives_one_reply) {
    test_support::log_capture log;
    add_device({"alpha", "10.77.0.2", 4028, "", ""});
    add_device({"alpha", "10.77.0.3", 4028, "", ""});
    add_device({"alpha", "10.77.0.4", 4028, "", ""});
    network_.answering = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
    network_.throwing = {"10.77.0.3"};

    const auto result =
        call([](auto& configurator, const auto& done) { configurator.get_miners(done); });
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(sorted(miners_of(result.replies[0])),
              sorted({
                  R"({"plugin":"alpha","ip":"10.77.0.2","port":4028,"username":"","password":""})",
                  R"({"plugin":"alpha","ip":"10.77.0.4","port":4028,"username":"","password":""})",
              }));
    EXPECT_TRUE(log.contains("Exception received: ping failed to start"));
}

TEST_F(configurator_fixture, set_miners_refuses_bad_lists_at_once) {
    // Each body fails in one way: empty or unparsable text, a top level that is not an object,
    // miners that is not an array, a port given as a string, as a float, below 0 or above 65535,
    // an address with three parts, or an address with a leading space.
    const std::vector<std::string> bodies{
        "",
        "nonsense",
        "[]",
        R"({"miners":{}})",
        R"({"miners":[{"plugin":"alpha","ip":"1.2.3.4","port":"80"}]})",
        R"({"miners":[{"plugin":"alpha","ip":"1.2.3.4","port":80.0}]})",
        R"({"miners":[{"plugin":"alpha","ip":"1.2.3.4","port":-1}]})",
        R"({"miners":[{"plugin":"alpha","ip":"1.2.3.4","port":70000}]})",
        R"({"miners":[{"plugin":"alpha","ip":"1.2.3","port":80}]})",
        R"({"miners":[{"plugin":"alpha","ip":" 1.2.3.4","port":80}]})",
    };
    const auto before = store_->current();
    for (const auto& body : bodies) {
        const auto result = call(
            [&](auto& configurator, const auto& done) { configurator.set_miners(body, done); });
        ASSERT_EQ(result.replies.size(), 1U) << body;
        // Refusals reply inside the call, before any save or restart is queued.
        EXPECT_EQ(result.inside, 1U) << body;
        EXPECT_EQ(result.replies[0],
                  R"({ "error": true, "message": "Failed to parse miners data!" })")
            << body;
    }
    // Across all ten refusals nothing is saved, the stored settings stay as they were, and no
    // restart is asked for.
    EXPECT_EQ(store_->saves(), 0);
    EXPECT_EQ(store_->current(), before);
    EXPECT_EQ(miners_->restarts, 0);
}

TEST_F(configurator_fixture, set_miners_saves_then_restarts) {
    const auto before = store_->current();
    const auto result = call([](auto& configurator, const auto& done) {
        // The second miner has no username or password, and is stored with empty strings for both.
        configurator.set_miners(
            R"({"miners":[{"plugin":"alpha","ip":"10.77.0.5","port":4028,"username":"root","password":"p"},)"
            R"({"plugin":"alpha","ip":"10.77.0.3","port":4028}]})",
            done);
    });
    ASSERT_EQ(result.replies.size(), 1U);
    // A successful set answers only from the loop, once save and restart are done.
    EXPECT_EQ(result.inside, 0U);
    EXPECT_EQ(result.replies[0], R"({ "success": true })");
    const auto after = store_->current();
    // Only the miners change: version and brvmws are carried over from the stored settings.
    EXPECT_EQ(after->version, before->version);
    EXPECT_EQ(after->brvmws, before->brvmws);
    EXPECT_EQ(after->miners, (std::unordered_set<data::device::metadata_t>{
                                 {"alpha", "10.77.0.5", 4028, "root", "p"},
                                 {"alpha", "10.77.0.3", 4028, "", ""},
                             }));
    EXPECT_EQ(miners_->restarts, 1);

    // An empty list is accepted, not refused. It clears the stored miners and still restarts, so
    // the count reaches two.
    const auto empty = call([](auto& configurator, const auto& done) {
        configurator.set_miners(R"({"miners":[]})", done);
    });
    ASSERT_EQ(empty.replies.size(), 1U);
    EXPECT_EQ(empty.replies[0], R"({ "success": true })");
    EXPECT_TRUE(store_->current()->miners.empty());
    EXPECT_EQ(miners_->restarts, 2);
}

TEST_F(configurator_fixture, failed_save_answers_its_message_and_does_not_restart) {
    test_support::log_capture log;
    // Both the reply and the log line must carry this code's message text.
    const auto ec = failure(errc::permission_denied);
    store_->fail_saves(ec);
    const auto result = call([](auto& configurator, const auto& done) {
        configurator.set_miners(R"({"miners":[{"plugin":"alpha","ip":"10.77.0.5","port":4028}]})",
                                done);
    });
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.replies[0], R"({ "error": true, "message": ")" + ec.message() + R"(" })");
    EXPECT_TRUE(log.contains("[error] Failed to save settings! '" + ec.message() + "'"))
        << log.text();
    // The save was tried once, and after it failed no restart followed, so the save comes first.
    EXPECT_EQ(store_->saves(), 1);
    EXPECT_EQ(miners_->restarts, 0);
}

TEST_F(configurator_fixture, failed_restart_answers_its_message) {
    const auto ec = failure(errc::state_not_recoverable);
    miners_->restart_error = ec;
    const auto result = call([](auto& configurator, const auto& done) {
        configurator.set_miners(R"({"miners":[{"plugin":"alpha","ip":"10.77.0.5","port":4028}]})",
                                done);
    });
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.replies[0], R"({ "error": true, "message": ")" + ec.message() + R"(" })");
    // The save went through before the restart failed. The stored list keeps its one miner while
    // the reply carries the restart's error.
    EXPECT_EQ(store_->current()->miners.size(), 1U);
    EXPECT_EQ(miners_->restarts, 1);
}

// What a scan of 10.77.0.0 for every plugin on its default port finds with
// the fixture's answering hosts, sorted.
std::vector<std::string> every_plugin_on_default_ports_found() {
    // Port 0 means each plugin's default, 4028 for alpha and 80 for beta. The password must come
    // back exactly as given, with +, &, = and # included.
    return sorted({
        R"({"plugin":"alpha","ip":"10.77.0.2","port":4028,"username":"root","password":"a+b&c= #"})",
        R"({"plugin":"beta","ip":"10.77.0.2","port":80,"username":"root","password":"a+b&c= #"})",
        R"({"plugin":"beta","ip":"10.77.0.3","port":80,"username":"root","password":"a+b&c= #"})",
    });
}

class scan_fixture : public configurator_fixture {
protected:
    scan_fixture() {
        network_.ranges["10.77.0.0"] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5",
                                        "10.77.0.6"};
        network_.answering = {"10.77.0.2", "10.77.0.3", "10.77.0.6"};
        plugins_->book->answering = {
            {"alpha", "10.77.0.2"}, {"beta", "10.77.0.2"}, {"beta", "10.77.0.3"}};
    }

    // Every scan uses the same credentials. Port 0 asks for default ports, and an empty plugin
    // name asks for every plugin.
    outcome scan(const std::string& network, std::uint16_t port, const std::string& plugin) {
        return call([&](auto& configurator, const auto& done) {
            configurator.scan_miners(network, port, plugin, "root", "a+b&c= #", done);
        });
    }
};

TEST_F(scan_fixture, unknown_plugin_finds_nothing_without_pinging) {
    test_support::log_capture log;
    // An unknown plugin ends the scan before any ping or detector. The empty list still comes from
    // the loop, and nothing is logged.
    const auto result = scan("10.77.0.0", 0, "nope");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.inside, 0U);
    EXPECT_EQ(result.replies[0], R"({"miners":[]})");
    EXPECT_TRUE(network_.pinged.empty());
    EXPECT_EQ(plugins_->book->made, 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(scan_fixture, one_plugin_on_its_default_port) {
    const auto result = scan("10.77.0.0", 0, "alpha");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(
        result.replies[0],
        R"({"miners":[{"plugin":"alpha","ip":"10.77.0.2","port":4028,"username":"root","password":"a+b&c= #"}]})");
    // All five hosts are pinged, but only the three that answered are probed, each on alpha's port
    // 4028.
    EXPECT_EQ(sorted(network_.pinged), sorted(network_.ranges["10.77.0.0"]));
    EXPECT_EQ(sorted(plugins_->book->probes), sorted({
                                                  "alpha 10.77.0.2:4028 root/a+b&c= #",
                                                  "alpha 10.77.0.3:4028 root/a+b&c= #",
                                                  "alpha 10.77.0.6:4028 root/a+b&c= #",
                                              }));
    // The book's alive count is back to zero once the scan has answered.
    EXPECT_EQ(plugins_->book->alive, 0);
}

TEST_F(scan_fixture, every_plugin_lists_a_host_once_per_type) {
    // An explicit port 9000 replaces each plugin's default in every probe.
    const auto result = scan("10.77.0.0", 9000, "");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(
        sorted(miners_of(result.replies[0])),
        sorted({
            R"({"plugin":"alpha","ip":"10.77.0.2","port":9000,"username":"root","password":"a+b&c= #"})",
            R"({"plugin":"beta","ip":"10.77.0.2","port":9000,"username":"root","password":"a+b&c= #"})",
            R"({"plugin":"beta","ip":"10.77.0.3","port":9000,"username":"root","password":"a+b&c= #"})",
        }));
    // Three answering hosts times two plugins gives six probes, and each find is listed once per
    // plugin type.
    EXPECT_EQ(plugins_->book->probes.size(), 6U);
    EXPECT_EQ(plugins_->book->alive, 0);
}

TEST_F(scan_fixture, every_plugin_on_default_ports) {
    const auto result = scan("10.77.0.0", 0, "");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(sorted(miners_of(result.replies[0])), every_plugin_on_default_ports_found());
}

TEST_F(scan_fixture, nothing_alive_or_unknown_network_finds_nothing) {
    // With no host answering, all five pings go out and no detector is made.
    network_.answering.clear();
    auto result = scan("10.77.0.0", 0, "");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.replies[0], R"({"miners":[]})");
    EXPECT_EQ(network_.pinged.size(), 5U);
    EXPECT_EQ(plugins_->book->made, 0);

    network_.pinged.clear();
    result = scan("10.0.0.0", 0, "alpha");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(result.inside, 0U);
    EXPECT_EQ(result.replies[0], R"({"miners":[]})");
    EXPECT_TRUE(network_.pinged.empty());
}

TEST_F(scan_fixture, large_range_pings_in_batches) {
    // 600 addresses split into a batch of the last 600 - 2 * 257 = 86, then two batches of 257.
    // Only the first and last addresses answer.
    threads_ = 1;
    auto& range = network_.ranges["10.1.0.0"];
    for (std::size_t index = 0; index < 600; ++index) {
        range.push_back(address(index));
    }
    network_.answering = {address(0), address(599)};
    plugins_->book->answering = {{"alpha", address(0)}, {"alpha", address(599)}};
    const auto result = scan("10.1.0.0", 0, "alpha");
    ASSERT_EQ(result.replies.size(), 1U);
    EXPECT_EQ(miners_of(result.replies[0]).size(), 2U);
    EXPECT_EQ(network_.pinged.size(), 600U);
    // A peak of 257 in flight shows that the batches of pings never overlapped.
    EXPECT_EQ(network_.max_in_flight, 257U);
    // The batch of the last 86 addresses goes first.
    EXPECT_EQ(sorted({network_.pinged.begin(), network_.pinged.begin() + 86}),
              sorted({range.begin() + 514, range.end()}));
}

} // namespace

// Scans of several connections share one gate: they run one after the other,
// so never more than one batch of pings is out, and each is answered.
TEST_F(scan_fixture, scans_run_one_at_a_time) {
    // Each scan pings all 600 addresses, so three scans give 1800 pings. A peak of 257 in flight
    // means no two scans were pinging at once.
    threads_ = 1;
    auto& range = network_.ranges["10.1.0.0"];
    for (std::size_t index = 0; index < 600; ++index) {
        range.push_back(address(index));
    }
    auto gate = std::make_shared<web::scan_gate>(io_);
    std::mutex mutex;
    std::vector<std::string> replies;
    for (int scan = 0; scan < 3; ++scan) {
        // The configurator goes out of scope at the end of each iteration, yet all three replies
        // arrive during drain.
        auto configurator =
            std::make_shared<web::configurator_impl>(registry_, network_.access(), gate);
        configurator->scan_miners("10.1.0.0", 0, "alpha", "", "", [&](std::string text) {
            const std::lock_guard lock(mutex);
            replies.push_back(std::move(text));
        });
    }
    drain();
    EXPECT_EQ(replies, std::vector<std::string>(3, R"({"miners":[]})"));
    EXPECT_EQ(network_.pinged.size(), 1800U);
    EXPECT_EQ(network_.max_in_flight, 257U);
}

// A scan whose client has gone (or whose deadline has passed) stops before its
// next batch: the rest of the range is never pinged, and it still answers once.
TEST_F(scan_fixture, an_abandoned_scan_stops_at_the_next_batch) {
    threads_ = 1;
    auto& range = network_.ranges["10.1.0.0"];
    for (std::size_t index = 0; index < 600; ++index) {
        range.push_back(address(index));
    }
    auto watch = std::make_shared<web::request_watch>();
    auto access = network_.access();
    const auto ping = access.scan_ping;
    // Every ping first marks the client closed, so the close is set as soon as the first batch of
    // 86 starts. That batch is still pinged in full, and the next one is never started.
    access.scan_ping = [&, ping](boost::asio::io_context& io, const std::string& address,
                                 const web::network_access_t::cancelled& cancelled,
                                 const std::function<void(bool)>& answered) {
        watch->set_closed();
        ping(io, address, cancelled, answered);
    };
    auto configurator =
        std::make_shared<web::configurator_impl>(registry_, std::move(access), nullptr, watch);
    std::vector<std::string> replies;
    configurator->scan_miners("10.1.0.0", 0, "alpha", "", "",
                              [&](std::string text) { replies.push_back(std::move(text)); });
    const std::weak_ptr<web::configurator_impl> alive = configurator;
    configurator.reset();
    drain();
    EXPECT_EQ(replies.size(), 1U);
    // The batch of the last 86 addresses ran; the two full batches did not.
    EXPECT_EQ(network_.pinged.size(), 86U);
    // The configurator is freed once the stopped scan has answered.
    EXPECT_TRUE(alive.expired());
}

// A scan that waits behind another gives up at its own deadline or when its
// client closes its side of the connection: it pings nothing, answers once
// why (the connection drops an answer past the deadline), and the scan ahead
// of it is not disturbed.
TEST_F(scan_fixture, a_waiting_scan_gives_up_at_its_deadline_or_when_its_client_closes) {
    // The deadline case allows 100 ms. In the closed case the client is gone before the second
    // scan even waits at the gate.
    const struct {
        const char* name;
        bool closed; // else its deadline passes
        std::string reply;
    } cases[] = {
        {"deadline", false,
         R"({ "error": true, "message": "Scan cut short at the request's deadline: )"
         R"(0 of 0 addresses pinged" })"},
        {"closed", true,
         R"({ "error": true, "message": "Scan stopped when the client closed its side of the )"
         R"(connection: it was waiting for another scan to end" })"},
    };
    // The second scan never gets past the gate, which is why the deadline reply counts 0 of 0
    // addresses.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::mutex mutex;
        std::vector<std::function<void(bool)>> held;
        auto access = network_.access();
        // Holds every ping's report instead of answering, so the first scan keeps the gate for as
        // long as the test wants.
        access.scan_ping = [&](boost::asio::io_context&, const std::string&,
                               const web::network_access_t::cancelled&,
                               const std::function<void(bool)>& answered) {
            const std::lock_guard lock(mutex);
            held.push_back(answered);
        };
        auto gate = std::make_shared<web::scan_gate>(io_);
        auto first = std::make_shared<web::configurator_impl>(registry_, access, gate);
        std::vector<std::string> first_replies, second_replies;
        first->scan_miners("10.77.0.0", 0, "alpha", "", "",
                           [&](std::string text) { first_replies.push_back(std::move(text)); });

        auto watch = std::make_shared<web::request_watch>();
        if (test.closed) {
            watch->set_closed();
        } else {
            watch->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        }
        auto second = std::make_shared<web::configurator_impl>(registry_, access, gate, watch);
        second->scan_miners("10.77.0.0", 0, "alpha", "", "",
                            [&](std::string text) { second_replies.push_back(std::move(text)); });
        // The loop runs dry with the first scan's five pings still held, after the second scan has
        // answered on its own.
        drain();
        EXPECT_EQ(second_replies, std::vector<std::string>{test.reply});
        EXPECT_TRUE(first_replies.empty());
        EXPECT_EQ(held.size(), 5U);

        // Reports are released from the test thread. The next drain lets the first scan finish
        // with an empty list, and the second scan, already answered, adds nothing.
        for (const auto& answered : held) {
            answered(false);
        }
        drain();
        EXPECT_EQ(first_replies, std::vector<std::string>{R"({"miners":[]})"});
        EXPECT_EQ(second_replies.size(), 1U);
    }
}

// A scan stops before its next batch once its client has closed its side of
// the connection, a client that is still there but sends nothing more (as
// `nc -N` does) included. It then says why and how far it got, never
// answering a list that would look complete; a client that keeps its side
// open gets the whole list.
TEST_F(scan_fixture, a_scan_whose_client_closes_early_says_so_and_lists_nothing) {
    // All 300 addresses answer pings and alpha answers on each, so an undisturbed scan lists 300
    // miners.
    auto& range = network_.ranges["10.1.0.0"];
    for (std::size_t index = 0; index < 300; ++index) {
        range.push_back(address(index));
        network_.answering.insert(address(index));
        plugins_->book->answering.insert({"alpha", address(index)});
    }
    const std::string stopped = R"({ "error": true, "message": "Scan stopped when the client )"
                                R"(closed its side of the connection: )";
    enum class moment { never, at_once, while_pinging, while_detecting };
    // 300 items run as a batch of the last 43, then one of the first 257:
    // a close while the first batch of a phase is out stops it between the
    // two. The pings of that batch still waiting then never go out.
    const struct {
        const char* name;
        moment close;
        std::string reply; // empty: the full list
    } cases[] = {
        {"reads normally", moment::never, ""},
        {"at once", moment::at_once, stopped + R"(0 of 300 addresses pinged" })"},
        {"between ping batches", moment::while_pinging,
         stopped + R"(1 of 300 addresses pinged, 0 of 1 answering hosts asked" })"},
        {"between detect batches", moment::while_detecting,
         stopped + R"(300 of 300 addresses pinged, 43 of 300 answering hosts asked" })"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto watch = std::make_shared<web::request_watch>();
        auto access = network_.access();
        const auto ping = access.scan_ping;
        access.scan_ping = [&test, watch, ping](boost::asio::io_context& io,
                                                const std::string& address,
                                                const web::network_access_t::cancelled& cancelled,
                                                const std::function<void(bool)>& answered) {
            // As the pacer does: a ping whose wait the stop ends never goes out.
            if (cancelled()) {
                boost::asio::post(io, [answered] { answered(false); });
                return;
            }
            ping(io, address, cancelled, answered);
            // With while_pinging, the first ping that goes out closes the client. The other 42 of
            // that batch of 43 then see cancelled and report false without pinging, which gives 1
            // of 300 pinged and 0 of 1 answering hosts asked.
            if (test.close == moment::while_pinging) {
                watch->set_closed();
            }
        };
        const auto pace = access.pace;
        access.pace = [&test, watch, pace](const std::string& address,
                                           const web::network_access_t::cancelled& cancelled,
                                           std::function<void(web::network_access_t::permit)> go) {
            // With while_detecting, the close comes at the first pace call, after all 300 pings.
            // The whole first detect batch of 43 still goes through, so 43 of 300 hosts were
            // asked.
            if (test.close == moment::while_detecting) {
                watch->set_closed();
            }
            pace(address, cancelled, std::move(go));
        };
        // at_once closes before the scan starts: the range of 300 is known and none of it is
        // pinged.
        if (test.close == moment::at_once) {
            watch->set_closed();
        }
        auto configurator =
            std::make_shared<web::configurator_impl>(registry_, std::move(access), nullptr, watch);
        std::mutex mutex;
        std::vector<std::string> replies;
        configurator->scan_miners("10.1.0.0", 0, "alpha", "", "", [&](std::string text) {
            const std::lock_guard lock(mutex);
            replies.push_back(std::move(text));
        });
        const std::weak_ptr<web::configurator_impl> alive = configurator;
        configurator.reset();
        drain();
        ASSERT_EQ(replies.size(), 1U);
        if (test.reply.empty()) {
            // Only the case that never closes gets a list. Every stopped case answers its error
            // text instead of a partial list.
            EXPECT_EQ(miners_of(replies[0]).size(), 300U) << replies[0];
        } else {
            EXPECT_EQ(replies[0], test.reply);
        }
        // Nothing of the scan stays behind.
        EXPECT_TRUE(alive.expired());
    }
}

// A scan that cannot end before its request's deadline answers a second
// before it that it was cut short, with what it got through, and never a list
// that would look complete; what is still out changes nothing afterwards.
TEST_F(scan_fixture, a_scan_still_running_near_its_deadline_says_it_was_cut_short) {
    std::mutex mutex;
    std::vector<std::function<void(bool)>> held;
    auto access = network_.access();
    access.scan_ping = [&](boost::asio::io_context& io, const std::string& address,
                           const web::network_access_t::cancelled&,
                           const std::function<void(bool)>& answered) {
        const std::lock_guard lock(mutex);
        if (address == "10.77.0.2") {
            boost::asio::post(io, [answered] { answered(true); });
        } else {
            held.push_back(answered);
        }
    };
    auto watch = std::make_shared<web::request_watch>();
    // 1300 ms leaves 300 ms until the point a second before the deadline, when the scan answers
    // with what it has.
    watch->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1300));
    auto configurator = std::make_shared<web::configurator_impl>(registry_, access, nullptr, watch);
    std::vector<std::string> replies;
    configurator->scan_miners("10.77.0.0", 0, "alpha", "", "",
                              [&](std::string text) { replies.push_back(std::move(text)); });
    configurator.reset();
    drain();
    ASSERT_EQ(replies.size(), 1U);
    // One of the five addresses had reported, so the reply counts 1 of 5 pinged.
    EXPECT_EQ(replies[0], R"({ "error": true, "message": "Scan cut short at the request's )"
                          R"(deadline: 1 of 5 addresses pinged" })");

    // Late reports, all saying the host answered, change no reply and start no probe.
    for (const auto& answered : held) {
        answered(true);
    }
    drain();
    EXPECT_EQ(replies.size(), 1U);
    EXPECT_TRUE(plugins_->book->probes.empty());
}

// A detect that throws once its wait for room is over runs on the event loop,
// where nobody catches for it: its item still reports, the scan answers with
// what the other hosts said, not with its deadline's cut, and the next scan
// through the same gate runs and answers too.
TEST_F(scan_fixture, a_detect_throwing_after_its_wait_still_ends_the_scan_and_frees_the_gate) {
    test_support::log_capture log;
    plugins_->book->throwing = {{"alpha", "10.77.0.3"}};
    auto access = network_.access();
    // The permit comes later, from the event loop, as the pacer hands it out.
    access.pace = [this](const std::string&, const web::network_access_t::cancelled&,
                         std::function<void(web::network_access_t::permit)> go) {
        // Each permit is handed over in a posted handler, so the throwing detect runs from the
        // loop and not from inside its caller.
        boost::asio::post(io_, [go = std::move(go)] { go(std::make_shared<int>(0)); });
    };
    auto gate = std::make_shared<web::scan_gate>(io_);
    std::mutex mutex;
    std::vector<std::string> replies;
    for (int scan = 0; scan < 2; ++scan) {
        auto watch = std::make_shared<web::request_watch>();
        // Three seconds leaves both scans time to end by themselves, so neither answer is a
        // deadline cut.
        watch->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        auto configurator =
            std::make_shared<web::configurator_impl>(registry_, access, gate, watch);
        configurator->scan_miners("10.77.0.0", 0, "alpha", "", "", [&](std::string text) {
            const std::lock_guard lock(mutex);
            replies.push_back(std::move(text));
        });
    }
    drain();
    const std::string found =
        R"({"miners":[{"plugin":"alpha","ip":"10.77.0.2","port":4028,"username":"","password":""}]})";
    // Both scans, the second queued behind the first at the gate, answer the same list holding
    // only 10.77.0.2.
    EXPECT_EQ(replies, std::vector<std::string>(2, found));
    EXPECT_TRUE(log.contains("Exception received: std::bad_alloc")) << log.text();
    // Six probes means three answering hosts for each of the two scans. TearDown's check shows
    // that the bad_alloc never left a handler.
    EXPECT_EQ(plugins_->book->probes.size(), 6U);
    EXPECT_EQ(plugins_->book->alive, 0);
}

// A detect that could not open its connection for lack of descriptors says
// nothing of its host: the scan answers an error that counts such hosts (once
// each, whichever types failed), not a list that would look complete. Other
// failures are answers: those hosts are no miners of that type.
TEST_F(scan_fixture, detects_short_of_descriptors_make_the_scan_an_error) {
    using key = std::pair<std::string, std::string>;
    const auto no_descriptors = make_error_code(boost::asio::error::no_descriptors);
    // The expected text has a fixed closing message, whichever error starved a host.
    const auto incomplete = [](int starved) {
        return R"({ "error": true, "message": "Scan incomplete: )" + std::to_string(starved) +
               R"( of 3 answering hosts could not be asked for lack of open files )"
               R"x((Too many open files)" })x";
    };
    const struct {
        std::map<key, boost::system::error_code> failing;
        std::string error; // none: the list
    } cases[] = {
        {{{key{"alpha", "10.77.0.3"}, no_descriptors},
          {key{"beta", "10.77.0.6"}, no_descriptors},
          {key{"alpha", "10.77.0.6"}, failure(errc::too_many_files_open_in_system)}},
         incomplete(2)},
        {{{key{"alpha", "10.77.0.6"}, failure(errc::too_many_files_open)}}, incomplete(1)},
        {{{key{"alpha", "10.77.0.3"}, failure(errc::connection_refused)},
          {key{"alpha", "10.77.0.6"}, failure(errc::timed_out)},
          {key{"beta", "10.77.0.6"}, failure(errc::host_unreachable)}},
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.error);
        // The failing map and the probe log are reset for each case, and each case runs a fresh
        // scan.
        plugins_->book->failing = test.failing;
        plugins_->book->probes.clear();
        const auto result = scan("10.77.0.0", 0, "");
        ASSERT_EQ(result.replies.size(), 1U);
        if (test.error.empty()) {
            EXPECT_EQ(sorted(miners_of(result.replies[0])), every_plugin_on_default_ports_found());
        } else {
            EXPECT_EQ(result.replies[0], test.error);
        }
        // The scan ran to its end: every host was asked for every type.
        EXPECT_EQ(plugins_->book->probes.size(), 6U);
    }
}
