// The rounds of the benchmarks that time whole runs: every figure once per
// round, in an order that turns each round, so that load from elsewhere
// falls on all figures alike and the best of the rounds can count.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillane::bench {

// Calls `measure(round, figure)` for every figure in every round.
template <typename Figure, typename Measure>
void RunInterleaved(std::vector<Figure>& figures, int rounds, Measure measure) {
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < figures.size(); ++i) {
            measure(round, figures[(i + static_cast<std::size_t>(round)) % figures.size()]);
        }
    }
}

// The figure named `name`, or null.
template <typename Figure>
const Figure* Named(const std::vector<Figure>& figures, std::string_view name) {
    for (const Figure& figure : figures) {
        if (name == figure.name) return &figure;
    }
    return nullptr;
}

}  // namespace quillane::bench
