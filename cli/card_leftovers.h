// recover on a card folder on the host: describes the folder for the
// planner (leftover_plan.h), serves it the files' contents, and carries a
// plan out. It works on the card folder itself, beneath the filter: opening
// a leftover through the filter would expand it into yet another expansion
// file. It changes nothing until ApplyRecovery, and even then deletes only
// what the plan found held elsewhere on the card byte for byte, or provably
// a close's unfinished work. Not a check of the card's other files (info
// does that), and not to be run while a program uses the card.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/leftover_plan.h"

namespace quillane::cli {

class ByteProgress;

// Every file and folder of the card folder `card_dir`, with the times the
// card keeps (no creation times on a host that keeps them only while a
// volume is open). Gives nothing, with the reason in `error`, only when the
// root itself cannot be read; folders that cannot are named in `problems`.
std::optional<CardDescription> DescribeCard(const std::string& card_dir, std::string* error);

// Describes `card_dir` and plans what becomes of its leftovers; changes
// nothing. The bytes read to judge them are shown on `progress` when given.
std::optional<RecoveryPlan> PlanRecovery(const std::string& card_dir, std::string* error,
                                         ByteProgress* progress = nullptr);

struct RecoveryAction {
    bool done = false;
    std::string kept_as;  // where a kept leftover went (it may differ from the plan when that name was taken)
    std::string error;    // why it was not done
};

// Carries the plan out, one action per leftover in the plan's order:
// removes the kRemove ones, moves the kKeep ones under recovered/ (never
// replacing a file there), leaves the kUntouched ones. The card's folders
// are flushed afterwards, so that what was done stays done.
std::vector<RecoveryAction> ApplyRecovery(const std::string& card_dir, const RecoveryPlan& plan);

}  // namespace quillane::cli
