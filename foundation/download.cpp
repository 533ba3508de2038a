// Downloads to a file or to memory: the size limit, progress reports, and resumption from the
// byte reached (guarded by the first answer's validator) after a broken transfer.

#include "http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "files.hpp"
#include "settings.hpp"
#include "settings_table.hpp"
#include "transfer.hpp"

namespace http {
namespace {

// A long download tells how far it is: first after this long, then at most this often.
constexpr auto firstProgressAfter = std::chrono::seconds(5);
constexpr auto progressEvery = std::chrono::seconds(10);
constexpr const char* refusalPrefix = "Download error: ";

// Where a download keeps its body.
struct BodyStore {
    std::function<Error(std::string_view)> append;
    std::function<Error()> clear;  // drops what was kept, for a body that starts over
    std::string dir;               // the directory of a file whose room is checked; "" for none
};

bool parseNumber(std::string_view text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// "bytes FIRST-LAST/TOTAL", or with "*" for a total the server does not know (total 0).
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

bool parseContentRange(std::string_view text, ContentRange& out) {
    if (!text.starts_with("bytes ")) return false;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    ContentRange r;
    if (!parseNumber(text.substr(0, dash), r.first) || !parseNumber(text.substr(dash + 1, slash - dash - 1), r.last) ||
        r.last < r.first) {
        return false;
    }
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && (!parseNumber(total, r.total) || r.last >= r.total)) return false;
    out = r;
    return true;
}

// What tells one version of the file from another: its strong ETag, else its Last-Modified
// when that is strong too. A weak ETag never matches an If-Range, so it would only ever fetch
// the whole file again. A Last-Modified is strong only when the answer's Date is at least a
// second later (RFC 9110, 8.8.2.2): a file replaced within the second it was last changed in
// keeps its Last-Modified, and a resume would join the old head to the new tail.
struct Validator {
    std::string header;  // "etag" or "last-modified"; empty when the answer gave neither
    std::string value;
    std::string missing = "no ETag or Last-Modified to resume by";  // with no header: why
};

Validator validatorOf(const Response& response) {
    if (const auto etag = headerValue(response, "etag"); !etag.empty() && !etag.starts_with("W/")) {
        return {.header = "etag", .value = std::string(etag), .missing = {}};
    }
    const auto modified = headerValue(response, "last-modified");
    if (modified.empty()) return {};
    const auto date = headerValue(response, "date");
    std::chrono::sys_seconds modifiedAt, sentAt;
    if (!httpDate(modified, modifiedAt) || !httpDate(date, sentAt)) {
        return {
            .header = {},
            .value = {},
            .missing = fmt::format("no ETag, and no readable Date to show that Last-Modified {} is strong", modified)};
    }
    if (sentAt - modifiedAt < std::chrono::seconds(1)) {
        return {
            .header = {},
            .value = {},
            .missing = fmt::format("no ETag, and Last-Modified {} is not a second before the Date {}", modified, date)};
    }
    return {.header = "last-modified", .value = std::string(modified), .missing = {}};
}

// One download across its tries.
struct Fetch {
    const std::string& url;
    const Options& options;
    std::uint64_t maxBytes;
    BodyStore& store;
    const DownloadReport& report;
    Clock::time_point deadline;
    std::uint64_t have = 0;   // body bytes kept
    std::uint64_t best = 0;   // the most ever kept: a try that passes it brought something new
    std::uint64_t total = 0;  // the announced length; 0 while unknown
    Validator validator{};
    int attempt = 0;           // the number of the current try
    bool startedOver = false;  // the one start from byte 0 that a changed or refused answer allows
    // Progress reports.
    Clock::time_point started = Clock::now();
    Clock::time_point lastReport{};
    int reports = 0;
    std::uint64_t arrived = 0, arrivedAtReport = 0;  // body bytes received in all tries
};

// What one try's answer means for the download.
struct Try {
    bool ranged = false;    // it asked for the rest from byte `have`
    bool answered = false;  // its status and header fields have been looked at
    bool accepted = false;  // its body is the download's
    Error status;           // refused by its status: the body is read and dropped, then the error
    Error refusal;          // ends the download at once
    std::string startOver;  // why the download has to start over from byte 0
};

// Tells of a resumption or restart by try `attempt`.
void tell(const Fetch& f, DownloadEvent::Kind kind, int attempt, std::uint64_t bytes, std::string reason) {
    if (f.report)
        f.report({.kind = kind, .bytes = bytes, .total = f.total, .attempt = attempt, .reason = std::move(reason)});
}

// A download refused for what was served: the text says so before the reason.
Error refused(std::string_view reason) {
    return Error::coded(Error::Code::Refused, fmt::format("{}{}", refusalPrefix, reason), std::string(reason));
}

Error tooLarge(std::uint64_t maxBytes) {
    return refused(fmt::format("larger than {} bytes", maxBytes));
}

// A 206 continues the body only where it starts at the byte asked and comes from the same file.
std::string continues(const Fetch& f, const Response& response) {
    ContentRange range;
    const std::string_view header = headerValue(response, "content-range");
    if (!parseContentRange(header, range)) {
        return fmt::format("{} with the Content-Range {:?}", response.status, header);
    }
    if (range.first != f.have) {
        return fmt::format("{} from byte {} where byte {} was asked", response.status, range.first, f.have);
    }
    if (range.total != 0 && f.total != 0 && range.total != f.total) {
        return fmt::format("the file changed: its length went from {} to {} bytes", f.total, range.total);
    }
    if (const auto value = headerValue(response, f.validator.header); !value.empty() && value != f.validator.value) {
        return fmt::format("the file changed: {} {} became {}", f.validator.header == "etag" ? "ETag" : "Last-Modified",
                           f.validator.value, value);
    }
    return {};
}

// Looks at the status and header fields of a try's answer before any of its body is kept.
void takeAnswer(Fetch& f, Try& t, const Response& response) {
    t.answered = true;
    if (response.code == 200) {
        if (f.have > 0) {
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt, f.have, "the server sent the whole file (200 OK)");
            if (Error err = f.store.clear()) {
                t.refusal = std::move(err);
                return;
            }
            f.have = 0;
        }
        f.validator = validatorOf(response);
        std::uint64_t length = 0;
        f.total = parseNumber(headerValue(response, "content-length"), length) ? length : 0;
    } else if (response.code == 206 && t.ranged) {
        t.startOver = continues(f, response);
        if (!t.startOver.empty()) return;
        ContentRange range;
        parseContentRange(headerValue(response, "content-range"), range);
        if (f.total == 0) f.total = range.total;
    } else if (response.code == 416 && t.ranged) {
        t.startOver = response.status;
        return;
    } else {
        t.status = refused(response.status);
        return;
    }
    if (f.maxBytes > 0 && f.total > f.maxBytes) {
        t.refusal = tooLarge(f.maxBytes);
    } else if (!f.store.dir.empty() && f.total > f.have) {
        t.refusal = roomFor(f.store.dir, f.total - f.have, "Download error");
    }
    t.accepted = !t.refusal;
}

void reportProgress(Fetch& f) {
    if (!f.report) return;
    const auto now = Clock::now();
    const auto since = f.reports == 0 ? f.started : f.lastReport;
    if (now - since < (f.reports == 0 ? firstProgressAfter : progressEvery)) return;
    const double seconds = std::chrono::duration<double>(now - since).count();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(f.arrived - f.arrivedAtReport) / seconds);
    f.report({.kind = DownloadEvent::Kind::Progress, .bytes = f.have, .total = f.total, .bytesPerSecond = rate});
    ++f.reports;
    f.lastReport = now;
    f.arrivedAtReport = f.arrived;
}

// Keeps a piece of the try's body; false ends the transfer.
bool keepPiece(Fetch& f, Try& t, const Response& response, std::string_view piece) {
    if (!t.answered) takeAnswer(f, t, response);
    if (t.status) return true;
    if (!t.accepted || t.refusal || !t.startOver.empty()) return false;
    f.arrived += piece.size();
    if (f.maxBytes > 0 && f.have + piece.size() > f.maxBytes) {
        t.refusal = tooLarge(f.maxBytes);
        return false;
    }
    if (Error err = f.store.append(piece)) {
        t.refusal = std::move(err);
        return false;
    }
    f.have += piece.size();
    reportProgress(f);
    return true;
}

Error dropBody(Fetch& f) {
    f.have = 0;
    f.total = 0;
    f.validator = {};
    return f.store.clear();
}

// Fetches url into store, piece by piece, trying again as Options says; the errors of downloadFile.
Error fetchBody(Fetch& f, Response& response) {
    int fruitless = 0;  // tries in a row that brought no new byte
    for (;;) {
        ++f.attempt;
        Try t;
        Request request{.url = f.url};
        if (f.have > 0) {
            t.ranged = true;
            request.headers = {fmt::format("Range: bytes={}-", f.have), fmt::format("If-Range: {}", f.validator.value)};
        }
        Error err = performUntil(request, f.options, f.deadline, response,
                                 [&](std::string_view piece) { return keepPiece(f, t, response, piece); });
        if (!t.answered && response.code != 0) takeAnswer(f, t, response);  // an answer without a body
        if (t.refusal) return t.refusal;
        if (t.status) return t.status;
        if (!t.startOver.empty()) {
            if (f.startedOver)
                return refused(fmt::format("{}, after starting over once already", t.startOver));
            f.startedOver = true;
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt + 1, f.have, t.startOver);
            if (Error clearErr = dropBody(f)) return clearErr;
            continue;
        }
        if (!err) {
            if (f.total > 0 && f.have < f.total) {
                const std::string why = fmt::format("the body ended at byte {} of {}", f.have, f.total);
                err = Error::coded(Error::Code::Other, fmt::format("Get \"{}\": {}", f.url, why), why);
            } else if (f.have == 0) {
                return refused("empty file");
            } else {
                return {};
            }
        }
        // The transfer broke.
        const bool progressed = f.have > f.best;
        f.best = std::max(f.best, f.have);
        if (f.best == 0) return err;  // nothing ever arrived: the transport's failure stands
        fruitless = progressed ? 1 : fruitless + 1;
        const Error given = f.attempt > 1 ? Error(fmt::format("{} (after {} tries)", err.msg, f.attempt)) : err;
        if (fruitless >= f.options.downloadTries) return given;
        const auto pause = f.options.retryPause * (1 << std::min(fruitless - 1, 16));
        if (f.deadline != Clock::time_point::max() && Clock::now() + pause >= f.deadline) return given;
        std::this_thread::sleep_for(pause);
        if (f.validator.header.empty()) {
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt + 1, f.have,
                 fmt::format("{}, after: {}", f.validator.missing, err.causeText()));
            if (Error clearErr = dropBody(f)) return clearErr;
        } else {
            tell(f, DownloadEvent::Kind::Resumed, f.attempt + 1, f.have, err.causeText());
        }
    }
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string mebibytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

std::string rateText(std::uint64_t bytesPerSecond) {
    if (bytesPerSecond >= (1 << 20)) return fmt::format("{}/s", mebibytes(bytesPerSecond));
    if (bytesPerSecond >= 1024) return fmt::format("{} KiB/s", bytesPerSecond / 1024);
    return fmt::format("{} B/s", bytesPerSecond);
}

}  // namespace

std::string describe(const DownloadEvent& e) {
    switch (e.kind) {
        case DownloadEvent::Kind::Progress:
            if (e.total == 0) return fmt::format("{}, {}", mebibytes(e.bytes), rateText(e.bytesPerSecond));
            return fmt::format("{} of {} ({} %), {}", mebibytes(e.bytes), mebibytes(e.total), e.bytes * 100 / e.total,
                               rateText(e.bytesPerSecond));
        case DownloadEvent::Kind::Resumed:
            if (e.total == 0) return fmt::format("resumed at byte {} (try {}) after: {}", e.bytes, e.attempt, e.reason);
            return fmt::format("resumed at byte {} of {} (try {}) after: {}", e.bytes, e.total, e.attempt, e.reason);
        case DownloadEvent::Kind::StartedOver:
            return fmt::format("started over from byte 0 (try {}), {} bytes dropped: {}", e.attempt, e.bytes, e.reason);
    }
    return {};
}

Error downloadFile(const Download& download, const Options& options, Response& response) {
    PendingFile pending;
    if (Error err = openPending(download.path, pending)) return err;
    BodyStore store{
        .append = [&](std::string_view piece) { return writeAll(pending.fd, piece, pending.temp); },
        .clear =
            [&] {
                if (::ftruncate(pending.fd, 0) != 0 || ::lseek(pending.fd, 0, SEEK_SET) != 0) {
                    return osError("truncate", pending.temp, errno);
                }
                return Error{};
            },
        .dir = directoryOf(download.path),
    };
    const Use use;
    Fetch fetch{download.url, options, download.maxBytes, store, download.report, deadlineOf(options)};
    if (Error err = fetchBody(fetch, response)) {
        dropPending(pending);
        return err;
    }
    return commitPending(pending, download.path, download.mode);
}

Error downloadText(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                   std::string& body) {
    body.clear();
    BodyStore store{
        .append =
            [&](std::string_view piece) {
                body.append(piece);
                return Error{};
            },
        .clear =
            [&] {
                body.clear();
                return Error{};
            },
        .dir = {},
    };
    const DownloadReport none;
    const Use use;
    Fetch fetch{url, options, maxBytes, store, none, deadlineOf(options)};
    const Error err = fetchBody(fetch, response);
    if (err) body.clear();
    return err;
}

Error certificateOptions(Options& out) {
    out = downloadOptions();
    // Read and checked at start.
    out.timeoutSeconds = static_cast<long>(processSettings().certTimeout.count());
    return {};
}

}  // namespace http
