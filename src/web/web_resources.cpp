/*
 * Links the generated bytes of www/ into a table of entries, built on the first call to `index`
 * and only read afterwards. File entries point into the embedded arrays, directory entries list
 * their children by pointer, and `index` maps each normalised path to its entry. Every pointer
 * leads into the same static table, so none dangles. `find` normalises the path, then looks it up.
 */
#include "web/web_resources.hpp"

#include <cstddef>

// The bytes of www/, generated at build time from the files themselves.
namespace web::embedded {
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
extern const unsigned char favicon_ico[];
extern const std::size_t favicon_ico_size;
} // namespace web::embedded

namespace web {

namespace {

struct table {
    web_resources::entry root;
    web_resources::entry www;
    web_resources::entry favicon;
    web_resources::entry page;
    web_resources::index_type index;

    table() {
        favicon.begin = embedded::favicon_ico;
        favicon.end = embedded::favicon_ico + embedded::favicon_ico_size;
        page.begin = embedded::index_html;
        page.end = embedded::index_html + embedded::index_html_size;

        www.directory = true;
        www.children = {{"favicon.ico", &favicon}, {"index.html", &page}};
        root.directory = true;
        root.children = {{"www", &www}};

        index = {
            {"", &root}, {"www", &www}, {"www/favicon.ico", &favicon}, {"www/index.html", &page}};
    }
};

} // namespace

const web_resources::index_type& web_resources::index() {
    // A function-local static, so C++ builds it once even when the first calls race on several
    // threads.
    static const table files;
    return files.index;
}

const web_resources::entry* web_resources::find(const std::string& path) {
    const auto& files = index();
    const auto found = files.find(normalize_path(path));
    return found == files.end() ? nullptr : found->second;
}

std::string web_resources::normalize_path(std::string path) {
    const auto first = path.find_first_not_of('/');
    // Empty or all-slash paths give "", the key of the root directory.
    if (first == std::string::npos) {
        return {};
    }
    path.erase(0, first);
    // A non-'/' character is known to exist here, so this never adds one to npos.
    path.erase(path.find_last_not_of('/') + 1);
    // The search resumes at `at`, so runs collapse fully: "www///index.html" becomes
    // "www//index.html", then "www/index.html".
    for (auto at = path.find("//"); at != std::string::npos; at = path.find("//", at)) {
        path.erase(at, 1);
    }
    return path;
}

} // namespace web
