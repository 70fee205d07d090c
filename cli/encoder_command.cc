// `quillane encoder [zlib | libdeflate]`: shows or sets the `Encoder` value
// under the filter's key, which chooses the block encoder the filter
// compresses with at each close. The filter reads it with the rule of
// filter/encoder_choice, so what this command shows is what a close uses.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/messages.h"
#include "filter/encoder_choice.h"
#include "filter/exempt_test.h"
#include "platform/core/utf.h"
#include "platform/core/wide_string.h"
#include "platform/registry/registry.h"

namespace quillane::cli {
namespace {

// A note on standard error when the value is there but names neither
// encoder: the filter then compresses with zlib, and the user who set it
// should learn that the setting counts for nothing.
void NoteAValueThatNamesNoEncoder() {
    // When the filter's key cannot be opened, nothing is known about the value, so the function
    // returns without a note.
    HKEY key = nullptr;
    if (platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, quillane_filter::kFilterKey, 0, 0, &key) != ERROR_SUCCESS) return;
    DWORD type = 0;
    DWORD size = 0;
    // This first query passes no buffer, only to learn the value's type and its size in bytes;
    // `found` keeps its status for every test below.
    const LSTATUS found = platform::RegQueryValueExW(key, quillane_filter::kEncoderValue, nullptr, &type, nullptr, &size);
    // One unit more than the value's size holds, so a value stored without its terminating NUL
    // still ends in one; for example, a 10-byte value gives a buffer of 6 units.
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    // The size is reset to the whole buffer in bytes (12 for 6 units), which is the room the
    // second query may fill.
    size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    // The second read happens only for a value that was found and is REG_SZ; otherwise `read`
    // carries `found`'s status, so the tests below treat both cases alike.
    const LSTATUS read = found == ERROR_SUCCESS && type == REG_SZ
                             ? platform::RegQueryValueExW(key, quillane_filter::kEncoderValue, nullptr, &type,
                                                          reinterpret_cast<BYTE*>(text.data()), &size)
                             : found;
    // The key is closed before any return below, so every path after the queries releases it.
    platform::RegCloseKey(key);
    // A missing value means zlib and needs no note; any other failure falls through and is
    // reported as a value that is no text.
    if (found == ERROR_FILE_NOT_FOUND) return;
    // Cuts the text at its first NUL, dropping the extra unit and anything after it, so that only
    // the text itself is compared.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    const bool names_one = read == ERROR_SUCCESS && type == REG_SZ &&
                           (platform::WideCompareNoCase(text.c_str(), quillane_filter::kEncoderZlib) == 0 ||
                            platform::WideCompareNoCase(text.c_str(), quillane_filter::kEncoderLibdeflate) == 0);
    if (names_one) return;
    // A text value is quoted after a lossy conversion to UTF-8; a value of another type, or a
    // failed read, is described in words instead.
    const std::string shown = read == ERROR_SUCCESS && type == REG_SZ ? Quoted(platform::Utf8FromUtf16Lossy(text))
                                                                      : std::string("a value that is no text");
    std::fprintf(stderr,
                 "quillane encoder: note: the registry value Encoder holds %s, which names no encoder; the filter "
                 "compresses with zlib\n",
                 shown.c_str());
}

// The note goes to standard error before the name goes to standard output, so standard output
// holds only the encoder's name.
int Show() {
    NoteAValueThatNamesNoEncoder();
    std::printf("%s\n", EncoderName(quillane_filter::ChosenEncoder()).c_str());
    return kExitSuccess;
}

int Set(const Command& self, const std::string& typed) {
    // The match is exact, so any other spelling is refused here as a usage error before the
    // registry is touched.
    const std::optional<CodecEncoder> encoder = ParseEncoderName(typed);
    if (!encoder) return UsageError(self, "unknown encoder " + Quoted(typed) + " (zlib or libdeflate)");
    HKEY key = nullptr;
    const LSTATUS opened = platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, quillane_filter::kFilterKey, 0, 0, &key);
    // The key is only opened, never created, so a card without the filter's key ends the command
    // with nothing stored.
    if (opened == ERROR_FILE_NOT_FOUND) {
        return Fail(self, "the filter is not installed in the registry store " + platform::RegistryStorePath() +
                              "; run 'quillane install' first; nothing stored");
    }
    if (opened != ERROR_SUCCESS) return Fail(self, "cannot open the filter's key: " + PlatformErrorText(opened));
    std::u16string text;
    // The stored text is the canonical name from EncoderName, not the text the user typed.
    platform::Utf8ToUtf16(EncoderName(*encoder), text);
    // The byte count includes the terminating NUL; for example, "libdeflate" is 10 units plus 1,
    // which is 22 bytes.
    const LSTATUS stored =
        platform::RegSetValueExW(key, quillane_filter::kEncoderValue, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    // The key is closed before the store's result is checked, so the failure path releases it too.
    platform::RegCloseKey(key);
    if (stored != ERROR_SUCCESS) return Fail(self, "cannot store the encoder: " + PlatformErrorText(stored));
    std::printf("encoder: %s\n", EncoderName(*encoder).c_str());
    return kExitSuccess;
}

int RunEncoder(const Command& self, Arguments arguments) {
    const std::optional<ParsedArguments> parsed = ParseArguments(self, arguments);
    if (!parsed) return kExitUsage;
    if (parsed->help) return ShowHelp(self);
    // Zero operands show the setting, one sets it, and more than one is a usage error.
    if (parsed->operands.size() > 1) return UsageError(self, "takes at most one ENCODER");
    return parsed->operands.empty() ? Show() : Set(self, parsed->operands[0]);
}

}  // namespace

std::optional<CodecEncoder> ParseEncoderName(std::string_view name) {
    if (name == "zlib") return kCodecEncoderZlib;
    if (name == "libdeflate") return kCodecEncoderLibdeflate;
    return std::nullopt;
}

// Every value other than libdeflate prints as zlib, which is the same rule that makes zlib the
// default.
std::string EncoderName(CodecEncoder encoder) {
    return encoder == kCodecEncoderLibdeflate ? "libdeflate" : "zlib";
}

// The command's table entry: its name, synopsis, summary, help text and the function that runs it.
const Command kEncoderCommand{
    "encoder", "encoder [zlib | libdeflate]", "show or choose the filter's block encoder",
    "Without an argument, prints the block encoder the filter compresses with\n"
    "at each close; with one, stores it in the registry value Encoder under\n"
    "HKLM\\System\\StorageManager\\FATFS\\Filters\\Quillane. The filter reads\n"
    "the value at every close, so a change counts from the next close.\n\n"
    "  zlib        zlib level 9 (the default, and what a missing value means)\n"
    "  libdeflate  libdeflate level 9: two to three times faster and slightly\n"
    "              smaller; its files are read by every version of the filter\n\n"
    "Both write the same format; either reads what the other wrote. The\n"
    "filter's key must exist (quillane install).\n",
    RunEncoder};

}  // namespace quillane::cli
