/*
 * Builds, once at start-up, every reply a simulated AvalonMiner sends to the cgminer-style JSON
 * API, and the texts the floor client sends in place of the agent. The constructor renders each
 * command's reply into a shared immutable string, adding a trailing NUL when asked. It keeps one
 * pools text per miner, since only that reply carries the miner's own pool user. reply() then maps
 * an exact request text and a miner index to one of these strings without building anything.
 */
#include "canaan_replies.hpp"

#include "addresses.hpp"

#include <string>

namespace fleet {

namespace {

// The opening of the version, stats and pools replies, ending just before the Code value; each
// caller appends its code and the rest of the object, while the LED and restart replies spell out
// their own heads.
constexpr std::string_view status_head = R"({"STATUS":[{"STATUS":"S","When":1712000000,"Code":)";

// A row of `count` readings around `base`, blank-separated, as the Avalon
// packs its per-chip figures into one bracketed entry.
std::string readings(std::size_t count, int base, int spread) {
    std::string row;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            row += ' ';
        }
        // Each value is base plus (i*7) mod spread, so it stays within base to base+spread-1; for
        // count 3, base 68 and spread 17 the row is "68 75 82". spread must be positive.
        row += std::to_string(base + static_cast<int>((i * 7) % static_cast<std::size_t>(spread)));
    }
    return row;
}

// The "MM ID0" text of an AvalonMiner 1246: three hash boards of 114 chips.
std::string mm_id0() {
    // The fixed head of the text; every field ends with a blank so the board loops below can
    // append theirs directly.
    std::string text =
        "Ver[1246-83-21042601_4ec6bb0_61407fa] DNA[020100008c7e3c5c] Elapsed[86400] "
        "MW[2457600 2457600 2457600] LW[7372800] MH[0 0 0] HW[0] DH[1.234%] Temp[30] TMax[85] "
        "TAvg[77] Fan1[5640] Fan2[5610] Fan3[5670] Fan4[5580] FanR[82%] Vo[305] "
        "PS[0 1210 1292 288 3731 1293 3749] ";
    for (int board = 0; board < 3; ++board) {
        const std::string n = std::to_string(board);
        text += "PLL" + n + "[1826 2094 1751 4393] ";
    }
    text += "GHSspd[90123.45] DHspd[1.234%] GHSmm[90123.45] GHSavg[89123.45] WU[1245678.90] "
            "Freq[525.50] Led[0] MGHS[30041.15 30041.15 30041.15] MTmax[85 84 86] "
            "MTavg[77 76 78] TA[342] Core[A3201] PING[18] POWS[0] HASHS[0 0 0] POOLS[0] "
            "SoftOFF[0] ECHU[0 0 0] ECMM[0] SYSTEMSTATU[Work: In Work, Hash Board: 3 ] ";
    // The per-chip rows of 114 readings for PVT_T, PVT_V and MW make up most of the stats reply's
    // size.
    for (int board = 0; board < 3; ++board) {
        const std::string n = std::to_string(board);
        text += "SF" + n + "[500 525 550 575] ";
        text += "PVT_T" + n + "[" + readings(114, 68, 17) + "] ";
        text += "PVT_V" + n + "[" + readings(114, 290, 11) + "] ";
        text += "MW" + n + "[" + readings(114, 2100, 90) + "] ";
    }
    text += "CRC[0 0 0] POW_I2C[OK] FACOPTS0[] FACOPTS1[] ATAOPTS0[] ATAOPTS1[] ADJ[1] "
            "COP[0 0 0] MPO[3515] MVL[87] ATABD0[525 525 525 525] ATABD1[525 525 525 525] "
            "ATABD2[525 525 525 525] WORKMODE[1]";
    return text;
}

// The MM ID0 text is placed inside a JSON string without escaping, so mm_id0 must stay free of
// double quotes and backslashes; the result is the same for every miner.
std::string stats_text() {
    return std::string(status_head) +
           R"(70,"Msg":"CGMiner stats","Description":"cgminer 4.11.1"}],"STATS":[{"STATS":0,"ID":"AVA10","Elapsed":86400,"Calls":0,"Wait":0.000000,"Max":0.000000,"Min":99999999.000000,"MM ID0":")" +
           mm_id0() +
           R"(","MM Count":1,"Smart Speed":1,"Connecter":"AUC","AUC VER":"AUC-20151208","AUC I2C Speed":400000,"AUC I2C XDelay":19200,"AUC Sensor":15043,"AUC Temperature":28.47,"Connection Overloaded":false,"Voltage Offset":0,"Nonce Mask":29,"USB Pipe":"0","USB Delay":"r0 0.000000 w0 0.000000","USB tmo":"0 0"},{"STATS":1,"ID":"POOL0","Elapsed":86400,"Calls":0,"Wait":0.000000,"Max":0.000000,"Min":99999999.000000,"Pool Calls":0,"Pool Attempts":0,"Pool Wait":0.000000,"Pool Max":0.000000,"Pool Min":99999999.000000,"Pool Av":0.000000,"Work Had Roll Time":false,"Work Can Roll":false,"Work Had Expire":false,"Work Roll Time":0,"Work Diff":65536.00000000,"Min Diff":65536.00000000,"Max Diff":65536.00000000,"Min Diff Count":1,"Max Diff Count":1,"Times Sent":2451,"Bytes Sent":351213,"Times Recv":2898,"Bytes Recv":1573212,"Net Bytes Sent":351213,"Net Bytes Recv":1573212}],"id":1})";
}

// number fills both POOL and Priority, url both URL and Stratum URL, and active decides Stratum
// Active; url and user are pasted in without JSON escaping.
std::string pool_entry(int number, const std::string& url, const std::string& user, bool active) {
    const std::string flag = active ? "true" : "false";
    return R"({"POOL":)" + std::to_string(number) + R"(,"URL":")" + url +
           R"(","Status":"Alive","Priority":)" + std::to_string(number) +
           R"(,"Quota":1,"Long Poll":"N","Getworks":2451,"Accepted":6120,"Rejected":3,"Works":2203441,"Discarded":7214,"Stale":0,"Get Failures":0,"Remote Failures":0,"User":")" +
           user +
           R"(","Last Share Time":1712000000,"Diff1 Shares":401080320,"Proxy Type":"","Proxy":"","Difficulty Accepted":401080320.00000000,"Difficulty Rejected":196608.00000000,"Difficulty Stale":0.00000000,"Last Share Difficulty":65536.00000000,"Work Difficulty":65536.00000000,"Has Stratum":true,"Stratum Active":)" +
           flag + R"(,"Stratum URL":")" + url +
           R"(","Stratum Difficulty":65536.00000000,"Has Vmask":true,"Has GBT":false,"Best Share":1234567890,"Pool Rejected%":0.0490,"Pool Stale%":0.0000,"Bad Work":12,"Current Block Height":840000,"Current Block Version":536870912})";
}

} // namespace

canaan_replies::canaan_replies(std::size_t miners, std::string_view pool_domain, bool trailing_nul)
    : miners_(miners)
    , pool_domain_(pool_domain)
    , trailing_nul_(trailing_nul) {
    // Every reply passes through here, so the NUL setting applies to all of them; trailing_nul_ is
    // already set when the body runs because members are initialised before it.
    const auto make = [this](std::string body) {
        if (trailing_nul_) {
            body.push_back('\0');
        }
        return std::make_shared<const std::string>(std::move(body));
    };
    version_ = make(
        std::string(status_head) +
        R"(22,"Msg":"CGMiner versions","Description":"cgminer 4.11.1"}],"VERSION":[{"CGMiner":"4.11.1","API":"3.7","STM8":"20.08.01","PROD":"AvalonMiner 1246-N","MODEL":"1246-N","HWTYPE":"MM3v2_X3","SWTYPE":"MM310","VERSION":"21042001_4ec6bb0_61407fa","LOADER":"d0d779de.00","DNA":"020100008c7e3c5c","MAC":"b4a2eb35a9a1","UPAPI":"2"}],"id":1})");
    // One stats text serves all miners, since nothing in it depends on the index.
    stats_ = make(stats_text());
    led_off_ = make(
        R"({"STATUS":[{"STATUS":"I","When":1712000000,"Code":118,"Msg":"ASC 0 set info: LED[0]","Description":"cgminer 4.11.1"}],"id":1})");
    led_set_ = make(
        R"({"STATUS":[{"STATUS":"I","When":1712000000,"Code":118,"Msg":"ASC 0 set OK","Description":"cgminer 4.11.1"}],"id":1})");
    restart_ = make(R"({"STATUS":"RESTART"})");
    // Pools replies are made per miner because each holds that miner's own pool user, so memory
    // for them grows by one text per miner.
    pools_.reserve(miners);
    for (std::size_t i = 0; i < miners; ++i) {
        pools_.push_back(make(pools_text(i)));
    }
}

// For index 42 this gives "rig42"; floor_login uses the same name as worker and rig id.
std::string canaan_replies::worker(std::size_t index) {
    return "rig" + std::to_string(index);
}

std::string canaan_replies::pools_text(std::size_t index) const {
    // For index 3 the user is "fleet3.rig3", so no two miners share one; the backup pool uses the
    // same user, while the third pool has a shared fallback user on a domain other than
    // pool_domain_.
    const std::string user = "fleet" + std::to_string(index) + "." + worker(index);
    return std::string(status_head) +
           R"~(7,"Msg":"3 Pool(s)","Description":"cgminer 4.11.1"}],"POOLS":[)~" +
           pool_entry(0, "stratum+tcp://" + pool_domain_ + ":3333", user, true) + "," +
           pool_entry(1, "stratum+tcp://backup." + pool_domain_ + ":3333", user, false) + "," +
           pool_entry(2, "stratum+tcp://other.example:443", "fallback.worker", false) +
           R"(],"id":1})";
}

// Requests match only when byte-for-byte equal, so extra whitespace or reordered keys give null.
// The returned pointer shares the stored text, so a caller may keep it after the call.
canaan_replies::text canaan_replies::reply(std::size_t index, std::string_view request) const {
    if (index >= miners_) {
        return nullptr;
    }
    if (request == poll_commands[0]) {
        return version_;
    }
    if (request == poll_commands[1]) {
        return stats_;
    }
    if (request == poll_commands[2]) {
        return pools_[index];
    }
    if (request == poll_commands[3]) {
        return led_off_;
    }
    // Both LED settings get the same reply; only the poll's 1-255 form gets the LED[0] info reply.
    if (request == R"({"command":"ascset","parameter":"0,led,1-1"})" ||
        request == R"({"command":"ascset","parameter":"0,led,1-0"})") {
        return led_set_;
    }
    if (request == R"({"command":"restart"})") {
        return restart_;
    }
    return nullptr;
}

bool canaan_replies::is_first_of_poll(std::string_view request) {
    return request == poll_commands[0];
}

bool canaan_replies::is_last_of_poll(std::string_view request) {
    return request == poll_commands[3];
}

// The agent's own texts for an Avalon: a rig with uptime, address and four
// fans, the locate property, the restart action and one board.
std::string floor_login(std::size_t index) {
    const std::string worker = canaan_replies::worker(index);
    return R"({"method":"login","protocol":4,"btc":"fleet)" + std::to_string(index) +
           R"(","worker":")" + worker + R"(","rig_id":")" + worker +
           R"(","optional_dynamic_properties":[["Uptime","s"],["IP address"],["fan speed","RPM"],["fan speed","RPM"],["fan speed","RPM"],["fan speed","RPM"]],"optional_mutable_properties":[{"prop_id":100,"display_group":0,"display_name":"Locate","type":1,"default":false,"range":null}],"version":["AvalonMiner 1246-N"],"actions":[{"action_id":1,"display_name":"Rig restart","display_group":0,"parameters":[]}],"devices":[{"static_properties":{"device_id":"AVA10","class":"10","name":"BOARD x 3","optional":[]},"optional_dynamic_properties":[["chip temperature","°C"]],"actions":[]}],"miner.state":{"mdv":[2],"mmv":[2,")" +
           worker + R"("],"odv":["86400",")" + miner_address(index).to_string() +
           R"(","5640","5610","5670","5580"],"omv":[false],"devices":[{"mdv":[2,[[1,90123450000000.0]]],"odv":["77"],"mmv":[2]}]}})";
}

// Unlike the login, the state text does not depend on the miner; every rig sends this same fixed
// text.
std::string floor_state() {
    return R"({"mdv":[2],"mmv":[2,"rig1000"],"odv":["86400","127.1.3.237","5640","5610","5670","5580"],"omv":[],"devices":[{"mdv":[2,[[1,90123450000000.0]]],"odv":["77"],"mmv":[2]}],"method":"miner.state"})";
}

} // namespace fleet
