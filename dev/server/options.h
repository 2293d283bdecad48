#pragma once

#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnok::dev {

struct ServerOptions {
    int port = 3000;
    std::string bind = "127.0.0.1";
    std::filesystem::path root;                  // the stand-in dashboard's files, served at /pishkhan
    std::optional<std::filesystem::path> pages;  // extra static pages served at /
    std::optional<std::filesystem::path> report; // file that POST /report appends to
    std::optional<std::filesystem::path> feed;   // update feed served at /feed/
    std::uint64_t feed_rate = 0;                 // KiB per second for /feed/ bodies; 0 is unlimited
    int dashboard_status = 200;                  // of the dashboard's pages; 503 stands for maintenance
    bool https = false;
    std::optional<std::filesystem::path> cert;
    std::optional<std::filesystem::path> key;
    bool quiet = false;
    bool help = false;
};

// Parses the command line (without the program name). `default_root` is used when --root is absent.
Result<ServerOptions> parse_options(const std::vector<std::string>& args,
                                    const std::filesystem::path& default_root);

std::string usage_text();

} // namespace varnok::dev
