#pragma once

#include <map>
#include <string>
#include <vector>

namespace web {

// The read-only table of the files built into the program: the web page and
// its icon. Built once, on first use, and only read afterwards.
class web_resources {
public:
    // A directory (its children by name) or a file (its bytes).
    struct entry {
        bool directory = false;
        const unsigned char* begin = nullptr;
        const unsigned char* end = nullptr;
        std::vector<std::pair<std::string, const entry*>> children;
    };

    using index_type = std::map<std::string, const entry*>;

    // Normalised path -> entry: exactly "", "www", "www/favicon.ico" and
    // "www/index.html".
    static const index_type& index();

    // The entry of `path` after normalize_path; null when there is none.
    static const entry* find(const std::string& path);

    // Drops every leading '/', then every trailing '/', then collapses "//"
    // into "/" until none is left.
    static std::string normalize_path(std::string path);
};

} // namespace web
