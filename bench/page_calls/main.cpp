// Page calls carrying about 1 MiB of hostile arguments (deeply nested, very wide, very many values,
// over the size bound), from a page the access list allows and from an outside page, against an
// ordinary call in the same run: how soon each is answered, and the longest stall of the program's
// main loop while they arrive, seen as the slowest ordinary call sent right behind them.

#include "e2e.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using varnok::e2e::Session;
using varnok::e2e::SessionOptions;

namespace {

// Takes its own copy, so sorting leaves the caller's samples in arrival order. An even count
// yields the upper middle value, not an average: {1, 2, 3, 4} gives index 2, so 3. No values give
// 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main() {
    SessionOptions options;
    options.dashboard = VARNOK_BENCH_DASHBOARD;
    options.pages = VARNOK_BENCH_PAGES;
    Session session(options);
    if (!session.ok()) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    if (auto started = session.start_program(); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    // The reports are read only after the "done" step, so the loops below see the whole run. On a
    // timeout, whatever did arrive is dumped to stderr for diagnosis.
    if (!session.wait_report_step("done", 600s)) {
        std::fprintf(stderr, "the pages did not finish\n%s\n", session.program_log().c_str());
        for (auto& line : session.reports())
            std::fprintf(stderr, "%s\n", line.dump().c_str());
        return 1;
    }

    // One entry of answer and max_ping per sample line; bytes and reply keep the last line's
    // value, stringify the largest.
    struct Samples {
        std::vector<double> answer, max_ping;
        double bytes = 0, stringify = 0;
        std::string reply;
    };
    std::map<std::pair<std::string, std::string>, Samples> samples;
    // Shapes in the order they were first reported; the map alone would list them alphabetically.
    std::vector<std::string> order;
    for (auto& line : session.reports()) {
        if (!line.is_object() || line.value("step", "") != "sample")
            continue;
        // One failed sample ends the run, so no median is printed over an incomplete set.
        if (line.contains("error")) {
            std::fprintf(stderr, "page error: %s\n", line.dump().c_str());
            return 1;
        }
        const std::string shape = line["shape"];
        if (std::find(order.begin(), order.end(), shape) == order.end())
            order.push_back(shape);
        auto& s = samples[{line["origin"], shape}];
        s.answer.push_back(line["answer"].get<double>());
        s.max_ping.push_back(line["maxPing"].get<double>());
        s.bytes = line["bytes"].get<double>();
        s.stringify = std::max(s.stringify, line["stringify"].get<double>());
        auto& reply = line["reply"];
        s.reply = reply["ok"].get<bool>() ? "answered" : reply["error"].get<std::string>();
    }

    int deep_levels = 0;
    for (auto& line : session.reports())
        if (line.is_object() && line.contains("deepLevels"))
            deep_levels = line["deepLevels"].get<int>();
    double worst_stall = 0;
    // The round count comes from the first key's samples and stands for every group. It is read
    // before the loop below, whose lookups can add empty entries.
    std::printf("medians of %zu rounds; times from the moment the message left the page; ratios against the "
                "ordinary call of the same page\n",
                samples.empty() ? 0 : samples.begin()->second.answer.size());
    for (const char* origin : {"allowed", "outside"}) {
        // A missing pair is inserted empty, giving a median of 0 and so a baseline of 1. Later
        // insertions into a std::map leave this reference valid.
        const auto& base = samples[{origin, "ordinary"}];
        // The page's clock counts whole milliseconds: a baseline under one counts as one.
        const double base_answer = std::max(1.0, median(base.answer)),
                     base_ping = std::max(1.0, median(base.max_ping));
        std::printf("\n%s page\n", origin);
        std::printf("  %-9s %9s %10s %8s %14s %8s  %s\n", "shape", "bytes", "answer ms", "ratio",
                    "slowest ping ms", "ratio", "reply");
        for (auto& shape : order) {
            auto& s = samples[{origin, shape}];
            const double answer = median(s.answer), ping = median(s.max_ping);
            // Uses every round rather than the median: pings of 10, 12 and 70 ms print 12 in the
            // table but count as 70 here.
            for (double stall : s.max_ping)
                worst_stall = std::max(worst_stall, stall);
            // With an ordinary median of 0.4 ms raised to 1, an answer of 12 ms prints a ratio of
            // 12.00, not 30.00.
            std::printf("  %-9s %9.0f %10.2f %8.2f %14.2f %8.2f  %s\n", shape.c_str(), s.bytes, answer,
                        answer / base_answer, ping, ping / base_ping, s.reply.c_str());
        }
    }
    std::printf("\nlongest main-loop stall seen (slowest ordinary call behind any shape, any round): %.2f ms "
                "(target <= 50 ms)\n",
                worst_stall);
    double stringify = 0;
    for (auto& [key, s] : samples)
        stringify = std::max(stringify, s.stringify);
    std::printf("deep: %d levels, as deep as the page's JSON.stringify goes, padded to 1 MiB\n", deep_levels);
    std::printf("the page's own JSON.stringify of the largest shape, not counted above: %.1f ms\n",
                stringify);
    // Exceeding the printed 50 ms target does not change the exit status.
    return 0;
}
