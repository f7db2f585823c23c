// Linked into test programs that check log lines: before any test runs, the
// console sink takes every severity in the service's own layout ("none"), so
// tests can match "[error] message" as the service writes it.
#include "brv/log/logger.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

class log_environment : public ::testing::Environment {
public:
    void SetUp() override {
        auto& logger = brv::log::logger::instance(brv::log::composition_none);
        brv::log::console_sink_settings console;
        console.enabled = true;
        console.composition = brv::log::composition_none;
        console.severity = brv::log::severity::debug;
        console.auto_flush = true;
        std::promise<void> done;
        logger.set_console_sink(console, [&done] { done.set_value(); });
        done.get_future().wait();
    }
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new log_environment);

} // namespace
