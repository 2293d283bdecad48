#pragma once

// The updater process (libexec/varnok-updater) and its pipe. The window's process links no network,
// archive or crypto library: for each check or install it starts the updater with an argument vector,
// writes one request to its standard input and reads JSON lines from its standard output:
//
//   {"progress":{"downloaded":N,"total":N|null}}   install only, one per chunk received, in order
//   {"result":"none"}                               no newer version
//   {"result":"found","update":{...}}               check: the update's summary; install: a version other
//                                                   than the expected one was found, nothing installed
//   {"result":"installed"}                          install: the new bundle is in place
//   {"result":"failed","error":"..."}               the failure text, as the page is to read it
//
// The result is the last line, and counts only when the updater then exits with status 0. Both ends are
// here, so the reader is exactly as strict as the writer: anything else is a failure with a text of its
// own, never a guess.

#include "result.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

struct UpdaterRequest {
    enum class Kind { Check, Install };
    Kind kind = Kind::Check;
    std::string current_version;
    std::vector<std::string> endpoints;
    // Base64 of the two-line minisign public-key file.
    std::string pubkey;
    // The standby key during a key change, or empty.
    std::string next_pubkey;
    // Development builds only: an extra CA file trusted besides the system store.
    std::string ca_file;
    std::chrono::seconds stall_timeout{30};
    // Install only: the version the page showed, and the running program's path (or why it is unknown),
    // which names the bundle the install replaces.
    std::string expected_version;
    std::optional<std::filesystem::path> executable;
    std::string executable_error;
    // The process the updater belongs to: it ends when that one has gone.
    pid_t parent = 0;
};

std::string encode_request(const UpdaterRequest& request);
Result<UpdaterRequest> decode_request(std::string_view text);

struct UpdaterProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

struct UpdaterAnswer {
    enum class Kind { None, Found, Installed };
    Kind kind = Kind::None;
    // Found: the update's summary, as the check answers the page.
    nlohmann::ordered_json update;
};

// One line each, newline included.
std::string encode_progress(const UpdaterProgress& progress);
std::string encode_answer(const UpdaterAnswer& answer);
std::string encode_failure(std::string_view error);

// A line the updater sent, newline removed: progress, an answer, or the updater's failure text.
struct UpdaterLine {
    std::optional<UpdaterProgress> progress;
    std::optional<UpdaterAnswer> answer;
    std::optional<std::string> failure;
};
// Judges a line against what the request allows; a line that breaks the protocol gives the text the
// page is shown.
Result<UpdaterLine> decode_line(std::string_view line, UpdaterRequest::Kind kind);

using UpdaterProgressCallback = std::function<void(const UpdaterProgress&)>;

// Starts `program` for the request (the request's parent is set to this process) and waits for its end;
// progress reaches `on_progress` as it arrives. The failure is the updater's own text, or one of the
// texts below when the updater cannot start, breaks the protocol or ends without a result.
Result<UpdaterAnswer> run_updater(const std::filesystem::path& program, UpdaterRequest request,
                                  const UpdaterProgressCallback& on_progress);

// libexec/varnok-updater in the folder above the running executable's: the bundle's layout
// (<bundle>/bin/<program>), which the build tree repeats.
std::filesystem::path updater_beside(const std::filesystem::path& executable);

inline constexpr std::string_view kUpdaterName = "varnok-updater";

// Followed by the program's path and the reason.
inline constexpr std::string_view kUpdaterNotRunnable = "ابزار به\u200cروزرسانی اجرا نشد: ";
// Followed by how it ended: "کد خروج 3" (exit status) or "سیگنال SIGKILL".
inline constexpr std::string_view kUpdaterEnded = "ابزار به\u200cروزرسانی ناتمام پایان یافت: ";
// Followed by the line, quoted as a JSON string and shortened.
inline constexpr std::string_view kUpdaterMalformed = "پاسخ ابزار به\u200cروزرسانی نامعتبر است: ";
// The output ended in the middle of a line; followed by what had come of it.
inline constexpr std::string_view kUpdaterTruncated = "پاسخ ابزار به\u200cروزرسانی ناتمام ماند: ";

} // namespace varnok::update
