#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

struct HttpServer::Impl {
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> sent{0};
    mutable std::mutex mutex;
    std::map<std::string, Handler> routes;
    std::vector<HttpRequest> requests;
    std::vector<std::thread> workers;
    std::thread acceptor;

    void acceptLoop();
    void handle(int fd);
    Handler handlerFor(const std::string& path);
};

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool sendAll(int fd, const std::string& data, std::atomic<std::uint64_t>& sent) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        sent += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads one request; false when the peer closed or sent something unreadable.
bool readRequest(int fd, HttpRequest& req) {
    std::string data;
    char buf[8192];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, headEnd);
    std::string body = data.substr(headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));

    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[lower(line.substr(0, colon))] = value;
    }
    const auto length = req.headers.find("content-length");
    const std::size_t want = length == req.headers.end() ? 0 : std::stoul(length->second);
    while (body.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body.substr(0, want);
    return true;
}

std::string render(const HttpReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status);
    if (!reply.reason.empty()) out += " " + reply.reason;
    out += "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || lower(name) == "content-length";
    }
    if (!hasLength && !reply.stream) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + reply.body;
}

}  // namespace

HttpServer::Handler HttpServer::Impl::handlerFor(const std::string& path) {
    std::lock_guard lock(mutex);
    const auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return [](const HttpRequest&) { return HttpReply{404, "Not Found", {}, "404 page not found\n"}; };
}

void HttpServer::Impl::handle(int fd) {
    HttpRequest req;
    if (readRequest(fd, req)) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(req);
        }
        const HttpReply reply = handlerFor(req.path)(req);
        bool open = sendAll(fd, render(reply), sent);
        std::string piece;
        // A streaming reply ends when the handler says so, the client leaves or the server stops.
        while (open && reply.stream && !stopping && reply.stream(piece)) open = sendAll(fd, piece, sent);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void HttpServer::Impl::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        workers.emplace_back([this, fd] { handle(fd); });
    }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 64) != 0 ||
        ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("HttpServer: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

HttpServer::~HttpServer() {
    impl_->stopping = true;
    // Wake the acceptor with a connection of our own, then close the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(impl_->port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    impl_->acceptor.join();
    ::close(impl_->listenFd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        workers.swap(impl_->workers);
    }
    for (auto& w : workers) w.join();
}

void HttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body) {
    route(path, [body = std::move(body)](const HttpRequest&) { return HttpReply{200, "OK", {}, body}; });
}

void HttpServer::redirect(const std::string& path, const std::string& location) {
    route(path, [location](const HttpRequest&) { return HttpReply{302, "Found", {{"Location", location}}, ""}; });
}

int HttpServer::port() const {
    return impl_->port;
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::uint64_t HttpServer::bytesSent() const {
    return impl_->sent;
}

HttpServer::Handler endlessBody(std::chrono::milliseconds pause, std::size_t size) {
    return [=](const HttpRequest&) {
        return HttpReply{200, "OK", {}, "", [=](std::string& piece) {
                             if (pause.count() > 0) std::this_thread::sleep_for(pause);
                             piece.assign(size, 'x');
                             return true;
                         }};
    };
}

namespace {

// The current time as an HTTP-date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Whether a request's If-Range (absent, or naming the file's ETag or Last-Modified) lets a range through.
bool ifRangeMatches(const HttpRequest& req, const RangeFile& file) {
    const auto it = req.headers.find("if-range");
    if (it == req.headers.end()) return true;
    return (!file.etag.empty() && it->second == file.etag) ||
           (!file.lastModified.empty() && it->second == file.lastModified);
}

// The first byte of "Range: bytes=N-", or false when there is no such range.
bool rangeStart(const HttpRequest& req, std::size_t& first) {
    const auto it = req.headers.find("range");
    if (it == req.headers.end() || !it->second.starts_with("bytes=") || !it->second.ends_with("-")) return false;
    first = std::stoul(it->second.substr(6, it->second.size() - 7));
    return true;
}

// The answer to req from file, whose body is sent in full unless cut.
HttpReply fileReply(const HttpRequest& req, const RangeFile& file) {
    HttpReply reply;
    if (!file.etag.empty()) reply.headers.emplace_back("ETag", file.etag);
    if (!file.lastModified.empty()) reply.headers.emplace_back("Last-Modified", file.lastModified);
    if (!file.noDate) reply.headers.emplace_back("Date", file.date.empty() ? httpDateNow() : file.date);
    const std::size_t size = file.content.size();
    std::size_t first = 0;
    const bool ranged = rangeStart(req, first) && file.ranges != RangeFile::Ranges::Ignored;
    if (ranged && (file.ranges == RangeFile::Ranges::Refused || first >= size)) {
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    if (ranged && (file.ranges == RangeFile::Ranges::Unchecked || ifRangeMatches(req, file))) {
        reply.status = 206;
        reply.reason = "Partial Content";
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) +
                                                        "/" + (file.unknownLength ? "*" : std::to_string(size)));
    } else {
        first = 0;
    }
    reply.body = file.content.substr(first);
    if (reply.status == 200 && file.unknownLength) {
        reply.headers.emplace_back("Transfer-Encoding", "chunked");
    } else {
        reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
    }
    return reply;
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

HttpServer::Handler serveFile(RangeFile file) {
    struct Shared {
        std::mutex mutex;
        RangeFile file;
        std::size_t answers = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->file = std::move(file);
    return [shared](const HttpRequest& req) {
        std::lock_guard lock(shared->mutex);
        RangeFile& f = shared->file;
        const std::size_t n = shared->answers++;
        if (f.before) f.before(n, f);
        HttpReply reply = fileReply(req, f);
        const bool chunked = reply.status == 200 && f.unknownLength;
        std::string body = std::move(reply.body);
        reply.body.clear();
        const bool cut = n < f.cuts.size() && f.cuts[n] < body.size();
        if (cut) body.resize(f.cuts[n]);
        // Pieces, each framed as a chunk where the body is chunked, and the last chunk only when
        // the body is whole.
        std::vector<std::string> pieces;
        const std::size_t step = f.pieceBytes ? f.pieceBytes : std::max<std::size_t>(body.size(), 1);
        for (std::size_t at = 0; at < body.size(); at += step) {
            const std::string piece = body.substr(at, step);
            pieces.push_back(chunked ? chunk(piece) : piece);
        }
        if (chunked && !cut) pieces.push_back("0\r\n\r\n");
        if (f.pieceBytes == 0) {
            for (const auto& p : pieces) reply.body += p;
            // A chunked body carries no Content-Length, and render() adds none to a stream.
            if (chunked) reply.stream = [](std::string&) { return false; };
            return reply;
        }
        reply.stream = [pieces = std::move(pieces), next = std::size_t{0},
                        pause = f.pause](std::string& piece) mutable {
            if (next == pieces.size()) return false;
            std::this_thread::sleep_for(pause);
            piece = pieces[next++];
            return true;
        };
        return reply;
    };
}

}  // namespace testsupport
