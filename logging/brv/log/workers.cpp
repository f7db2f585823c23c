#include "brv/log/workers.hpp"

#include <boost/system/system_error.hpp>

#include <exception>
#include <iostream>

namespace brv::log {

workers::workers(std::uint16_t count)
    : work_(boost::asio::make_work_guard(io_context_)) {
    for (std::uint16_t i = 0; i < count; ++i) {
        threads_.create_thread([this] { run(); });
    }
}

workers::~workers() {
    stop();
}

void workers::stop() {
    io_context_.stop();
    work_.reset();
    // A thread cannot join itself; that happens only when the program ends
    // from one of these threads, and then the thread ends with the process.
    if (!threads_.is_this_thread_in()) {
        threads_.join_all();
    }
}

void workers::run() {
    while (!io_context_.stopped()) {
        try {
            boost::system::error_code error;
            io_context_.run(error);
            if (error) {
                throw boost::system::system_error(error);
            }
        } catch (const boost::system::system_error& e) {
            std::cout << "Run error " << e.code().to_string() << ", '" << e.code().message() << "'"
                      << std::endl;
        } catch (const std::exception& e) {
            std::cout << "Exception '" << e.what() << "'" << std::endl;
        }
    }
}

} // namespace brv::log
