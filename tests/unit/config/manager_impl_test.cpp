/*
 * Exercises config::manager_impl, a store that keeps a settings record in a JSON file, by running
 * it on a fresh temporary folder and driving its asynchronous start, stop, settings, set_settings
 * and params calls. Each call's completion fulfils a promise that the test thread waits on, so the
 * store's handlers run on the fixture loop's io_context while the assertions run on the test
 * thread. Console logging is captured by log_lines, so tests can count exact log lines and check
 * that no credential text is ever logged. Files are replaced behind the store's back with an
 * atomic rename. Tests then sleep several reload periods to show that periodic checks merge an
 * accepted edit once and report a refused one once.
 */
#include "config/codec.hpp"
#include "config/manager_impl.hpp"

#include "build_config.hpp"
#include "om_error.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using data::config::settings;
using data::device::metadata_t;

// Reload interval given to every store unless a test overrides it. Tests sleep 3 or 6 times this
// so that several checks run before they count log lines, which proves "logged once" rather than
// "logged at least once".
constexpr auto period = 50ms;

// std::clog, where the console log sink writes, redirected into a buffer that
// may be read while the store's threads are still logging.
class log_lines : public std::streambuf {
public:
    // Installs itself as std::clog's buffer and keeps the old one. No put area is ever set, so
    // every character reaches overflow or xsputn at once and nothing is held back unread.
    log_lines()
        : previous_(std::clog.rdbuf(this)) {}
    // Puts back the buffer saved at construction, so later output does not reach a destroyed
    // object.
    ~log_lines() override { std::clog.rdbuf(previous_); }

    // Returns a copy taken under the lock, so callers can search it while other threads keep
    // appending.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // Counts overlapping occurrences, because each search restarts one character after the last
    // hit: "aa" in "aaa" counts 2. It works on one snapshot, so a line logged during the count is
    // not seen.
    std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t found = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++found;
        }
        return found;
    }

protected:
    // Single-character path. EOF is not stored, but it is still reported as success through
    // not_eof.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard lock(mutex_);
            text_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    // Bulk path taken by string output. It appends under the same mutex as overflow, so the
    // characters of one call are never split by another thread's output.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    // Mutable so that the const readers text and count can lock it.
    mutable std::mutex mutex_;
    std::string text_;
    // std::clog's buffer from before this one, restored by the destructor.
    std::streambuf* previous_;
};

// Counts settings_changed notifications. calls is atomic because the store notifies from its own
// threads while the test thread reads it.
class counting_subscriber : public config::subscriber {
public:
    void settings_changed() override { ++calls; }
    std::atomic<int> calls{0};
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file the way an editor saves: the store never sees half a file.
void edit_file(const fs::path& path, const std::string& text) {
    // The temporary sits in the same folder, so the rename replaces the file in one step and a
    // check sees either the old text or the new.
    const fs::path temporary = path.string() + ".edit";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

// Uses lstat, so a link reports its own mode, not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type, so the result compares directly with
// 0600. On failure the zeroed status gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Parses and decodes the file the way the store reads it, failing the test on a parse error or on
// a truthy result from decode. The record is returned either way, so later comparisons still run.
settings decode_file(const fs::path& path) {
    rapidjson::Document document;
    const std::string text = read_file(path);
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    settings record;
    EXPECT_FALSE(data::config::decode(document, record)) << text;
    return record;
}

// Endpoint built from the build constants: the host fills both string members and the port the
// third, the same shape file_with builds.
data::config::endpoint_t builtin() {
    return {std::string(om::build::brvmws_host), std::string(om::build::brvmws_host),
            om::build::brvmws_port};
}

// The built-in endpoint as the default file writes it, "host:port".
std::string builtin_text() {
    return std::string(om::build::brvmws_host) + ":" + std::to_string(om::build::brvmws_port);
}

// The error that every refused start or save is expected to report.
boost::system::error_code configuration_error() {
    return om::make_error_code(om::errc::configuration);
}

// Backs every helper whose callback captures a promise by reference. The promise lives on the
// caller's stack, so returning before the callback has run is not an option; the only outcomes are
// a value or an abort.
template <typename T> T await(std::future<T> future) {
    // Only a guard against a hang: a loaded machine may take many seconds.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "completion not called";
        std::abort(); // the callback still refers to the promise
    }
    return future.get();
}

// Polls every 5 ms for up to 5 s, then tries once more after the deadline, so a condition that
// turns true at the last moment still passes. It returns false only when that final check fails
// too.
template <typename Predicate> bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

class store_test : public ::testing::Test {
protected:
    store_test() {
        // mkdtemp replaces the six X's in place, which is why the name is a writable array. Each
        // test gets its own new folder.
        char name[] = "/tmp/oremind-config-test-XXXXXX";
        folder_ = ::mkdtemp(name);
        // The store is built from provider_ and gets its io_context through this factory, which
        // hands out loop_'s context by reference.
        provider_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return io_; });
    }

    ~store_test() override {
        // Stops the loop before removing the folder, so no handler is still touching files being
        // deleted. Members are then destroyed in reverse order, with log_ last.
        loop_.stop();
        fs::remove_all(folder_);
    }

    // Builds a store on path with reload as its check interval; params carries only the
    // configuration path. The store is not started here: each test calls start itself.
    std::shared_ptr<config::manager_impl>
    make_store(const fs::path& path, std::chrono::steady_clock::duration reload = period) {
        data::config::params params;
        params.configuration = path.string();
        return std::make_shared<config::manager_impl>(provider_, params, reload);
    }

    // Each of these four wrappers turns one asynchronous call into a blocking one, returning what
    // the store passes to the completion.
    static boost::system::error_code start(config::manager& store) {
        std::promise<boost::system::error_code> done;
        store.start([&done](const boost::system::error_code& error) { done.set_value(error); });
        return await(done.get_future());
    }

    static void stop(config::manager& store) {
        std::promise<void> done;
        store.stop([&done] { done.set_value(); });
        await(done.get_future());
    }

    // Returns the record held at this moment as a shared pointer. Tests compare pointers to tell
    // whether a record was replaced.
    static std::shared_ptr<const settings> current(config::manager& store) {
        std::promise<std::shared_ptr<const settings>> done;
        store.settings(
            [&done](std::shared_ptr<const settings> s) { done.set_value(std::move(s)); });
        return await(done.get_future());
    }

    // The record is passed on as given, including null, which the store must answer with an error.
    static boost::system::error_code set(config::manager& store, std::shared_ptr<settings> record) {
        std::promise<boost::system::error_code> done;
        store.set_settings(std::move(record), [&done](const boost::system::error_code& error) {
            done.set_value(error);
        });
        return await(done.get_future());
    }

    // Declared first, so it captures output from before the loop starts until after it stops.
    log_lines log_;
    fs::path folder_;
    // The store's handlers run on this loop's threads. io_ must be declared after loop_ because it
    // binds to loop_.io() during member initialisation, which follows declaration order.
    test_support::io_threads loop_{2};
    boost::asio::io_context& io_ = loop_.io();
    service_provider<service_type> provider_;
};

// The members follow the JSON order plugin, ip, port, username, password, as the tables below pair
// them. miner_b has empty credentials, so empty text must round-trip too.
const metadata_t miner_a{"bitmain_series_s", "10.0.0.1", 4028, "root", "a"};
const metadata_t miner_b{"canaan_avalon", "10.0.0.2", 4028, "", ""};

// Makes a file holding the given miners and the given brvmws text verbatim. The record's endpoint
// is encoded, then the "brvmws" member is overwritten with the raw string, so the default "x:1"
// appears exactly. The writer emits compact JSON, unlike the store's own indented output.
std::string file_with(const std::vector<metadata_t>& miners, const std::string& brvmws = "x:1") {
    settings record;
    record.brvmws = data::config::endpoint_t{brvmws, brvmws, 1};
    record.miners.insert(miners.begin(), miners.end());
    auto document = data::config::encode(record);
    document["brvmws"].SetString(brvmws.c_str(), document.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

// With nothing at the path, start creates each missing folder with mode 0700 and writes a 0600
// file. That file holds the built-in endpoint and no miners as four-space indented JSON, and no
// other entry is left beside it.
TEST_F(store_test, start_creates_missing_folders_and_writes_the_default_file) {
    const fs::path path = folder_ / "a" / "b" / "cfg.json";
    auto store = make_store(path);
    const auto result = start(*store);
    EXPECT_EQ(result, om::make_error_code(om::errc::success));
    // Besides comparing equal, the code must come from om's category itself, checked by address.
    EXPECT_EQ(&result.category(), &om::category());

    EXPECT_EQ(mode_of(folder_ / "a"), 0700u);
    EXPECT_EQ(mode_of(folder_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path),
              "{\n    \"brvmws\": \"" + builtin_text() + "\",\n    \"miners\": []\n}");
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"cfg.json"});

    const auto record = current(*store);
    EXPECT_EQ(record->version, "1.0.0");
    EXPECT_EQ(record->brvmws, builtin());
    EXPECT_TRUE(record->miners.empty());
    stop(*store);

    // Each message appears exactly once, so start neither runs twice nor creates the file twice.
    EXPECT_EQ(log_.count("Initialising configuration manager ..."), 1u);
    EXPECT_EQ(log_.count("Created default configuration file " + path.string()), 1u);
}

TEST_F(store_test, start_refuses_a_path_that_is_not_a_regular_file) {
    const fs::path target = folder_ / "target.json";
    const std::string target_text = R"({"miners": []})";
    std::ofstream(target) << target_text;

    // Each case puts something other than a regular file at the path. A link counts as refused
    // even when its target is a regular file.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link to a regular file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(folder_ / "nowhere", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // The first case, the folder, gets the name cfg-0 that the check after the loop relies on.
        // The other cases get distinct names because each pair is a separate object.
        const fs::path path = folder_ / ("cfg-" + std::to_string(&name - &cases[0].first));
        make(path);
        // Recorded without following links, so a replaced link or a file created in its place
        // would show as a changed type.
        const auto before = fs::symlink_status(path).type();
        auto store = make_store(path);
        EXPECT_EQ(start(*store), configuration_error());
        // stop is called even after a failed start, and its completion must still arrive.
        stop(*store);
        EXPECT_EQ(log_.count("Failed to open configuration file " + path.string()), 1u);
        EXPECT_EQ(fs::symlink_status(path).type(), before);
    }
    // Nothing was written through the links or into the folder.
    EXPECT_EQ(read_file(target), target_text);
    // The dangling link's target must still not exist, so start created nothing through the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "nowhere")));
    EXPECT_TRUE(fs::is_empty(folder_ / "cfg-0"));
    EXPECT_EQ(log_.count("Created default configuration file"), 0u);
}

TEST_F(store_test, start_removes_the_temporary_copies_a_crashed_save_left_and_nothing_else) {
    const fs::path path = folder_ / "cfg.json";
    std::ofstream(path) << file_with({miner_a});
    const std::string secret = file_with({miner_a, miner_b});
    const auto plant = [&](const std::string& name) { std::ofstream(folder_ / name) << secret; };

    // These are regular files named as a crashed save's copies of cfg.json. start must delete both
    // of them and log each removal once.
    const std::vector<std::string> leftovers{".cfg.json.oremind-tmp.a1B2c3",
                                             ".cfg.json.oremind-tmp.ZZZZZZ"};
    for (const auto& name : leftovers) {
        plant(name);
    }
    // Other programs' files: an operator's backup (six letters), a copy rsync
    // is writing, the names of older versions. Near misses: other lengths,
    // letters mkstemp never uses, another file's copies, no leading dot, more
    // after the six letters, the mark changed.
    const std::vector<std::string> kept{".cfg.json.backup",
                                        ".cfg.json.Ab12Cd",
                                        ".cfg.json.a1B2c3",
                                        ".cfg.json.oremind-tmp.a1B2c",
                                        ".cfg.json.oremind-tmp.a1B2c3d",
                                        ".cfg.json.oremind-tmp.a1-2c3",
                                        ".cfg.json.oremind-tmp..a1B2c",
                                        ".other.json.oremind-tmp.a1B2c3",
                                        "cfg.json.oremind-tmp.a1B2c3",
                                        ".cfg.json.oremind-tmp.a1B2c3.x",
                                        ".cfg.json.oremind-tmpXa1B2c3",
                                        ".cfg.json.oremind-tmp.a1B2c3~",
                                        ".cfg.jsonX.oremind-tmp.a1B2c3"};
    for (const auto& name : kept) {
        plant(name);
    }
    // A link or folder of the pattern is not a leftover; the link's target
    // stays too, and so does a copy in a folder below.
    const fs::path target = folder_ / "target";
    std::ofstream(target) << secret;
    fs::create_symlink(target, folder_ / ".cfg.json.oremind-tmp.L1nk00");
    fs::create_directory(folder_ / ".cfg.json.oremind-tmp.D1r000");
    fs::create_directory(folder_ / "below");
    std::ofstream(folder_ / "below" / ".cfg.json.oremind-tmp.a1B2c3") << secret;

    auto store = make_store(path);
    // start succeeds whatever else lies in the folder.
    ASSERT_FALSE(start(*store));
    stop(*store);

    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"cfg.json", "target", ".cfg.json.oremind-tmp.L1nk00",
                                     ".cfg.json.oremind-tmp.D1r000", "below"});
    std::vector<std::string> entries = folder_entries(folder_);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(fs::is_symlink(folder_ / ".cfg.json.oremind-tmp.L1nk00"));
    EXPECT_EQ(read_file(target), secret);
    EXPECT_TRUE(fs::exists(folder_ / "below" / ".cfg.json.oremind-tmp.a1B2c3"));
    for (const auto& name : leftovers) {
        EXPECT_EQ(log_.count("Removed temporary configuration file " + (folder_ / name).string()),
                  1u);
    }
    // The total equals the number of leftovers, so no other file was removed.
    EXPECT_EQ(log_.count("Removed temporary configuration file"), leftovers.size());
}

TEST_F(store_test, start_fails_on_a_file_that_does_not_parse_and_leaves_it_unchanged) {
    // The last one is not UTF-8: strict readers would refuse the rewritten file.
    for (const std::string text :
         {"{", "", "{} {}", R"({"miners": [],})",
          "{\"miners\":[{\"plugin\":\"\xff\xfe\",\"ip\":\"1.1.1.1\",\"port\":1}]}"}) {
        SCOPED_TRACE(text);
        const fs::path path = folder_ / "cfg.json";
        // Truncating the same path means every round starts from its own text alone.
        std::ofstream(path, std::ios::trunc) << text;
        auto store = make_store(path);
        EXPECT_EQ(start(*store), configuration_error());
        stop(*store);
        EXPECT_EQ(read_file(path), text);
    }
    // One parse failure is logged per round, five in all.
    EXPECT_EQ(log_.count("Failed to parse configuration file " + (folder_ / "cfg.json").string()),
              5u);
}

TEST_F(store_test, multi_byte_text_is_read_and_written_back_intact) {
    const fs::path path = folder_ / "cfg.json";
    // A non-ASCII username and password must survive both the read into the record and the rewrite
    // at start.
    const metadata_t miner{"canaan_avalon", "10.0.0.3", 4028, "bénédicte", "pässwörd"};
    std::ofstream(path) << file_with({miner});
    auto store = make_store(path);
    ASSERT_FALSE(start(*store));
    stop(*store);
    EXPECT_EQ(current(*store)->miners, std::unordered_set<metadata_t>{miner});
    EXPECT_EQ(decode_file(path).miners, std::unordered_set<metadata_t>{miner});
}

TEST_F(store_test, start_fails_when_the_folder_chain_cannot_be_created) {
    // A regular file where a folder is needed makes creating the folder chain fail with "Not a
    // directory".
    std::ofstream(folder_ / "file") << "in the way";
    auto store = make_store(folder_ / "file" / "sub" / "cfg.json");
    EXPECT_EQ(start(*store), configuration_error());
    stop(*store);
    EXPECT_EQ(log_.count("Failed to create configuration directory tree! Not a directory"), 1u);
}

TEST_F(store_test, relative_paths_work_from_the_working_directory) {
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so the store's threads also resolve the
    // relative path against folder_. It is restored after the loop.
    fs::current_path(folder_);
    for (const char* relative : {"cfg.json", "sub/cfg.json"}) {
        SCOPED_TRACE(relative);
        auto store = make_store(relative);
        EXPECT_FALSE(start(*store));
        auto record = std::make_shared<settings>();
        record->miners = {miner_a};
        EXPECT_FALSE(set(*store, record));
        stop(*store);
        // The file written by set must land under folder_, the working directory of the time.
        EXPECT_EQ(decode_file(folder_ / relative).miners, record->miners);
    }
    fs::current_path(previous);
    // Only the file remains in sub, so no temporary copy was left there.
    EXPECT_EQ(folder_entries(folder_ / "sub"), std::vector<std::string>{"cfg.json"});
}

TEST_F(store_test, start_fails_on_an_empty_path) {
    // An empty configuration path fails start with the configuration error.
    auto store = make_store("");
    EXPECT_EQ(start(*store), configuration_error());
    stop(*store);
}

TEST_F(store_test, deep_nesting_is_a_parse_error_not_a_crash) {
    const fs::path path = folder_ / "cfg.json";
    // 1 << 20 gives 1,048,576 opening brackets with none closed. start must report the
    // configuration error instead of exhausting the stack.
    std::ofstream(path) << std::string(1 << 20, '[');
    auto store = make_store(path);
    EXPECT_EQ(start(*store), configuration_error());
    stop(*store);
}

TEST_F(store_test, start_rewrites_the_file_with_the_valid_miners_only) {
    // Each element after the file's first two as the file has it, and the
    // line the log shows of it. An object is shown as compact JSON with every
    // member name, but only the first "plugin", "ip", "port" and "username"
    // show their value, and only a plain one, as JSON writes it back; every
    // other value is "***". An element that is not an object is shown by its
    // place in "miners" and its kind only.
    struct logged_t {
        // The element's JSON exactly as it is inserted into "miners".
        std::string in_file;
        std::string line; // after "[error] "
    };
    // invalid prefixes the lines for elements that are left out; not_kept follows the member list
    // in lines for miners that are kept with members dropped.
    const std::string invalid = "Invalid miner entry in configuration file: ";
    const std::string not_kept = " in miner entry of configuration file, not kept: ";
    // Element numbers count from one and include the two fixed miners written before these. So
    // "7", the fourteenth entry here, is reported as element 16. A port written as 1e3 is shown as
    // 1000.0, the parsed number written back rather than the original text.
    const std::vector<logged_t> logged{
        {R"({"plugin": "x", "ip": "1.2.3", "port": 1, "password": "s3cret-ip"})",
         invalid + R"({"plugin":"x","ip":"1.2.3","port":1,"password":"***"})"},
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": -1, "username": "u", "password": "s3cret-"})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":-1,"username":"u","password":"***"})"},
        {R"({"plugin":"microbt_whatsminer","ip":"10.0.0.5","port":"4433","username":"admin","password":"s3cretPW"})",
         invalid +
             R"({"plugin":"microbt_whatsminer","ip":"10.0.0.5","port":"4433","username":"admin","password":"***"})"},
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": 4028.5, "password": 531337})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":4028.5,"password":"***"})"},
        {R"({"plugin": "x", "password": {"old": "s3cret-object"}, "ip": "1.2.3.4", "port": 65536})",
         invalid + R"({"plugin":"x","password":"***","ip":"1.2.3.4","port":65536})"},
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": 70000, "password": ["s3cret-array"]})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":70000,"password":"***"})"},
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": 1e3, "password": null})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":1000.0,"password":"***"})"},
        {R"({"password": "s3cret-first", "plugin": "x", "ip": "1.2.3.4", "password": "s3cret-second"})",
         invalid + R"({"password":"***","plugin":"x","ip":"1.2.3.4","password":"***"})"},
        // Refused for the password itself: a lone surrogate.
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": 4028, "password": "s3cret-\udc00"})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":4028,"password":"***"})"},
        // Refused with a member of its own, its port written as text.
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": "4028", "secret": "s3cret-own"})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":"4028","secret":"***"})"},
        // Objects and arrays under shown names: hidden whole, whatever their
        // members are called.
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": -2, "username": {"user": "root", "pwd": "s3cret-u"}})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":-2,"username":"***"})"},
        {R"({"plugin": ["canaan_avalon", "s3cret-plugin"], "ip": "1.2.3.4", "port": 4028})",
         invalid + R"({"plugin":"***","ip":"1.2.3.4","port":4028})"},
        {R"({"plugin": "x", "ip": "1.2.3.4", "port": [4028, {"key": "s3cret-port"}]})",
         invalid + R"({"plugin":"x","ip":"1.2.3.4","port":"***"})"},
        // Elements that are not objects: their place and kind, nothing of them.
        {"7", invalid + R"(element 16 of "miners" is a number, not an object)"},
        {R"("root:s3cret-text@10.0.0.21:4028")",
         invalid + R"(element 17 of "miners" is a string, not an object)"},
        {R"(["canaan_avalon", "10.0.0.22", 4028, "root", "s3cret-list"])",
         invalid + R"(element 18 of "miners" is an array, not an object)"},
        {"null", invalid + R"(element 19 of "miners" is null, not an object)"},
        {"false", invalid + R"(element 20 of "miners" is a boolean, not an object)"},
        // Deeper than a thread's stack allows to recurse, under a shown member,
        // and longer than the logger's limit: cut in the log.
        {R"({"plugin": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "ip": ")" +
             std::string(2000, '1') + R"("})",
         invalid + R"({"plugin":"***","ip":")" + std::string(1002, '1') + "..."},
        // Valid miners with members of the user's own: read, the members dropped.
        {R"({"plugin": "x", "ip": "10.0.1.1", "port": 4028, "username": "root", "pwd": "s3cret-pwd"})",
         R"(Unknown member "pwd")" + not_kept +
             R"({"plugin":"x","ip":"10.0.1.1","port":4028,"username":"root","pwd":"***"})"},
        {R"({"plugin": "x", "ip": "10.0.1.2", "port": 4028, "token": "s3cret-token", "pasword": 531337})",
         R"(Unknown members "token", "pasword")" + not_kept +
             R"({"plugin":"x","ip":"10.0.1.2","port":4028,"token":"***","pasword":"***"})"},
        {R"({"plugin": "x", "ip": "10.0.1.3", "port": 4028, "notes": {"login": {"key": "s3cret-key"}}})",
         R"(Unknown member "notes")" + not_kept +
             R"({"plugin":"x","ip":"10.0.1.3","port":4028,"notes":"***"})"},
        // Read from the first "ip" and "username": a later copy is hidden,
        // whatever it holds.
        {R"({"plugin": "x", "ip": "10.0.1.4", "port": 4028, "username": "root", "note": 1,)"
         R"( "ip": {"token": "s3cret-ip"}, "username": "s3cret-user"})",
         R"(Unknown member "note")" + not_kept +
             R"({"plugin":"x","ip":"10.0.1.4","port":4028,"username":"root","note":"***",)"
             R"("ip":"***","username":"***"})"},
    };
    // Appends each element after a comma, so the file holds the two fixed miners first and this
    // table after them.
    std::string elements;
    for (const auto& element : logged) {
        elements += ",\n            " + element.in_file;
    }
    const fs::path path = folder_ / "cfg.json";
    std::ofstream(path) << R"({
        "brvmws": "elsewhere:1",
        "miners": [
            {"plugin": "bitmain_series_s", "ip": "10.0.0.1", "port": 4028,
             "username": "root", "password": "a", "extra": true},
            {"plugin": "canaan_avalon", "ip": "10.0.0.2", "port": 4028})"
                        << elements << "\n        ]}";
    ::chmod(path.c_str(), 0644);
    auto store = make_store(path);
    ASSERT_FALSE(start(*store));
    // Lets the store check the rewritten file a few times before stop, so a repeated report would
    // show up as a duplicate line.
    std::this_thread::sleep_for(3 * period);
    stop(*store);

    // Each left-out element is logged once, however often the rewritten
    // file is checked afterwards; no secret reaches the log.
    for (const auto& element : logged) {
        // Matches the whole line, including "[error] " and the newline, so a longer or shorter
        // rendering does not count.
        EXPECT_EQ(log_.count("[error] " + element.line + "\n"), 1u) << element.in_file;
    }
    // Only lines of the invalid kind start with "Invalid miner entry"; the unknown-member lines
    // must not add to this count.
    EXPECT_EQ(log_.count("Invalid miner entry"),
              static_cast<std::size_t>(
                  std::count_if(logged.begin(), logged.end(), [&](const logged_t& element) {
                      return element.line.starts_with(invalid);
                  })));
    // "s3cret" marks every credential in the table, and 531337 is the numeric password; neither
    // may appear anywhere in the log.
    EXPECT_EQ(log_.count("s3cret"), 0u);
    EXPECT_EQ(log_.count("531337"), 0u);

    const auto written = decode_file(path);
    // The file's "elsewhere:1" is not kept: the rewrite holds the built-in endpoint.
    EXPECT_EQ(written.brvmws, builtin());
    // Kept are the two fixed miners and the four with unknown members. Those four lose the unknown
    // members, and any credential they did not give as a plain string is empty.
    EXPECT_EQ(written.miners, (std::unordered_set<metadata_t>{
                                  miner_a,
                                  miner_b,
                                  {"x", "10.0.1.1", 4028, "root", ""},
                                  {"x", "10.0.1.2", 4028, "", ""},
                                  {"x", "10.0.1.3", 4028, "", ""},
                                  {"x", "10.0.1.4", 4028, "root", ""},
                              }));
    const std::string text = read_file(path);
    // The first fixed miner's "extra" member is dropped from the rewrite.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    // The record in memory matches what was written.
    EXPECT_EQ(current(*store)->miners, written.miners);
}

// What the store makes of a file of another shape, of a miner's members of
// the user's own and of credentials that are not text: at start, and when
// the file is edited while the store runs. A file refused whole is never
// rewritten, and nothing of it is read: the miners it holds under another
// name or form must not be lost to a rewrite.
struct file_case_t {
    std::string name;
    std::string content;
    bool refused;                          // whole, as a file that does not parse
    std::unordered_set<metadata_t> miners; // read from it when not refused
    std::string line;                      // logged once; "<path>" stands for the file's
    std::string secret = {};               // never logged
};

// Shared miner prefix, left without its closing brace so that each case can append more members or
// close it.
const std::string avalon_21 = R"({"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028)";

// The first four cases are refused whole. The rest are read with bad entries dropped;
// password_a_number keeps no miner, because its only entry has a numeric password.
const std::vector<file_case_t> file_cases{
    {"root_array",
     "[" + avalon_21 + "}]",
     true,
     {},
     "[error] Refused configuration file <path>: the root is an array, not an object\n"},
    {"miners_an_object",
     R"({"miners": )" + avalon_21 + "}}",
     true,
     {},
     R"([error] Refused configuration file <path>: member "miners" is an object, not an array)"
     "\n"},
    {"miners_a_string",
     R"({"miners": "10.0.0.21:4028"})",
     true,
     {},
     R"([error] Refused configuration file <path>: member "miners" is a string, not an array)"
     "\n"},
    {"miners_misspelt",
     R"({"brvmws": "b:1", "Miners": [)" + avalon_21 + "}]}",
     true,
     {},
     R"([error] Refused configuration file <path>: member "Miners" is neither "brvmws" nor )"
     R"("miners")"
     "\n"},
    {"password_a_number",
     R"({"miners": [)" + avalon_21 + R"(, "username": "root", "password": 531337}]})",
     false,
     {},
     R"([error] Invalid miner entry in configuration file: {"plugin":"canaan_avalon",)"
     R"("ip":"10.0.0.21","port":4028,"username":"root","password":"***"})"
     "\n",
     "531337"},
    {"username_an_object_password_null",
     R"({"miners": [)" + avalon_21 + R"(, "username": {"u": 1}, "password": null},)" + avalon_21 +
         R"(, "username": null, "password": null}]})",
     false,
     {{"canaan_avalon", "10.0.0.21", 4028, "", ""}},
     R"([error] Invalid miner entry in configuration file: {"plugin":"canaan_avalon",)"
     R"("ip":"10.0.0.21","port":4028,"username":"***","password":"***"})"
     "\n"},
    {"a_note_of_the_user_s_own",
     R"({"miners": [)" + avalon_21 +
         R"(, "password": "s3cret-b", "name": "rack 3", "Password": "s3cret-c", "name": 2}]})",
     false,
     {{"canaan_avalon", "10.0.0.21", 4028, "", "s3cret-b"}},
     R"([error] Unknown members "name", "Password" in miner entry of configuration file, not )"
     R"(kept: {"plugin":"canaan_avalon","ip":"10.0.0.21","port":4028,"password":"***",)"
     R"("name":"***","Password":"***","name":"***"})"
     "\n",
     "s3cret"},
    {"secrets_under_other_names",
     R"({"miners": [)" + avalon_21 +
         R"(, "username": "root", "password": "s3cret-a", "pwd": "s3cret-b", "token": "s3cret-c",)"
         R"( "pasword": "s3cret-d", "notes": {"login": {"key": "s3cret-e"}}},)"
         R"( {"plugin": "canaan_avalon", "ip": "10.0.0.22", "port": "4028", "secret": "s3cret-f"},)"
         R"( "root:s3cret-g@10.0.0.21:4028", ["canaan_avalon", "10.0.0.22", 4028, "s3cret-h"]]})",
     false,
     {{"canaan_avalon", "10.0.0.21", 4028, "root", "s3cret-a"}},
     R"([error] Invalid miner entry in configuration file: element 3 of "miners" is a string, )"
     R"(not an object)"
     "\n",
     "s3cret"},
};

std::string line_of(const file_case_t& c, const fs::path& path) {
    const std::string placeholder = "<path>";
    std::string line = c.line;
    // Replaces the first "<path>" with the file's path. A line without it is returned unchanged.
    if (const auto at = line.find(placeholder); at != std::string::npos) {
        line.replace(at, placeholder.size(), path.string());
    }
    return line;
}

TEST_F(store_test, start_refuses_a_file_of_another_shape_and_logs_what_it_does_not_keep) {
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder_ / (c.name + ".json");
        std::ofstream(path) << c.content;
        // The log spans every round, so each round checks for growth by one rather than for a
        // total.
        const std::size_t before = log_.count(line_of(c, path));
        auto store = make_store(path);
        const auto result = start(*store);
        // Checks keep running on the file after start, and they must not log the line a second
        // time.
        std::this_thread::sleep_for(3 * period);
        stop(*store);

        EXPECT_EQ(log_.count(line_of(c, path)), before + 1);
        if (!c.secret.empty()) {
            EXPECT_EQ(log_.count(c.secret), 0u);
        }
        if (c.refused) {
            EXPECT_EQ(result, configuration_error());
            // A refused file is left byte for byte, and the record gets no miners from it.
            EXPECT_EQ(read_file(path), c.content);
            EXPECT_TRUE(current(*store)->miners.empty());
        } else {
            EXPECT_FALSE(result);
            // An accepted file is rewritten to hold exactly c.miners, the same as the record.
            EXPECT_EQ(decode_file(path).miners, c.miners);
            EXPECT_EQ(current(*store)->miners, c.miners);
        }
    }
}

TEST_F(store_test, a_hand_edit_of_another_shape_is_refused_and_the_record_kept) {
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder_ / (c.name + ".json");
        // Each round starts from a valid file holding miner_a, then swaps in the case's content.
        std::ofstream(path) << file_with({miner_a});
        auto store = make_store(path);
        ASSERT_FALSE(start(*store));
        const std::size_t before = log_.count(line_of(c, path));

        edit_file(path, c.content);
        // Waits until a check has seen the edit; later checks keep running during the sleep below.
        EXPECT_TRUE(eventually([&] { return log_.count(line_of(c, path)) > before; }));
        // Checked again and again, logged once.
        std::this_thread::sleep_for(6 * period);
        stop(*store);
        EXPECT_EQ(log_.count(line_of(c, path)), before + 1);
        if (!c.secret.empty()) {
            EXPECT_EQ(log_.count(c.secret), 0u);
        }
        // The edit stays in the file until the next save; a refused one
        // adds nothing to the record.
        EXPECT_EQ(read_file(path), c.content);
        // Accepted miners are added to the record, and miner_a stays even though the edit removed
        // it.
        auto expected = c.miners;
        expected.insert(miner_a);
        EXPECT_EQ(current(*store)->miners, expected);
        // "changed" is logged only for accepted edits, including password_a_number, which adds no
        // miner.
        EXPECT_EQ(log_.count("Configuration file changed: " + path.string()), c.refused ? 0u : 1u);
    }
}

TEST_F(store_test, a_hand_edited_file_is_merged_at_the_next_check) {
    const fs::path path = folder_ / "cfg.json";
    std::ofstream(path) << file_with({miner_a});
    auto store = make_store(path);
    auto subscriber = std::make_shared<counting_subscriber>();
    store->subscribe(subscriber);
    ASSERT_FALSE(start(*store));

    // The edit drops miner a, adds miner b and points "brvmws" elsewhere.
    const std::string edit = file_with({miner_b}, "elsewhere.example:8443");
    edit_file(path, edit);
    // Two miners show that the merge added miner_b and kept miner_a.
    EXPECT_TRUE(eventually([&] { return current(*store)->miners.size() == 2; }));
    std::this_thread::sleep_for(6 * period);
    stop(*store);

    const auto record = current(*store);
    EXPECT_EQ(record->miners, (std::unordered_set<metadata_t>{miner_a, miner_b}));
    // The edited brvmws is not taken.
    EXPECT_EQ(record->brvmws, builtin());
    // One merged edit gives exactly one notification, however many checks follow.
    EXPECT_EQ(subscriber->calls, 1);
    EXPECT_EQ(read_file(path), edit); // kept until the next save
}

TEST_F(store_test, a_failed_check_is_logged_once_and_the_check_goes_on) {
    const fs::path path = folder_ / "cfg.json";
    auto store = make_store(path);
    ASSERT_FALSE(start(*store));
    const auto before = current(*store);
    const std::string line = "Failed to parse configuration file " + path.string();

    edit_file(path, "{");
    // Waits for the first failure line before checking that it is not repeated.
    ASSERT_TRUE(eventually([&] { return log_.count(line) == 1; }));
    std::this_thread::sleep_for(6 * period);
    EXPECT_EQ(log_.count(line), 1u);
    // A failed check leaves the record's miners as they were.
    EXPECT_EQ(current(*store)->miners, before->miners);

    // Other bad content is reported again, once.
    edit_file(path, "[");
    ASSERT_TRUE(eventually([&] { return log_.count(line) == 2; }));
    std::this_thread::sleep_for(6 * period);
    EXPECT_EQ(log_.count(line), 2u);

    // A mended file is read again.
    edit_file(path, file_with({miner_a}));
    // The mended file is merged, adding miner_a.
    EXPECT_TRUE(eventually([&] { return current(*store)->miners.size() == 1; }));
    stop(*store);
    // The mended file logs no further parse failure.
    EXPECT_EQ(log_.count(line), 2u);
}

TEST_F(store_test, set_settings_writes_the_file_and_is_not_taken_for_a_change) {
    const fs::path path = folder_ / "cfg.json";
    auto store = make_store(path);
    auto subscriber = std::make_shared<counting_subscriber>();
    store->subscribe(subscriber);
    ASSERT_FALSE(start(*store));

    auto record = std::make_shared<settings>();
    record->miners = {miner_a, miner_b};
    ASSERT_EQ(set(*store, record), om::make_error_code(om::errc::success));
    // The store keeps the very object it was handed, compared by pointer.
    EXPECT_EQ(current(*store), record);
    EXPECT_EQ(record->brvmws, builtin());

    const auto written = decode_file(path);
    EXPECT_EQ(written.miners, record->miners);
    EXPECT_EQ(written.brvmws, builtin());
    EXPECT_EQ(mode_of(path), 0600u);
    // No temporary copy remains beside the file after the save.
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"cfg.json"});

    std::this_thread::sleep_for(6 * period);
    stop(*store);
    // The store's own save is not taken for an edit: six periods pass without a notification.
    EXPECT_EQ(subscriber->calls, 0);
    EXPECT_EQ(current(*store), record); // no reload built a new record
}

TEST_F(store_test, a_failed_save_keeps_the_record_and_the_old_file) {
    const fs::path path = folder_ / "cfg.json";
    std::ofstream(path) << file_with({miner_a});
    // A one-hour interval keeps checks out of this test, so only set touches the file.
    auto store = make_store(path, std::chrono::hours(1));
    ASSERT_FALSE(start(*store));
    const auto before = current(*store);
    const std::string old_text = read_file(path);

    auto big = std::make_shared<settings>();
    // 100 miners make the file far longer than the 1024-byte limit set below.
    for (int i = 0; i < 100; ++i) {
        big->miners.insert({"bitmain_series_s", "10.0.1." + std::to_string(i), 4028, "root", "pw"});
    }

    // The disk fills up in the middle of the write.
    {
        // SIGXFSZ is ignored so that exceeding the size limit makes the write fail with "File too
        // large" instead of ending the process. The handler and the limit are both restored right
        // after the save.
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        // The limit applies to the whole process, including the store's threads that do the
        // writing.
        limit.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = set(*store, big);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
        EXPECT_EQ(result, configuration_error());
    }
    // The same record pointer, the old text and a single entry show that a failed save changes
    // nothing and removes its temporary copy.
    EXPECT_EQ(current(*store), before);
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"cfg.json"});
    EXPECT_EQ(log_.count(path.string() + ", 'write temporary file: File too large'"), 1u);

    // Something that is not a file took the place of the configuration.
    fs::remove(path);
    // Renaming onto a folder fails with "Is a directory", and again no copy is left.
    fs::create_directory(path);
    EXPECT_EQ(set(*store, big), configuration_error());
    EXPECT_EQ(current(*store), before);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"cfg.json"});
    EXPECT_EQ(log_.count(path.string() + ", 'rename temporary file: Is a directory'"), 1u);

    // A null record is refused, and the record is kept.
    EXPECT_EQ(set(*store, nullptr), configuration_error());
    EXPECT_EQ(current(*store), before);
    stop(*store);
}

TEST_F(store_test, stop_ends_the_check) {
    const fs::path path = folder_ / "cfg.json";
    auto store = make_store(path);
    stop(*store); // nothing pending: only the completion
    ASSERT_FALSE(start(*store));
    stop(*store);
    // An edit made after stop is never read, because the checks have ended.
    edit_file(path, file_with({miner_a}));
    std::this_thread::sleep_for(6 * period);
    EXPECT_TRUE(current(*store)->miners.empty());
    // A second stop after the first still completes.
    stop(*store);
}

TEST_F(store_test, params_hands_out_the_start_up_parameters) {
    auto store = make_store(folder_ / "cfg.json");
    std::promise<std::shared_ptr<const data::config::params>> done;
    // params can be asked for before start, and the completion gets the path the store was made
    // with.
    store->params([&done](auto params) { done.set_value(std::move(params)); });
    EXPECT_EQ(await(done.get_future())->configuration, (folder_ / "cfg.json").string());
}

} // namespace
