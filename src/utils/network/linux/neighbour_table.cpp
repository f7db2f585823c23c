#include "utils/network/linux/neighbour_table.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace utils::network::neighbour {

namespace {

constexpr std::string_view table_name = "arp_cache";
// The age past which the kernel's forced collection removes an entry that
// nothing uses (5 s), and a margin for its clock ticks.
constexpr std::uint64_t collection_age_ms = 5000 + 50;
// A table of 65,536 entries dumps in about 5 MiB; the bound only stops a
// runaway answer.
constexpr std::size_t max_answer = 32 * 1024 * 1024;
constexpr std::size_t datagram_size = 16 * 1024;

class descriptor {
public:
    explicit descriptor(int fd) noexcept
        : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

template <typename T> T copy_of(std::span<const std::uint8_t> bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

// Calls `visit(type, payload)` for each whole message of a dump answer, up
// to its end; true when that end (NLMSG_DONE or an error) was met.
template <typename Visit>
bool for_each_message(std::span<const std::uint8_t> answer, const Visit& visit) {
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= answer.size()) {
        const auto header = copy_of<nlmsghdr>(answer.subspan(offset));
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > answer.size()) {
            return false;
        }
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            return true;
        }
        visit(header.nlmsg_type,
              answer.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

// Calls `visit(type, data)` for each whole attribute of `attributes`.
template <typename Visit>
void for_each_attribute(std::span<const std::uint8_t> attributes, const Visit& visit) {
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= attributes.size()) {
        const auto attribute = copy_of<rtattr>(attributes.subspan(offset));
        if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > attributes.size()) {
            return;
        }
        visit(attribute.rta_type,
              attributes.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
        offset += RTA_ALIGN(attribute.rta_len);
    }
}

// The whole answer of the kernel to one dump request of rtnetlink: the
// messages of every datagram, concatenated. Nothing when the socket cannot
// be used or the answer does not end in time.
std::optional<std::vector<std::uint8_t>> dump(std::uint16_t type, const void* body,
                                              std::size_t body_size) {
    const descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    // The kernel answers a dump at once; the timeout only keeps a broken
    // answer from holding the caller.
    const timeval timeout{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    std::vector<std::uint8_t> request(NLMSG_SPACE(body_size));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_size));
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = 1;
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + NLMSG_HDRLEN, body, body_size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), request.data(), header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }

    std::vector<std::uint8_t> answer;
    // On the stack: a pacer reads the table many times a second.
    std::array<std::uint8_t, datagram_size> datagram;
    while (answer.size() < max_answer) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        const auto got = ::recvfrom(socket.get(), datagram.data(), datagram.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        // Only the kernel's answer counts: another process could send to
        // this socket's port.
        if (from.nl_pid != 0) {
            continue;
        }
        const std::span<const std::uint8_t> part(datagram.data(), static_cast<std::size_t>(got));
        answer.insert(answer.end(), part.begin(), part.end());
        if (for_each_message(part, [](std::uint16_t, std::span<const std::uint8_t>) {})) {
            return answer;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<arp_table_t> parse_arp_table(std::span<const std::uint8_t> answer) {
    std::optional<arp_table_t> found;
    for_each_message(answer, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        if (found || type != RTM_NEWNEIGHTBL || payload.size() < sizeof(ndtmsg) ||
            copy_of<ndtmsg>(payload).ndtm_family != AF_INET) {
            return;
        }
        // The table itself comes with its thresholds and configuration; the
        // messages of its per-link parameters carry the name and NDTA_PARMS
        // only.
        bool named = false;
        bool has_thresholds = false;
        bool has_config = false;
        arp_table_t table;
        for_each_attribute(
            payload.subspan(NLMSG_ALIGN(sizeof(ndtmsg))),
            [&](std::uint16_t attribute, std::span<const std::uint8_t> data) {
                switch (attribute) {
                case NDTA_NAME: {
                    std::string_view name(reinterpret_cast<const char*>(data.data()), data.size());
                    named = name.substr(0, name.find('\0')) == table_name;
                    break;
                }
                case NDTA_THRESH2:
                    if (data.size() >= sizeof(std::uint32_t)) {
                        table.thresh2 = copy_of<std::uint32_t>(data);
                    }
                    break;
                case NDTA_THRESH3:
                    if (data.size() >= sizeof(std::uint32_t)) {
                        table.thresh3 = copy_of<std::uint32_t>(data);
                        has_thresholds = true;
                    }
                    break;
                case NDTA_CONFIG:
                    if (data.size() >= offsetof(ndt_config, ndtc_last_rand)) {
                        const auto config = copy_of<ndt_config>(data);
                        table.entries = config.ndtc_entries;
                        table.last_flush_ms = config.ndtc_last_flush;
                        has_config = true;
                    }
                    break;
                case NDTA_STATS:
                    // Older kernels may send fewer counters: those missing
                    // stay 0.
                    if (data.size() >= offsetof(ndt_stats, ndts_table_fulls) + sizeof(__u64)) {
                        const auto stats = copy_of<ndt_stats>(data);
                        table.allocs = stats.ndts_allocs;
                        table.destroys = stats.ndts_destroys;
                        table.forced_gc_runs = stats.ndts_forced_gc_runs;
                        table.table_fulls = stats.ndts_table_fulls;
                    }
                    break;
                default:
                    break;
                }
            });
        if (named && has_thresholds && has_config) {
            found = table;
        }
    });
    return found;
}

namespace_entries_t parse_namespace_entries(std::span<const std::uint8_t> answer,
                                            long clock_ticks) {
    namespace_entries_t entries;
    const std::uint64_t ticks = clock_ticks > 0 ? static_cast<std::uint64_t>(clock_ticks) : 100;
    for_each_message(answer, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        if (type != RTM_NEWNEIGH || payload.size() < sizeof(ndmsg)) {
            return;
        }
        const auto header = copy_of<ndmsg>(payload);
        if (header.ndm_family != AF_INET || header.ndm_state == NUD_NONE) {
            return;
        }
        std::optional<std::uint32_t> address;
        std::optional<nda_cacheinfo> cache;
        for_each_attribute(payload.subspan(NLMSG_ALIGN(sizeof(ndmsg))),
                           [&](std::uint16_t attribute, std::span<const std::uint8_t> data) {
                               if (attribute == NDA_DST && data.size() == sizeof(std::uint32_t)) {
                                   address = ntohl(copy_of<std::uint32_t>(data));
                               } else if (attribute == NDA_CACHEINFO &&
                                          data.size() >= sizeof(nda_cacheinfo)) {
                                   cache = copy_of<nda_cacheinfo>(data);
                               }
                           });
        if (!address) {
            return;
        }
        entries.addresses.push_back(*address);
        const auto state = header.ndm_state;
        if ((state & NUD_PERMANENT) != 0 || (header.ndm_flags & NTF_EXT_LEARNED) != 0) {
            ++entries.exempt;
            return;
        }
        // What the forced collection removes: an entry that nothing but the
        // table holds (the kernel shows its count less that reference) and
        // that has failed, or gone stale and not been updated for 5 s. An
        // entry being resolved or confirmed (INCOMPLETE, REACHABLE, DELAY,
        // PROBE) stays, whatever its age.
        const bool unused = cache && cache->ndm_refcnt == 0;
        const bool old =
            cache && std::uint64_t{cache->ndm_updated} * 1000 / ticks > collection_age_ms;
        if (unused && (state == NUD_FAILED || (state == NUD_STALE && old))) {
            entries.collectable.push_back(*address);
        }
    });
    std::sort(entries.addresses.begin(), entries.addresses.end());
    std::sort(entries.collectable.begin(), entries.collectable.end());
    return entries;
}

std::optional<arp_table_t> read_arp_table() {
    ndtmsg request{};
    request.ndtm_family = AF_INET;
    const auto answer = dump(RTM_GETNEIGHTBL, &request, sizeof(request));
    if (!answer) {
        return std::nullopt;
    }
    return parse_arp_table(*answer);
}

std::optional<namespace_entries_t> read_namespace_entries() {
    ndmsg request{};
    request.ndm_family = AF_INET;
    const auto answer = dump(RTM_GETNEIGH, &request, sizeof(request));
    if (!answer) {
        return std::nullopt;
    }
    return parse_namespace_entries(*answer, ::sysconf(_SC_CLK_TCK));
}

} // namespace utils::network::neighbour
