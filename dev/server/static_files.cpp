/*
 * Turns request paths into files on disk and sends those files as HTTP bodies. A sub-path first
 * becomes a checked file path or nothing, and that path then supplies both the content type,
 * judged by its suffix, and the streamed body. The body is read piece by piece while the response
 * is being sent, so the open stream outlives the call that set it up.
 */
#include "static_files.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace varnok::dev {

std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base,
                                                   std::string_view sub_path) {
    std::filesystem::path result = base;
    size_t start = 0;
    // The bound is inclusive so that an empty sub-path still gets one pass; the last segment sets
    // `start` to size + 1, which ends the loop. "a//b/" gives "a", "", "b" and "", and the empty
    // ones are skipped.
    while (start <= sub_path.size()) {
        size_t end = sub_path.find('/', start);
        if (end == std::string_view::npos) {
            end = sub_path.size();
        }
        std::string_view segment = sub_path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == ".." || segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        result /= std::filesystem::path(std::string(segment));
    }

    std::error_code ec;
    // An empty sub-path arrives here as `base` itself, so it too maps to index.html. The
    // error_code overloads make a missing path a plain false instead of an exception.
    if (std::filesystem::is_directory(result, ec)) {
        result /= "index.html";
    }
    if (!std::filesystem::is_regular_file(result, ec)) {
        return std::nullopt;
    }
    return result;
}

std::string mime_type(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".sig", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".gz", "application/gzip"},
        {".tgz", "application/gzip"},
        {".zip", "application/zip"},
    };
    // Only the last suffix counts: "app.tar.gz" is looked up as ".gz", and "A.HTML" matches after
    // lowering.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types) {
        if (ext == suffix) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

bool serve_file(httplib::Response& res, const std::filesystem::path& file, std::uint64_t rate_kib) {
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // Failure is reported before `res` is touched, so the caller can still give another answer.
    if (!*stream || ec) {
        return false;
    }
    // Paced bodies go out in tenths of a second's worth; others in plain 64 KiB pieces.
    const size_t piece =
        rate_kib > 0 ? static_cast<size_t>(std::max<std::uint64_t>(1, rate_kib * 1024 / 10)) : 64 * 1024;
    res.set_header("Cache-Control", "no-store");
    // The provider is kept as a copyable function, which an ifstream alone would prevent; the
    // shared pointer also keeps the file open until the last piece is sent.
    res.set_content_provider(
        static_cast<size_t>(size), mime_type(file),
        [stream, piece, rate_kib](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min(length, piece));
            // A short read leaves the stream failed, and reads would keep failing without this
            // reset.
            stream->clear();
            stream->seekg(static_cast<std::streamoff>(offset));
            stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<size_t>(stream->gcount());
            // Nothing read means the file became shorter than the announced length; false ends the
            // transfer, which could otherwise make no progress.
            if (got == 0 || !sink.write(buffer.data(), got)) {
                return false;
            }
            // At 50 KiB per second a piece is 5120 bytes, followed by a 100 ms pause. Write time
            // comes on top, so the real pace is slightly lower.
            if (rate_kib > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return true;
        });
    return true;
}

} // namespace varnok::dev
