// Cost of a resumed download against an uninterrupted one, over loopback: a file of SIZE MiB
// served by the tests' HTTP server with an ETag, fetched by http::downloadFile whole, cut at half
// and resumed with a range, and cut at half by a server that ignores ranges (the body starts
// over). Prints, per case, the median time of RUNS downloads and the bytes the server sent
// (status lines, header fields and bodies). The pause before a retry is set to 0: the figures
// are the mechanism's own cost; a device adds its pause (1 s before the first retry).
//
//   download_resume [SIZE_MIB] [RUNS]   (defaults 64 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

using Clock = std::chrono::steady_clock;
using testsupport::RangeFile;

namespace {

struct Figures {
    double seconds = 0;
    std::uint64_t bytesSent = 0;
    int resumes = 0;
};

Figures measure(const std::string& content, const RangeFile& shape) {
    testsupport::HttpServer server;
    RangeFile file = shape;
    file.content = content;
    server.route("/app.zip", testsupport::serveFile(std::move(file)));
    testsupport::TempDir dir;
    http::Options options = http::downloadOptions();
    options.retryPause = std::chrono::milliseconds(0);
    Figures f;
    http::Response response;
    const auto start = Clock::now();
    const Error err = http::downloadFile({.url = server.url("/app.zip"),
                                          .path = (dir.path / "app.zip").string(),
                                          .report =
                                              [&](const http::DownloadEvent& e) {
                                                  if (e.kind != http::DownloadEvent::Kind::Progress) ++f.resumes;
                                              }},
                                         options, response);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The server counts a send when it returns, which may be just after the client has read it.
    do {
        f.bytesSent = server.bytesSent();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (server.bytesSent() != f.bytesSent);
    if (err) {
        std::fprintf(stderr, "download failed: %s\n", err.msg.c_str());
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string content(mib << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
    const std::size_t half = content.size() / 2;
    struct Case {
        const char* name;
        RangeFile shape;
    } cases[] = {
        {"whole", {.etag = "\"v1\""}},
        {"cut at 50 %, resumed", {.etag = "\"v1\"", .cuts = {half}}},
        {"cut at 50 %, ranges ignored", {.etag = "\"v1\"", .ranges = RangeFile::Ranges::Ignored, .cuts = {half}}},
    };
    fmt::print("{} MiB over loopback, median of {} runs\n", mib, runs);
    double wholeSeconds = 0;
    for (const auto& c : cases) {
        std::vector<Figures> all;
        for (int i = 0; i < runs; ++i) all.push_back(measure(content, c.shape));
        std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
        const Figures& m = all[all.size() / 2];
        if (wholeSeconds == 0) wholeSeconds = m.seconds;
        fmt::print(
            "{:<30} {:8.3f} s ({:5.2f} x whole)  {:>11} bytes sent ({:.3f} x file)  {} resumption(s) and restart(s)\n",
            c.name, m.seconds, m.seconds / wholeSeconds, m.bytesSent,
            static_cast<double>(m.bytesSent) / static_cast<double>(content.size()), m.resumes);
    }
}
