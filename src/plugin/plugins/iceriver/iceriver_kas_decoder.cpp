#include "plugin/plugins/iceriver/iceriver_kas_decoder.hpp"

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/numbers.hpp"
#include "plugin/plugins/iceriver/iceriver_kas_matchers.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace plugin::iceriver::iceriver_kas::decoder {
namespace {

using common::json::find;
using common::json::view;

// The panel writes its floating-point figures with a fraction: a number such
// as 45 is not one of them and counts as a member of the wrong type.
bool is_float(const rapidjson::Value* value) {
    return value != nullptr && value->IsDouble();
}

pool_t decode_pool(const rapidjson::Value& element) {
    pool_t pool;
    if (const auto* addr = find(element, "addr"); addr != nullptr && addr->IsString()) {
        pool.url = std::string(view(*addr));
    }
    if (const auto* user = find(element, "user"); user != nullptr && user->IsString()) {
        pool.user = std::string(view(*user));
    }
    if (const auto* connect = find(element, "connect"); connect != nullptr && connect->IsBool()) {
        pool.connect = connect->GetBool();
    }
    if (const auto* priority = find(element, "priority"); is_float(priority)) {
        pool.priority = priority->GetDouble();
    }
    return pool;
}

// One element of "boards": it names its board by a floating-point "no",
// rounded and reduced to the 8 bits of a board number (1e300 is board 255).
// Only the three readings create the board's entry.
void apply_board(const rapidjson::Value& element, userpanel_t& panel) {
    if (!element.IsObject()) {
        return;
    }
    const auto* no = find(element, "no");
    if (!is_float(no)) {
        return;
    }
    const auto number = static_cast<std::uint8_t>(common::numbers::round_to_int64(no->GetDouble()));
    if (const auto* intmp = find(element, "intmp"); is_float(intmp)) {
        panel.boards[number].intmp = intmp->GetDouble();
    }
    if (const auto* outtmp = find(element, "outtmp"); is_float(outtmp)) {
        panel.boards[number].outtmp = outtmp->GetDouble();
    }
    if (const auto* state = find(element, "state"); state != nullptr && state->IsBool()) {
        panel.boards[number].state = state->GetBool();
    }
}

// Per-board rates: "board<n>": [rate, ...] in the panel's unit; a rate of 0
// stands for the whole machine's real-time rate.
void apply_pows(const rapidjson::Value& pows, double factor, userpanel_t& panel) {
    for (const auto& member : pows.GetObject()) {
        const auto number = match_board_name(view(member.name));
        if (!number) {
            continue;
        }
        const rapidjson::Value& rates = member.value;
        if (!rates.IsArray() || rates.Empty() || !rates.Begin()->IsUint()) {
            continue;
        }
        const unsigned rate = rates.Begin()->GetUint();
        panel.boards[*number].hashrate = rate != 0 ? rate * factor : panel.rtpow;
    }
}

// Applies one member of "data"; a member whose value has the wrong type, or a
// text that does not match its pattern, leaves the record as it was.
void apply_member(std::string_view name, const rapidjson::Value& value, userpanel_t& panel) {
    if (name == "softver1") {
        if (value.IsString()) {
            panel.firmware = std::string(view(value));
        }
    } else if (name == "rtpow") {
        if (value.IsString()) {
            if (const auto rtpow = match_rtpow(view(value))) {
                panel.rtpow = *rtpow;
            }
        }
    } else if (name == "locate") {
        if (value.IsBool()) {
            panel.locate_state = value.GetBool();
        }
    } else if (name == "runtime") {
        if (value.IsString()) {
            if (const auto uptime = match_runtime(view(value))) {
                panel.uptime = *uptime;
            }
        }
    } else if (name == "pools") {
        if (value.IsArray()) {
            for (const rapidjson::Value& element : value.GetArray()) {
                if (element.IsObject()) {
                    panel.pools.push_back(decode_pool(element));
                }
            }
        }
    } else if (name == "fans") {
        if (value.IsArray()) {
            for (const rapidjson::Value& element : value.GetArray()) {
                if (element.IsUint() && element.GetUint() != 0) {
                    // Saturates rather than wraps: no speed reads negative.
                    panel.fans.push_back(static_cast<std::int32_t>(std::min<unsigned>(
                        element.GetUint(), std::numeric_limits<std::int32_t>::max())));
                }
            }
        }
    } else if (name == "boards") {
        if (value.IsArray()) {
            for (const rapidjson::Value& element : value.GetArray()) {
                apply_board(element, panel);
            }
        }
    }
}

} // namespace

std::optional<userpanel_t> decode_userpanel(const std::string& text) {
    const auto document = parse(text);
    if (!document || !document->IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value* data = find(*document, "data");
    if (data == nullptr || !data->IsObject()) {
        return std::nullopt;
    }

    userpanel_t panel;
    // Walked in order: a later duplicate of a field wins and a later list
    // adds to the earlier one, but the unit and the rates of the first
    // "unit" and "pows" count.
    const rapidjson::Value* unit = nullptr;
    const rapidjson::Value* pows = nullptr;
    for (const auto& member : data->GetObject()) {
        const std::string_view name = view(member.name);
        if (name == "unit") {
            unit = unit != nullptr ? unit : &member.value;
        } else if (name == "pows") {
            pows = pows != nullptr ? pows : &member.value;
        } else {
            apply_member(name, member.value, panel);
        }
    }

    if (unit == nullptr || !unit->IsString()) {
        return std::nullopt;
    }
    const auto factor = unit_factor(view(*unit));
    if (!factor || pows == nullptr || !pows->IsObject()) {
        return std::nullopt;
    }
    // After the walk: a board rate of 0 takes the final real-time rate.
    apply_pows(*pows, *factor, panel);
    return panel;
}

} // namespace plugin::iceriver::iceriver_kas::decoder
