#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <utility>

namespace test_support {

// Short random texts over an alphabet chosen so that a pattern often almost
// matches, for checking a hand-written matcher against std::regex. The seed
// is fixed, so a failure reproduces.
class random_texts {
public:
    explicit random_texts(std::string alphabet, std::size_t max_length = 24)
        : alphabet_(std::move(alphabet))
        , max_length_(max_length) {}

    std::string next() {
        std::uniform_int_distribution<std::size_t> length(0, max_length_);
        std::uniform_int_distribution<std::size_t> pick(0, alphabet_.size() - 1);
        std::string text(length(engine_), ' ');
        for (char& c : text) {
            c = alphabet_[pick(engine_)];
        }
        return text;
    }

private:
    std::string alphabet_;
    std::size_t max_length_;
    std::mt19937 engine_{20240611};
};

} // namespace test_support
