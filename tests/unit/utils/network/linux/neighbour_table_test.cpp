/*
 * Checks the parsers of rtnetlink neighbour-table and neighbour dumps against byte streams built
 * here, then runs the live readers against the running kernel. The helpers build each message as
 * the kernel lays it out. append pads every piece to netlink alignment, attribute puts an rtattr
 * header in front of its data, and message puts an nlmsghdr in front whose length covers the
 * padded family header and attributes. joined strings messages into one dump, which done closes.
 * table and neighbour write fixed values that the tests then expect to read back.
 */
#include "utils/network/linux/neighbour_table.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nb = utils::network::neighbour;

namespace {

using bytes = std::vector<std::uint8_t>;

void append(bytes& out, const void* data, std::size_t size) {
    const auto* first = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), first, first + size);
    // Pads with zeros up to the next multiple of NLMSG_ALIGNTO (4 bytes). A 10-byte "arp_cache\0"
    // name therefore ends at 12, and the next attribute starts aligned.
    out.resize(NLMSG_ALIGN(out.size()));
}

bytes attribute(std::uint16_t type, const void* data, std::size_t size) {
    // rta_len counts the header and the data but not the padding that append adds after them.
    rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    bytes out;
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&header),
               reinterpret_cast<const std::uint8_t*>(&header) + sizeof(header));
    append(out, data, size);
    return out;
}

bytes message(std::uint16_t type, const void* head, std::size_t head_size,
              const std::vector<bytes>& attributes) {
    bytes payload;
    append(payload, head, head_size);
    for (const auto& a : attributes) {
        payload.insert(payload.end(), a.begin(), a.end());
    }
    nlmsghdr header{};
    // The length covers the already padded payload. nlmsghdr is itself a multiple of the
    // alignment, so the append below adds no padding.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    bytes out;
    append(out, &header, sizeof(header));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes done() {
    int error = 0;
    nlmsghdr header{};
    // NLMSG_LENGTH of one int gives 20 bytes, which is the size the truncation test takes off the
    // end.
    header.nlmsg_len = NLMSG_LENGTH(sizeof(error));
    header.nlmsg_type = NLMSG_DONE;
    bytes out;
    append(out, &header, sizeof(header));
    append(out, &error, sizeof(error));
    return out;
}

bytes table(const std::string& name, int family, bool whole) {
    ndtmsg head{};
    head.ndtm_family = static_cast<unsigned char>(family);
    // The name is sent with its terminating NUL, hence size plus one.
    std::vector<bytes> attributes{attribute(NDTA_NAME, name.c_str(), name.size() + 1)};
    if (whole) {
        const std::uint32_t thresh2 = 512;
        const std::uint32_t thresh3 = 1024;
        ndt_config config{};
        config.ndtc_entries = 700;
        config.ndtc_last_flush = 4200;
        ndt_stats stats{};
        stats.ndts_allocs = 9000;
        stats.ndts_destroys = 8300;
        stats.ndts_forced_gc_runs = 12;
        stats.ndts_table_fulls = 3;
        attributes.push_back(attribute(NDTA_THRESH2, &thresh2, sizeof(thresh2)));
        attributes.push_back(attribute(NDTA_THRESH3, &thresh3, sizeof(thresh3)));
        attributes.push_back(attribute(NDTA_CONFIG, &config, sizeof(config)));
        attributes.push_back(attribute(NDTA_STATS, &stats, sizeof(stats)));
    } else {
        // The parameters of one link: a nested NDTA_PARMS only.
        attributes.push_back(attribute(NDTA_PARMS, nullptr, 0));
    }
    return message(RTM_NEWNEIGHTBL, &head, sizeof(head), attributes);
}

struct neighbour_t {
    const char* address;
    std::uint16_t state;
    std::uint32_t refcnt;     // as the kernel shows it: its count less one
    std::uint32_t updated_cs; // age in clock ticks of 1/100 s
    int family = AF_INET;
    std::uint8_t flags = 0;
};

bytes neighbour(const neighbour_t& n) {
    ndmsg head{};
    head.ndm_family = static_cast<std::uint8_t>(n.family);
    head.ndm_state = n.state;
    head.ndm_flags = n.flags;
    in_addr address{};
    // The address is always parsed as IPv4 and stored in network order. family only sets the
    // header, so the AF_INET6 case still carries an IPv4 destination.
    inet_pton(AF_INET, n.address, &address);
    nda_cacheinfo cache{};
    cache.ndm_refcnt = n.refcnt;
    cache.ndm_updated = n.updated_cs;
    return message(RTM_NEWNEIGH, &head, sizeof(head),
                   {attribute(NDA_DST, &address, sizeof(address)),
                    attribute(NDA_CACHEINFO, &cache, sizeof(cache))});
}

bytes joined(const std::vector<bytes>& parts) {
    bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::uint32_t host(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

} // namespace

TEST(neighbour_table, the_arp_cache_table_is_taken_and_nothing_else) {
    const auto answer =
        joined({table("arp_cache", AF_INET, false), table("ndisc_cache", AF_INET6, true),
                table("arp_cache", AF_INET, true), done()});
    // Only the third message may match. The first arp_cache holds only NDTA_PARMS, and the second
    // is the IPv6 table. The expected fields are the values table() writes, in the same order.
    const auto parsed = nb::parse_arp_table(answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (nb::arp_table_t{512, 1024, 700, 4200, 9000, 8300, 12, 3}));

    // Without the table itself, or past the end of the dump: nothing.
    EXPECT_FALSE(nb::parse_arp_table(joined({table("arp_cache", AF_INET, false), done()})));
    // A table that comes after NLMSG_DONE is not read.
    EXPECT_FALSE(nb::parse_arp_table(joined({done(), table("arp_cache", AF_INET, true)})));
}

TEST(neighbour_table, a_truncated_answer_is_never_read_past_its_end) {
    const auto whole = joined({table("arp_cache", AF_INET, true), done()});
    // Tries every prefix of the dump, from empty up to one byte short of the whole.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        const auto parsed = nb::parse_arp_table(cut);
        // Only a cut after the whole table message still holds it.
        EXPECT_EQ(parsed.has_value(), size >= whole.size() - done().size()) << size;
    }
}

TEST(neighbour_table, the_entries_the_kernel_could_remove_or_is_known_not_to_bound) {
    const auto answer = joined({
        neighbour({"10.0.0.9", NUD_FAILED, 0, 10}),      // failed: collectable at once
        neighbour({"10.0.0.3", NUD_STALE, 0, 600}),      // stale for 6 s
        neighbour({"10.0.0.4", NUD_STALE, 0, 200}),      // stale for 2 s only
        neighbour({"10.0.0.5", NUD_REACHABLE, 0, 900}),  // confirmed: stays, however old
        neighbour({"10.0.0.6", NUD_INCOMPLETE, 1, 100}), // being resolved
        neighbour({"10.0.0.7", NUD_FAILED, 1, 100}),     // still held by someone
        neighbour({"10.0.0.8", NUD_PERMANENT, 0, 0}),
        neighbour({"10.0.0.12", NUD_REACHABLE, 1, 0, AF_INET, NTF_EXT_LEARNED}),
        // Counted: only loopback's are not, and only on newer kernels.
        neighbour({"10.0.0.2", NUD_NOARP, 0, 0}),
        neighbour({"10.0.0.10", NUD_NONE, 0, 0}), // no entry to speak of
        neighbour({"10.0.0.11", NUD_FAILED, 0, 0, AF_INET6}),
        done(),
    });
    const auto entries = nb::parse_namespace_entries(answer, 100);
    EXPECT_EQ(entries.addresses,
              (std::vector<std::uint32_t>{host("10.0.0.2"), host("10.0.0.3"), host("10.0.0.4"),
                                          host("10.0.0.5"), host("10.0.0.6"), host("10.0.0.7"),
                                          host("10.0.0.8"), host("10.0.0.9"), host("10.0.0.12")}));
    EXPECT_EQ(entries.exempt, 2U);
    EXPECT_EQ(entries.collectable,
              (std::vector<std::uint32_t>{host("10.0.0.3"), host("10.0.0.9")}));
}

// The kernel answers in any network namespace, the test's own included.
TEST(neighbour_table, this_kernel_answers) {
    const auto table = nb::read_arp_table();
    ASSERT_TRUE(table);
    // Only loose bounds are checked, because the live limits depend on the host.
    EXPECT_GT(table->thresh3, 0U);
    EXPECT_GE(table->thresh3, table->thresh2);
    EXPECT_TRUE(nb::read_namespace_entries());
}
