// The window's process reads the updater's answers: every line must be judged, never crash it, and a
// line it accepts must mean the same once written again by the updater's own writers.

#include "update/updater_process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok::update;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string written(const UpdaterLine& line) {
    if (line.progress)
        return encode_progress(*line.progress);
    if (line.answer)
        return encode_answer(*line.answer);
    return encode_failure(*line.failure);
}

bool same(const UpdaterLine& a, const UpdaterLine& b) {
    if (a.progress.has_value() != b.progress.has_value() || a.answer.has_value() != b.answer.has_value() ||
        a.failure != b.failure)
        return false;
    if (a.progress &&
        (a.progress->downloaded != b.progress->downloaded || a.progress->total != b.progress->total))
        return false;
    return !a.answer || (a.answer->kind == b.answer->kind && a.answer->update == b.answer->update);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (auto kind : {UpdaterRequest::Kind::Check, UpdaterRequest::Kind::Install}) {
        auto line = decode_line(input, kind);
        if (!line) {
            if (line.error().empty())
                fail("empty failure text", input);
            continue;
        }
        if (int(line->progress.has_value()) + int(line->answer.has_value()) +
                int(line->failure.has_value()) !=
            1)
            fail("a line is not exactly one thing", input);
        std::string again = written(*line);
        if (again.empty() || again.back() != '\n')
            fail("a written line does not end its line", again);
        again.pop_back();
        auto reread = decode_line(again, kind);
        if (!reread || !same(*line, *reread))
            fail("an accepted line changes when written again", input);
    }
    return 0;
}
