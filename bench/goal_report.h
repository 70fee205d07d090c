// The closing table of the benchmarks that time whole runs: each figure a
// ratio against its goal, marked met or not, and one line at the end that
// says whether every goal was met. A figure of 0 (not measured) is never met.
#pragma once

#include <cstdio>
#include <string>

namespace quillane::bench {

class GoalReport {
public:
    // A figure that must stay at or below `goal`.
    void AtMost(const std::string& what, double value, double goal) { Line(what, value, goal, true); }
    // A figure that must reach `goal`.
    void AtLeast(const std::string& what, double value, double goal) { Line(what, value, goal, false); }

    // A figure printed in the table for comparison, with no goal of its own.
    void Shown(const std::string& what, double value) const {
        std::printf("%-62s %7.3f   (no goal)\n", what.c_str(), value);
    }

    // Prints the closing line; true when every goal was met.
    bool End() const {
        std::printf("goals: %s\n", met_ ? "met" : "NOT all met");
        return met_;
    }

private:
    void Line(const std::string& what, double value, double goal, bool at_most) {
        const bool ok = value > 0 && (at_most ? value <= goal : value >= goal);
        met_ = met_ && ok;
        std::printf("%-62s %7.3f   %s %.2f  %s\n", what.c_str(), value, at_most ? "<=" : ">=", goal,
                    ok ? "met" : "NOT met");
    }

    bool met_ = true;
};

}  // namespace quillane::bench
