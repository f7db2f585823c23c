#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace test_support {

// Redirects std::clog, where the logger's console sink writes, for the
// lifetime of the object. The sink serialises its writes; read `text()` only
// once the code under test has finished logging.
class log_capture {
public:
    log_capture()
        : previous_(std::clog.rdbuf(buffer_.rdbuf())) {}
    ~log_capture() { std::clog.rdbuf(previous_); }

    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text() const { return buffer_.str(); }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

} // namespace test_support
