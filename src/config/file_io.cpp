#include "config/file_io.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace config {
namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes a descriptor once, on every path out of a scope.
class descriptor {
public:
    explicit descriptor(int fd) noexcept
        : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes now and reports the result: a failing close can mean that
    // buffered data never reached the file.
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The folder `path` is in, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The prefix of the temporary names of `path`; mkostemp replaces the six
// placeholders that follow it. The mark in it is this program's own: a
// hidden name with six letters after the file's name is just as likely an
// operator's backup or another program's copy in progress (rsync's), which
// the removal at start must leave alone.
std::string temporary_prefix(const std::filesystem::path& path) {
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += ".oremind-tmp.";
    return prefix;
}

constexpr std::string_view temporary_placeholders = "XXXXXX";

// The letters mkstemp and its relatives put in place of the placeholders.
bool is_temporary_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + temporary_placeholders.size() || !name.starts_with(prefix)) {
        return false;
    }
    name.remove_prefix(prefix.size());
    for (const char c : name) {
        if (!is_temporary_letter(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string file_error::what() const {
    return std::string(step) + ": " + code.message();
}

std::error_code create_directory_chain(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == prefix.root_path() || part == "." || part == ".." || part.empty()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), folder_mode) != 0 && errno != EEXIST) {
            return last_error();
        }
    }
    // The last step may have met something that is not a folder.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return last_error();
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code ensure_parent_folder(const std::filesystem::path& path) {
    if (!path.has_parent_path()) {
        return {};
    }
    const std::filesystem::path folder = path.parent_path();
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return last_error();
    }
    return create_directory_chain(folder);
}

bool path_is_absent(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool create_file_exclusively(const std::filesystem::path& path, std::string_view content) {
    descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!file.valid()) {
        return false;
    }
    if (!write_all(file.get(), content) || !file.close()) {
        // Leave nothing half-written behind: an absent file is created again
        // at the next attempt, an empty one would fail to parse for ever.
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    descriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // Read straight into the text, sized for the file as it is now; a file
    // that grows meanwhile is still read to its end.
    constexpr std::size_t step = 64 * 1024;
    std::string content(static_cast<std::size_t>(status.st_size) + step, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            content.resize(content.size() + content.size() / 2 + step);
        }
        const ssize_t got = ::read(file.get(), content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            content.resize(used);
            return content;
        }
        used += static_cast<std::size_t>(got);
    }
}

file_error replace_file(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path folder = folder_of(path);
    // A hidden name beside the file, unique through mkostemp.
    std::string temporary =
        (folder / (temporary_prefix(path) + std::string(temporary_placeholders))).string();

    descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return {last_error(), "create temporary file"};
    }
    const auto fail = [&temporary](std::string_view step) {
        file_error error{last_error(), step};
        ::unlink(temporary.c_str());
        return error;
    };
    if (::fchmod(file.get(), file_mode) != 0) {
        return fail("chmod temporary file");
    }
    if (!write_all(file.get(), content)) {
        return fail("write temporary file");
    }
    if (::fsync(file.get()) != 0) {
        return fail("sync temporary file");
    }
    if (!file.close()) {
        return fail("close temporary file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("rename temporary file");
    }
    // Makes the rename itself durable.
    descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0) {
        return {last_error(), "sync folder", true};
    }
    return {};
}

std::vector<temporary_removal_t> remove_temporary_files(const std::filesystem::path& path) {
    std::vector<temporary_removal_t> found;
    const std::filesystem::path folder = folder_of(path);
    const std::string prefix = temporary_prefix(path);
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        return found;
    }
    // The stream owns the descriptor from here on.
    DIR* const stream = ::fdopendir(folder_fd);
    if (stream == nullptr) {
        ::close(folder_fd);
        return found;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_name(name, prefix)) {
            continue;
        }
        // lstat's view: a link with such a name is a link, not its target.
        struct stat status {};
        if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        std::error_code error;
        if (::unlinkat(folder_fd, entry->d_name, 0) != 0) {
            if (errno == ENOENT) {
                continue; // gone meanwhile
            }
            error = last_error();
        }
        found.push_back({folder / name, error});
    }
    ::closedir(stream);
    return found;
}

} // namespace config
