/*
 * Tests for service_provider, a registry keyed by service_type that holds one factory per key,
 * with the return and argument types fixed when it is added. get finds the key, checks the
 * requested types against the stored ones and calls the factory. Whether callers share an object
 * therefore depends only on what the factory returns. Misuse surfaces as std::runtime_error with a
 * fixed message.
 */
#include "service_provider.hpp"
#include "service_type.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct thing {
    int value = 0;
};

// Runs call and returns the message of a std::runtime_error it throws, or "no exception", so tests
// compare texts directly; other exception types propagate.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(service_provider, misuse_is_reported_with_its_text) {
    service_provider<service_type> registry;
    // The factory's shape is given as <return, arguments...>; get must name the same types later
    // to match.
    registry.add<std::shared_ptr<thing>, const int&>(
        service_type::miner_device, [](const int& v) { return std::make_shared<thing>(thing{v}); });
    // An empty std::function is registered so that the later get reaches the no-factory case.
    registry.add<std::shared_ptr<thing>>(service_type::remote_session,
                                         std::function<std::shared_ptr<thing>()>());

    // config_manager was never added to this registry.
    EXPECT_EQ(
        failure_of([&] { registry.get<std::shared_ptr<thing>>(service_type::config_manager); }),
        "Invalid key");
    // Key 4 asked for with key 5's shape (no argument).
    EXPECT_EQ(failure_of([&] { registry.get<std::shared_ptr<thing>>(service_type::miner_device); }),
              "Invalid return type or arguments");
    EXPECT_EQ(
        failure_of([&] { registry.get<std::shared_ptr<thing>>(service_type::remote_session); }),
        "No factory set when registered");
}

TEST(service_provider, shared_objects_versus_a_new_object_per_call) {
    service_provider<service_type> registry;
    auto store = std::make_shared<thing>();
    // Capturing store makes every call return the same pointer, while the next factory builds a
    // fresh thing each time. Sharing is a property of the factory, not of the registry.
    registry.add<std::shared_ptr<thing>>(service_type::config_manager, [store] { return store; });
    registry.add<std::shared_ptr<thing>>(service_type::remote_session,
                                         [] { return std::make_shared<thing>(); });
    registry.add<std::shared_ptr<thing>, const int&>(
        service_type::miner_device, [](const int& v) { return std::make_shared<thing>(thing{v}); });

    EXPECT_EQ(registry.get<std::shared_ptr<thing>>(service_type::config_manager),
              registry.get<std::shared_ptr<thing>>(service_type::config_manager));
    EXPECT_NE(registry.get<std::shared_ptr<thing>>(service_type::remote_session),
              registry.get<std::shared_ptr<thing>>(service_type::remote_session));
    // The extra parentheses stop the comma inside the template argument list from splitting the
    // macro arguments; 7 binds to the const int& parameter.
    EXPECT_EQ(
        (registry.get<std::shared_ptr<thing>, const int&>(service_type::miner_device, 7)->value),
        7);

    // A later add replaces the entry.
    auto other = std::make_shared<thing>();
    registry.add<std::shared_ptr<thing>>(service_type::config_manager, [other] { return other; });
    EXPECT_EQ(registry.get<std::shared_ptr<thing>>(service_type::config_manager), other);
}

TEST(service_provider, references_are_handed_out_as_references) {
    service_provider<service_type> registry;
    thing loop;
    // Registering thing& lets get hand back the caller's own object, and comparing addresses shows
    // no copy is made on the way.
    registry.add<thing&>(service_type::io_context, [&loop]() -> thing& { return loop; });
    EXPECT_EQ(&registry.get<thing&>(service_type::io_context), &loop);
}

} // namespace
