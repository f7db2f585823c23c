#pragma once

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace fakes {

// Answers one control line; no value means "quit".
using control_handler_t = std::function<std::optional<std::string>(const std::string&)>;

// Reads control lines from standard input on the program's event loop and
// writes each answer as one line. A standard input that cannot be watched (a
// regular file, /dev/null) or that ends leaves the fake running until a signal.
class control_channel {
public:
    control_channel(boost::asio::io_context& io, control_handler_t control,
                    std::function<void()> quit)
        : input_(io)
        , control_(std::move(control))
        , quit_(std::move(quit)) {}

    void start() {
        boost::system::error_code ec;
        input_.assign(::dup(STDIN_FILENO), ec);
        if (!ec) {
            read();
        }
    }

    void close() {
        boost::system::error_code ignored;
        input_.close(ignored);
    }

private:
    void read() {
        boost::asio::async_read_until(
            input_, buffer_, '\n', [this](const boost::system::error_code& ec, std::size_t size) {
                if (ec) {
                    return;
                }
                std::string line{boost::asio::buffers_begin(buffer_.data()),
                                 boost::asio::buffers_begin(buffer_.data()) +
                                     static_cast<std::ptrdiff_t>(size - 1)};
                buffer_.consume(size);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.empty()) {
                    read();
                    return;
                }
                const auto answer = control_(line);
                if (!answer) {
                    quit_();
                    return;
                }
                std::cout << *answer << std::endl;
                read();
            });
    }

    boost::asio::posix::stream_descriptor input_;
    boost::asio::streambuf buffer_;
    control_handler_t control_;
    std::function<void()> quit_;
};

// The main loop of a fake program: prints the bound port, then serves control
// lines until "quit", SIGINT or SIGTERM.
inline void serve_control_lines(std::uint16_t port, control_handler_t control) {
    boost::asio::io_context io;
    boost::asio::signal_set signals{io, SIGINT, SIGTERM};
    control_channel channel{io, std::move(control), [&] {
                                signals.cancel();
                                io.stop();
                            }};
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            channel.close();
            io.stop();
        }
    });
    std::cout << port << std::endl;
    channel.start();
    io.run();
}

} // namespace fakes
