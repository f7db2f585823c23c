/*
 * Sends state datagrams to the service manager over a Unix datagram socket. The socket's path is
 * read once from NOTIFY_SOCKET at construction. Each notify opens a fresh close-on-exec socket,
 * sends one datagram and closes it again, so no descriptor is held between calls.
 */
#include "platform/linux/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

service_notifier::service_notifier() {
    if (const char* value = std::getenv("NOTIFY_SOCKET")) {
        path_ = value;
    }
}

std::error_code service_notifier::notify(std::string_view state) const {
    if (path_.empty()) {
        return std::make_error_code(std::errc::not_connected);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only absolute paths or abstract names are accepted, and a path that does not fit in sun_path
    // is refused rather than cut.
    if ((path_[0] != '/' && path_[0] != '@') || path_.size() >= sizeof(address.sun_path)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    // For an abstract name the '@' becomes a NUL byte; the length below counts no terminator, as
    // abstract names need none.
    if (path_[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    std::error_code ec;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    // errno is copied before close, which could overwrite it.
    if (sent < 0) {
        ec = {errno, std::generic_category()};
    }
    ::close(fd);
    return ec;
}

} // namespace platform
