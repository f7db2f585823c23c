#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

// The registry through which the services find each other: a factory per key.
// All `add` calls happen during start-up, before anything that calls `get`
// for those keys can run; afterwards the entries are only read.
template <typename key_type> class service_provider {
public:
    struct holder_interface {
        virtual ~holder_interface() = default;
    };

    template <typename T, typename... Args> struct holder final : holder_interface {
        explicit holder(std::function<T(Args...)> f)
            : factory(std::move(f)) {}
        std::function<T(Args...)> factory;
    };

    template <typename T, typename... Args, typename Factory>
    void add(key_type key, Factory&& factory) {
        entries_[key] = std::make_shared<holder<T, Args...>>(
            std::function<T(Args...)>(std::forward<Factory>(factory)));
    }

    template <typename T, typename... Args> T get(key_type key, Args... args) const {
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            throw std::runtime_error("Invalid key");
        }
        const std::shared_ptr<holder_interface> entry = found->second;
        const auto* typed = dynamic_cast<const holder<T, Args...>*>(entry.get());
        if (typed == nullptr) {
            throw std::runtime_error("Invalid return type or arguments");
        }
        if (!typed->factory) {
            throw std::runtime_error("No factory set when registered");
        }
        return typed->factory(std::forward<Args>(args)...);
    }

private:
    std::unordered_map<key_type, std::shared_ptr<holder_interface>> entries_;
};
