#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace config {

// A failed file-system call: the errno as a code and the name of the step.
struct file_error {
    std::error_code code;
    std::string_view step;
    // The new file is in place; only flushing its folder failed, so the
    // rename may not survive a power loss.
    bool replaced = false;

    explicit operator bool() const noexcept { return static_cast<bool>(code); }
    // "<step>: <system message>", for log lines.
    std::string what() const;
};

// Creates the folder and every missing folder above it with mode 0700 (the
// configuration holds miner passwords). A folder that exists already is kept
// as it is. Fails when a step cannot be checked or created.
std::error_code create_directory_chain(const std::filesystem::path& folder);

// Makes sure the folder above `path` exists: when it is missing, it is
// created as by `create_directory_chain`. Fails when it cannot be checked.
std::error_code ensure_parent_folder(const std::filesystem::path& path);

// True only when nothing at all, not even a dangling link, is at `path`.
bool path_is_absent(const std::filesystem::path& path);

// Creates `path` holding `content` with mode 0600, but only when nothing at
// all is there: the create is exclusive and a symbolic link (even a dangling
// one) is never followed. True when this call created the file; a file that
// could not be written completely is removed again.
bool create_file_exclusively(const std::filesystem::path& path, std::string_view content);

// The whole content of `path` when it is a regular file. A symbolic link, a
// folder, a FIFO or a device is refused (no content), as is a read error. The
// open never blocks.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Replaces `path` by a file holding `content`, so that a crash or a full disk
// leaves either the old or the new file, never a partial one: writes a
// temporary file (mode 0600, exclusive, unique name ".<name>.oremind-tmp."
// and six letters or digits) in the same folder, flushes it to disk, renames
// it over `path` and flushes the folder. On a failure before the rename the
// temporary file is removed and `path` is left alone; a failure to flush the
// folder after the rename is reported with `replaced` set.
file_error replace_file(const std::filesystem::path& path, std::string_view content);

// One file that `remove_temporary_files` found; `error` is set when it could
// not be removed.
struct temporary_removal_t {
    std::filesystem::path path;
    std::error_code error;
};

// Removes what `replace_file` leaves beside `path` when the process dies in
// the middle of a save: the regular files of the folder named "." + the
// file's name + ".oremind-tmp." + six letters or digits. Links, folders and
// every other name (the files of other programs) are left alone; a link is
// never followed. A folder that cannot be
// listed (it may not exist yet) yields nothing.
std::vector<temporary_removal_t> remove_temporary_files(const std::filesystem::path& path);

} // namespace config
