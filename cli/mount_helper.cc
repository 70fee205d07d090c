// The mount.fuse.quillane and mount.fuse3 calling forms (see mount_helper.h).
#include "cli/mount_helper.h"

#include <cstdio>

#include "cli/command.h"

namespace quillane::cli {
namespace {

// Options that mean something to mount(8), fstab or systemd and nothing to
// a FUSE mount: passing them on would make the mount fail.
bool ForMountOnly(std::string_view option) {
    // Names are matched whole. The prefixes drop every option under them, such as
    // "x-systemd.automount" or "comment=fstab".
    static constexpr std::string_view kNames[] = {"defaults", "auto",  "noauto",  "nofail", "user",
                                                  "users",    "nouser", "_netdev", "owner",  "group"};
    for (const std::string_view name : kNames) {
        if (option == name) return true;
    }
    return option.starts_with("x-") || option.starts_with("comment=");
}

// Splits an -o list at its unescaped commas, keeping the escapes.
std::vector<std::string> SplitOptions(std::string_view list) {
    // Starting with one empty entry lets a list without commas yield one option. "a,,b" yields
    // "a", "" and "b", and a backslash keeps the comma after it, so "uid=1,comment=x\,y" splits
    // into two options, not three.
    std::vector<std::string> options(1);
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '\\' && i + 1 < list.size()) {
            options.back() += list.substr(i, 2);
            ++i;
        } else if (list[i] == ',') {
            options.emplace_back();
        } else {
            options.back() += list[i];
        }
    }
    return options;
}

}  // namespace

// A word that is "-" alone or lacks a leading '-' is an operand. Otherwise each letter of a
// cluster such as "-fv" is handled in turn, and o, t or N take the rest of the word, or else the
// next argument, as their value, which ends the cluster.
bool TranslateHelperArguments(std::span<const std::string_view> arguments, HelperMount* mount, std::string* message) {
    std::vector<std::string> operands;
    std::string kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-') {
            operands.emplace_back(argument);
            continue;
        }
        for (size_t at = 1; at < argument.size(); ++at) {
            const char letter = argument[at];
            // These flags are accepted and have no effect.
            if (letter == 's' || letter == 'n' || letter == 'v') continue;  // sloppy, no mtab, verbose
            if (letter == 'f') {
                mount->fake = true;
                continue;
            }
            if (letter != 'o' && letter != 't' && letter != 'N') {
                *message = std::string("unknown option -") + letter;
                return false;
            }
            // With "-oro" the value is "ro"; with "-o ro" the next argument is consumed and
            // skipped by the outer loop.
            std::string_view value = argument.substr(at + 1);
            if (value.empty()) {
                if (i + 1 == arguments.size()) {
                    *message = std::string("option -") + letter + " needs a value";
                    return false;
                }
                value = arguments[++i];
            }
            // -N is refused only after its value is found, so a bare trailing -N reports the
            // missing value instead.
            if (letter == 'N') {
                *message = "mounting in another namespace (-N) is not supported";
                return false;
            }
            if (letter == 'o') {
                for (const std::string& option : SplitOptions(value)) {
                    if (option.empty() || ForMountOnly(option)) continue;
                    // The surviving options are rejoined with commas, escapes intact, and handed
                    // on as one -o list.
                    kept += (kept.empty() ? "" : ",") + option;
                }
            }
            break;  // -t TYPE: mount(8) chose this helper by it already
        }
    }
    // The two operands are taken as CARD and MOUNTPOINT in the order given; options may sit
    // before, between or after them.
    if (operands.size() != 2) {
        *message = "needs CARD and MOUNTPOINT";
        return false;
    }
    mount->mount_arguments = operands;
    if (!kept.empty()) {
        mount->mount_arguments.emplace_back("-o");
        mount->mount_arguments.push_back(kept);
    }
    return true;
}

bool IsMountFuseForm(std::span<const std::string_view> arguments) {
    // Matches the form mount(8) uses, such as "/dev/sdb1 /mnt/card": two leading words that are
    // not options, the first holding a '/'.
    return arguments.size() >= 2 && !arguments[0].starts_with('-') && !arguments[1].starts_with('-') &&
           arguments[0].find('/') != std::string_view::npos;
}

int RunMountHelper(std::span<const std::string_view> arguments) {
    HelperMount mount;
    std::string message;
    if (!TranslateHelperArguments(arguments, &mount, &message)) {
        std::fprintf(stderr,
                     "%s: %s\nusage: %s CARD MOUNTPOINT [-sfnv] [-o OPTIONS]   (as mount -t fuse.quillane runs it)\n",
                     kMountHelperName.data(), message.c_str(), kMountHelperName.data());
        return kExitUsage;
    }
    // With -f the arguments are still checked, but no mount is made.
    if (mount.fake) return kExitSuccess;
    // These views point into mount.mount_arguments, which outlives the mount run.
    const std::vector<std::string_view> words(mount.mount_arguments.begin(), mount.mount_arguments.end());
    return kMountCommand.run(kMountCommand, words);
}

}  // namespace quillane::cli
