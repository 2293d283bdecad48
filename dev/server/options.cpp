/*
 * Turns the command line into a complete set of server options or into one error message, and
 * leaves printing and exiting to the caller. A first pass over the arguments stores the values and
 * checks number ranges as it meets them. Checks on folders, TLS files and combinations of options
 * wait until that pass is over, so the order of options on the command line does not matter to
 * them. The first problem found ends the parse.
 */
#include "options.h"

#include <charconv>
#include <system_error>

namespace varnok::dev {

namespace {

// Accepts plain decimal digits only. "8080" gives 8080, while "", " 80", "-1", "80a" and numbers
// too large for 64 bits give no value.
std::optional<std::uint64_t> parse_number(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character it cannot use, so the end pointer
    // must be compared too, or "80a" would pass as 80.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

Status<> check_directory(const std::string& option, const std::filesystem::path& dir) {
    std::error_code ec;
    // The overload with an error code does not throw, so a missing or unreachable path becomes an
    // ordinary message here.
    if (!std::filesystem::is_directory(dir, ec)) {
        return Status<>::failure(option + ": not a directory: " + dir.string());
    }
    return success();
}

// Tests the file type only, following symbolic links. The contents are first read when the TLS
// server is created.
Status<> check_file(const std::string& option, const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return Status<>::failure(option + ": not a readable file: " + file.string());
    }
    return success();
}

} // namespace

// Printed to standard output for --help and after the message for a bad command line. The defaults
// in the text are typed by hand, so they must be changed together with the real ones.
std::string usage_text() {
    return "usage: varnok-dev-server [options]\n"
           "  --port N          port to listen on (default 3000; 0 picks a free one)\n"
           "  --bind ADDR       address to listen on (default 127.0.0.1, plus ::1 when loopback)\n"
           "  --root DIR        the stand-in dashboard's files, served at /pishkhan\n"
           "  --pages DIR       also serve the static files of DIR at /\n"
           "  --report FILE     POST /report appends each request body and a newline to FILE\n"
           "  --feed DIR        serve an update feed (latest.json, archives) at /feed/\n"
           "  --feed-rate KIB   send /feed/ bodies at most KIB KiB per second (to watch progress)\n"
           "  --dashboard-status CODE\n"
           "                    answer the dashboard's pages with status CODE (503: the service's own\n"
           "                    maintenance page), body unchanged\n"
           "  --https           serve over TLS; needs --cert and --key (PEM files)\n"
           "  --cert FILE       TLS certificate chain\n"
           "  --key FILE        TLS private key\n"
           "  --quiet           do not log requests to standard error\n"
           "  --help            show this text\n";
}

// Expects the arguments without the program name. default_root may be empty when no folder was
// found; --root then has to supply one. A repeated option keeps its last value.
Result<ServerOptions> parse_options(const std::vector<std::string>& args,
                                    const std::filesystem::path& default_root) {
    using Failure = Result<ServerOptions>;
    ServerOptions options;
    options.root = default_root;
    // Serves only to word the error below: a bad folder is blamed on --root only if the user gave
    // it.
    bool root_given = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Advances the loop's own index, so the value is not read again as an option. It takes
        // whatever comes next, even if it starts with dashes: "--bind --quiet" binds to "--quiet".
        auto next = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string value;
        if (arg == "--help" || arg == "-h") {
            // The loop goes on after this, so an unknown option later on the line still fails.
            options.help = true;
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--port" || arg == "--bind" || arg == "--root" || arg == "--pages" ||
                   arg == "--report" || arg == "--feed" || arg == "--feed-rate" || arg == "--cert" ||
                   arg == "--key" || arg == "--dashboard-status") {
            if (!next(value)) {
                return Failure::failure(arg + ": a value is required");
            }
            if (arg == "--port") {
                auto port = parse_number(value);
                // 0 is allowed and makes the server take any free port. The upper bound also keeps
                // the cast to int lossless.
                if (!port || *port > 65535) {
                    return Failure::failure("--port: not a port number: " + value);
                }
                options.port = static_cast<int>(*port);
            } else if (arg == "--bind") {
                if (value.empty()) {
                    return Failure::failure("--bind: an address is required");
                }
                options.bind = value;
            } else if (arg == "--root") {
                options.root = value;
                root_given = true;
            } else if (arg == "--pages") {
                options.pages = value;
            } else if (arg == "--report") {
                // Not checked here, since the file need not exist yet: the server opens it for
                // appending, which creates it.
                options.report = value;
            } else if (arg == "--feed") {
                options.feed = value;
            } else if (arg == "--feed-rate") {
                auto rate = parse_number(value);
                // The bound of 2^40 KiB is 2^50 bytes, so the rate still fits in 64 bits when
                // converted to bytes.
                if (!rate || *rate > (std::uint64_t{1} << 40)) {
                    return Failure::failure("--feed-rate: not a number of KiB per second: " + value);
                }
                options.feed_rate = *rate;
            } else if (arg == "--dashboard-status") {
                auto status = parse_number(value);
                // Codes below 200 are interim responses in HTTP and cannot be the final answer to
                // a page request.
                if (!status || *status < 200 || *status > 599) {
                    return Failure::failure("--dashboard-status: not a status from 200 to 599: " + value);
                }
                options.dashboard_status = static_cast<int>(*status);
            } else if (arg == "--cert") {
                options.cert = value;
            } else {
                // Reached by whatever the outer condition lets in and no branch above handles,
                // today just --key. A new option with a value needs its own branch as well as a
                // place in that condition.
                options.key = value;
            }
        } else {
            // Also catches stray words and the joined form "--port=80", as values must be separate
            // arguments.
            return Failure::failure("unknown option: " + arg);
        }
    }
    // Comes before the path checks, so help works even where no dashboard folder can be found.
    if (options.help) {
        return options;
    }

    // Handled apart from the folder check, whose message would end in an empty path.
    if (options.root.empty()) {
        return Failure::failure("the dashboard folder was not found; give it with --root DIR");
    }
    if (auto s = check_directory(root_given ? "--root" : "dashboard folder", options.root); !s) {
        return Failure::failure(s.error());
    }
    if (options.pages) {
        if (auto s = check_directory("--pages", *options.pages); !s) {
            return Failure::failure(s.error());
        }
    }
    if (options.feed) {
        if (auto s = check_directory("--feed", *options.feed); !s) {
            return Failure::failure(s.error());
        }
    }
    if (options.https) {
        // make_server dereferences both paths when HTTPS is on, so neither may be missing past
        // this point.
        if (!options.cert || !options.key) {
            return Failure::failure("--https needs --cert FILE and --key FILE");
        }
        if (auto s = check_file("--cert", *options.cert); !s) {
            return Failure::failure(s.error());
        }
        if (auto s = check_file("--key", *options.key); !s) {
            return Failure::failure(s.error());
        }
    } else if (options.cert || options.key) {
        // Refused rather than ignored, or someone who forgot --https would get a plain HTTP server
        // without noticing.
        return Failure::failure("--cert and --key are used only with --https");
    }
    return options;
}

} // namespace varnok::dev
