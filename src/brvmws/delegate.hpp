#pragma once

#include "brvmws/messages.hpp"

namespace brvmws {

// What the message client hands its session: the end of the connection and
// every decoded server command, each by its own operation. The messages the
// server never sends (login, miner.state, the responses, events) and the
// "executed" replies have no operation here.
class delegate {
public:
    virtual ~delegate() = default;

    // The connection ended without the session asking for it.
    virtual void on_disconnect() = 0;

    virtual void on_markets_receive(const markets& message) = 0;
    virtual void on_sma_receive(const sma& message) = 0;
    virtual void on_exchange_rates_receive(const exchange_rates& message) = 0;
    virtual void on_mining_start_receive(const mining_start& message) = 0;
    virtual void on_mining_stop_receive(const mining_stop& message) = 0;
    virtual void on_mining_enable_receive(const mining_enable& message) = 0;
    virtual void on_mining_disable_receive(const mining_disable& message) = 0;
    virtual void on_mining_set_address_receive(const mining_set_address& message) = 0;
    virtual void on_mining_set_worker_name_receive(const mining_set_worker_name& message) = 0;
    virtual void on_miner_reset_receive(const miner_reset& message) = 0;
    virtual void on_set_mutable_receive(const set_mutable& message) = 0;
    virtual void on_call_action_receive(const call_action& message) = 0;
    virtual void on_server_bye_receive(const server_bye& message) = 0;
};

} // namespace brvmws
