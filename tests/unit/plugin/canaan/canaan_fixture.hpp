#pragma once

#include "build_config.hpp"
#include "fakes/fake_tcp_miner.hpp"

#include <string>

namespace test_support {

inline const std::string canaan_version = R"({"command":"version"})";
inline const std::string canaan_stats = R"({"command":"stats"})";
inline const std::string canaan_pools = R"({"command":"pools"})";
inline const std::string canaan_led_query = R"({"command":"ascset","parameter":"0,led,1-255"})";

inline std::string pool_url() {
    return "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";
}

inline std::string pools_reply_with(const std::string& url, const std::string& user) {
    return R"({"STATUS":[{"STATUS":"S"}],"POOLS":[{"URL":")" + url + R"(","Priority":0,"User":")" +
           user + R"(","Has Stratum":true,"Stratum Active":true}],"id":1})";
}

// The canned replies of a healthy Avalon mining on the maker's pool.
inline void serve_canaan(fakes::fake_tcp_miner& miner) {
    miner.set(
        canaan_version,
        R"({"STATUS":[{"STATUS":"S"}],"VERSION":[{"API":"3.7"},{"PROD":"TestProd-1246","MODEL":"1246"}],"id":1})");
    miner.set(
        canaan_stats,
        R"({"STATUS":[{"STATUS":"S"}],"STATS":[{"STATS":0,"ID":"AVA100","Elapsed":7200,"MM ID0":"Ver[1246-x] SYSTEMSTATU[Work: In Work, Hash Board: 3 ] TAvg[77] GHSmm[100.5] Fan1[900] Fan2[880] FanR[82%] X[]"}],"id":1})");
    miner.set(
        canaan_pools,
        R"({"STATUS":[{"STATUS":"S"}],"POOLS":[{"URL":"stratum+tcp://other.example:3333","Priority":3,"User":"addrB.w2","Has Stratum":true,"Stratum Active":true},{"URL":")" +
            pool_url() +
            R"(","Priority":0,"User":"addrA.rig1.x","Has Stratum":true,"Stratum Active":true},{"URL":"u","Priority":-1,"User":"z","Has Stratum":true,"Stratum Active":true}],"id":1})");
    miner.set(
        canaan_led_query,
        R"({"STATUS":[{"STATUS":"I","When":1,"Code":119,"Msg":"ASC 0 set info: LED[1]","Description":"x"}],"id":1})");
}

} // namespace test_support
