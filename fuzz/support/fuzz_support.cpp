#include "support/fuzz_support.hpp"

#include "brv/log/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

namespace fuzz {

void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace fuzz

// Millions of inputs, most of them broken: a log line for each would cost
// more than the code under test. With the console sink off every severity is
// muted, so the decoders skip building their lines too.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    auto& logger = brv::log::logger::instance(brv::log::composition_none);
    brv::log::console_sink_settings console;
    console.enabled = false;
    std::promise<void> done;
    logger.set_console_sink(console, [&done] { done.set_value(); });
    done.get_future().wait();
    return 0;
}
