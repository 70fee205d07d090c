// `quillane recover [--apply] CARD_DIR`: finds what an interrupted open or
// close (a mount that was killed, a card pulled out) left at the card's
// root, tells for each leftover what the card's other files say about it,
// and with --apply removes those whose data is held elsewhere and keeps the
// rest under recovered/ (leftover_plan.h judges, card_leftovers.h reads
// the card and acts). Without --apply it only reports. Reads the card
// folder directly, not through the filter, and refuses a card that a mount
// is serving, whose leftovers are in use.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/byte_progress.h"
#include "cli/card_leftovers.h"
#include "cli/card_session.h"
#include "cli/command.h"
#include "cli/messages.h"
#include "platform/storage/card_lock.h"

namespace quillane::cli {
namespace {

constexpr std::string_view kApplyOption = "--apply";

// The phrase each leftover's line names its kind by; every kind other than kExpansion reads as a
// staging file.
const char* KindText(LeftoverKind kind) {
    return kind == LeftoverKind::kExpansion ? "expansion file" : "staging file";
}

// Prints one leftover's report: its name, kind and size, then its owner, its finding, and an arrow
// line. `action` is null when only reporting, so the arrow tells what would happen; otherwise it
// tells what ApplyRecovery did, or the error that stopped it.
void PrintLeftover(const Leftover& leftover, const RecoveryAction* action) {
    std::printf("%s  %s, %s\n", leftover.name.c_str(), KindText(leftover.kind), ByteCount(leftover.size).c_str());
    // An owner line is printed only for leftovers that have a fate other than kUntouched; an
    // untouched one gets just its finding and "left where it is".
    if (leftover.fate != LeftoverFate::kUntouched) {
        // Three cases: nothing is known, a basis is known but no owner, or an owner is named along
        // with its basis.
        if (leftover.owner.empty() && leftover.owner_basis.empty()) {
            std::printf("  owner unknown\n");
        } else if (leftover.owner.empty()) {
            std::printf("  owner unknown (%s)\n", leftover.owner_basis.c_str());
        } else {
            std::printf("  belonged to %s (%s)\n", leftover.owner.c_str(), leftover.owner_basis.c_str());
        }
    }
    std::printf("  %s\n", leftover.finding.c_str());
    switch (leftover.fate) {
        case LeftoverFate::kRemove:
            // Without --apply this shows the plan; with it, the outcome, and a failed removal
            // shows the error it met.
            if (action == nullptr) {
                std::printf("  -> can go\n");
            } else if (action->done) {
                std::printf("  -> removed\n");
            } else {
                std::printf("  -> NOT removed: %s\n", action->error.c_str());
            }
            break;
        case LeftoverFate::kKeep:
            if (action == nullptr) {
                std::printf("  -> keep as %s\n", leftover.keep_as.c_str());
            } else if (action->done) {
                std::printf("  -> kept as %s\n", action->kept_as.c_str());
            } else {
                // A failed move leaves the leftover at the card root, which is why the summary
                // counts failures among those left at the root.
                std::printf("  -> NOT moved, still at the root: %s\n", action->error.c_str());
            }
            break;
        case LeftoverFate::kUntouched:
            std::printf("  -> left where it is\n");
            break;
    }
}

// Steps run in order: parse the arguments, check that the card is a folder, take the card lock,
// plan, print notes, apply if asked, then report each leftover and a summary. The exit status is a
// usage error for wrong operands, and a failure when the folder, lock or plan fails, when any
// action failed, or when any leftover stayed untouched.
int RunRecover(const Command& self, Arguments arguments) {
    std::vector<std::string_view> rest;
    // `apply` tells whether --apply was given; `rest` holds the other words, and only those go to
    // ParseArguments.
    const bool apply = TakeLongOption(arguments, kApplyOption, &rest);
    const std::optional<ParsedArguments> parsed = ParseArguments(self, rest);
    if (!parsed) return kExitUsage;
    if (parsed->help) return ShowHelp(self);
    // Exactly one operand is accepted; none, or two or more, is a usage error.
    if (parsed->operands.size() != 1) return UsageError(self, "needs CARD_DIR");
    const std::string& card_dir = parsed->operands[0];

    struct stat status {};
    // stat follows symbolic links, so a link to a folder is accepted as the card.
    if (::stat(card_dir.c_str(), &status) != 0) return Fail(self, card_dir + ": " + HostErrorText(errno));
    if (!S_ISDIR(status.st_mode)) return Fail(self, card_dir + ": is not a folder");
    // While another program serves the card, its leftovers are files that
    // programs have open: a mount's own expansion and staging files. The
    // card's lock keeps them out while recover works.
    std::string lock_error;
    // The lock lives until RunRecover returns, so it covers planning, applying and printing.
    const std::unique_ptr<platform::CardLock> lock = platform::CardLock::Take(card_dir, &lock_error);
    if (lock == nullptr) return Fail(self, lock_error);

    std::string error;
    std::optional<RecoveryPlan> plan;
    {
        // Comparing contents is the long part on a large card.
        ByteProgress progress("recover " + card_dir, 0);
        // The braces end `progress` before any report line is printed.
        plan = PlanRecovery(card_dir, &error, &progress);
    }
    if (!plan) return Fail(self, error);
    // Problems met while planning are printed as notes; on their own they leave the exit status
    // unchanged.
    for (const std::string& problem : plan->problems) PrintError(self, "note: " + problem);

    // With no leftovers, nothing is applied and the run succeeds.
    if (plan->leftovers.empty()) {
        std::printf("No leftovers at the root of %s: nothing to do.\n", card_dir.c_str());
        return kExitSuccess;
    }
    std::vector<RecoveryAction> actions;
    // The loop below reads actions[i] for each leftover, so ApplyRecovery's result must hold one
    // action per leftover, in the plan's order.
    if (apply) actions = ApplyRecovery(card_dir, *plan);

    std::printf("Leftovers at the root of %s:\n\n", card_dir.c_str());
    // The first three count the plan's fates; the last three count outcomes, which exist only with
    // --apply.
    size_t removable = 0, kept = 0, untouched = 0, removed = 0, moved = 0, failed = 0;
    for (size_t i = 0; i < plan->leftovers.size(); ++i) {
        const Leftover& leftover = plan->leftovers[i];
        PrintLeftover(leftover, apply ? &actions[i] : nullptr);
        switch (leftover.fate) {
            case LeftoverFate::kRemove: ++removable; break;
            case LeftoverFate::kKeep: ++kept; break;
            case LeftoverFate::kUntouched: ++untouched; break;
        }
        // An untouched leftover has no outcome to count, and without --apply no leftover has one.
        if (!apply || leftover.fate == LeftoverFate::kUntouched) continue;
        if (!actions[i].done) {
            ++failed;
        } else if (leftover.fate == LeftoverFate::kRemove) {
            ++removed;
        } else {
            ++moved;
        }
    }
    std::printf("\n");
    if (!apply) {
        std::printf("%zu can go, %zu to keep under %s/, %zu left alone. Nothing was changed: "
                    "'quillane recover --apply %s' does it.\n",
                    removable, kept, kRecoveredFolder, untouched, Quoted(card_dir).c_str());
    } else {
        // Leftovers left at the root are the untouched ones plus the failures. For example, with
        // one removed, one failed move and one untouched, this prints "Removed 1, kept 0 under
        // recovered/, left 2 at the root."
        std::printf("Removed %zu, kept %zu under %s/, left %zu at the root.\n", removed, moved, kRecoveredFolder,
                    untouched + failed);
    }
    // Failures are checked first, so when both kinds occur only this message is given.
    if (failed > 0) return Fail(self, std::to_string(failed) + " leftovers could not be dealt with (listed above)");
    if (untouched > 0) {
        return Fail(self, std::to_string(untouched) + " leftovers could not be read and were left where they are");
    }
    return kExitSuccess;
}

}  // namespace

const Command kRecoverCommand{
    "recover", "recover [--apply] CARD_DIR", "deal with what an interrupted open or close left on a card",
    "Looks at what an interrupted open or close (a mount that was killed, a\n"
    "card pulled out) left at the root of the card in CARD_DIR: expansion files\n"
    "vXXXX.TMP (the plain copy of a compressed file while it is open) and\n"
    "staging files yXXXX.TMP (the compressed copy a close was writing). Other\n"
    "names are never touched. For each it tells what it is, which file it\n"
    "belonged to when the card tells (the same content, the creation time a\n"
    "leftover shares with its file where the card keeps creation times, else\n"
    "the most alike file, with how many bytes differ; never a guess between\n"
    "files equally alike), and what becomes of it:\n"
    "  - a staging file can go when it is damaged or cut short (a close puts one\n"
    "    in place only once it is whole, so the file it was for still holds its\n"
    "    old or its new content), or when some file on the card holds its\n"
    "    content; a whole one that no file holds is kept as below;\n"
    "  - an expansion file can go when some file on the card holds exactly its\n"
    "    content (an open that wrote nothing); otherwise it may hold a program's\n"
    "    unsaved writes, and is kept as recovered/FILE.vXXXX.TMP (FILE being the\n"
    "    file it belonged to), or recovered/vXXXX.TMP when that is unknown.\n"
    "Without --apply nothing is changed. With --apply what can go is removed\n"
    "and the rest is moved under recovered/ at the card root; nothing there is\n"
    "ever replaced. Nothing is deleted that the card holds nowhere else.\n"
    "Run it while the card is not mounted. The exit status is 1 when a leftover\n"
    "could not be read or dealt with.\n",
    RunRecover};

}  // namespace quillane::cli
