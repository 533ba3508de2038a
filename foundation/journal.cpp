#include "journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "files.hpp"
#include "session.hpp"

namespace journal {

namespace {

// The journal holds requests' texts, which only root reads.
constexpr unsigned journalFileMode = 0600;
// The file is rewritten once it holds this much and four times what is live.
constexpr std::uint64_t minCompact = 1u << 20;
constexpr std::size_t headerBytes = 8;

// Record kinds: the first byte of a body.
constexpr char kindRequest = 'R', kindBegun = 'B', kindAnswer = 'A', kindDone = 'D', kindKept = 'K';

std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putText(std::string& out, std::string_view s) {
    putU32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads the fields of one body; every read past its end fails the whole body.
struct Reader {
    std::string_view in;
    bool ok = true;
    std::uint64_t number(int bytes) {
        if (in.size() < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
        in.remove_prefix(bytes);
        return v;
    }
    std::string text() {
        const auto n = number(4);
        if (!ok || in.size() < n) {
            ok = false;
            return {};
        }
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
};

std::string seqBody(char kind, std::uint64_t seq) {
    std::string body(1, kind);
    putU64(body, seq);
    return body;
}

void putAnswer(std::string& body, const RecordedAnswer& a) {
    putText(body, a.requestId);
    putText(body, a.digest);
    putU64(body, static_cast<std::uint64_t>(a.atMs));
    putU32(body, static_cast<std::uint32_t>(a.answers.size()));
    for (const Published& p : a.answers) {
        putText(body, p.topic);
        putText(body, p.payload);
    }
}

RecordedAnswer readAnswer(Reader& r) {
    RecordedAnswer a;
    a.requestId = r.text();
    a.digest = r.text();
    a.atMs = static_cast<std::int64_t>(r.number(8));
    const auto count = r.number(4);
    for (std::uint64_t i = 0; r.ok && i < count; ++i) {
        Published p;
        p.topic = r.text();
        p.payload = r.text();
        a.answers.push_back(std::move(p));
    }
    return a;
}

// Applies one body to the requests still open and the kept answers; false when it is malformed.
bool apply(std::string_view body, std::map<std::uint64_t, JournaledRequest>& open, JournalContent& out) {
    Reader r{body};
    const char kind = static_cast<char>(r.number(1));
    if (kind == kindKept) {
        RecordedAnswer a = readAnswer(r);
        if (r.ok) out.kept.push_back(std::move(a));
        return r.ok && r.in.empty();
    }
    const std::uint64_t seq = r.number(8);
    if (!r.ok) return false;
    switch (kind) {
        case kindRequest: {
            JournaledRequest q;
            q.seq = seq;
            q.topic = r.text();
            q.payload = r.text();
            if (r.ok) open[seq] = std::move(q);
            break;
        }
        case kindBegun:
            if (auto it = open.find(seq); it != open.end()) it->second.begun = true;
            break;
        case kindAnswer: {
            RecordedAnswer a = readAnswer(r);
            if (auto it = open.find(seq); r.ok && it != open.end()) it->second.answer = std::move(a);
            break;
        }
        case kindDone:
            if (auto it = open.find(seq); it != open.end()) {
                if (it->second.answer) out.kept.push_back(std::move(*it->second.answer));
                open.erase(it);
            }
            break;
        default:
            return false;
    }
    return r.ok && r.in.empty();
}

Error writeAt(int fd, const std::string& data, const std::string& path) {
    return writeAll(fd, data, path);
}

}  // namespace

std::size_t RecordedAnswer::bytes() const {
    std::size_t n = requestId.size() + digest.size();
    for (const Published& p : answers) n += p.topic.size() + p.payload.size();
    return n;
}

std::string payloadDigest(std::string_view payload) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(payload.data(), payload.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string journalPath(std::string_view root, std::string_view program) {
    return fmt::format("{}/device.config/{}.journal", root, program);
}

std::string encodeRecord(std::string_view body) {
    std::string out;
    out.reserve(headerBytes + body.size());
    putU32(out, static_cast<std::uint32_t>(body.size()));
    putU32(out, crc32(body));
    out.append(body);
    return out;
}

std::size_t decodeJournal(std::string_view text, JournalContent& out) {
    std::map<std::uint64_t, JournaledRequest> open;
    std::size_t at = 0;
    while (at < text.size()) {
        Reader head{text.substr(at)};
        const auto length = head.number(4);
        const auto sum = head.number(4);
        if (!head.ok || head.in.size() < length) {
            out.damage = fmt::format("a torn record at byte {}", at);
            break;
        }
        const std::string_view body = head.in.substr(0, length);
        if (crc32(body) != sum) {
            out.damage = fmt::format("a record failing its checksum at byte {}", at);
            break;
        }
        if (!apply(body, open, out)) {
            out.damage = fmt::format("a malformed record at byte {}", at);
            break;
        }
        at += headerBytes + length;
    }
    for (auto& [seq, q] : open) out.open.push_back(std::move(q));
    return at;
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

Error Journal::open(const std::string& path, JournalContent& out) {
    path_ = path;
    out = JournalContent{};
    // What a rewrite cut short by a kill left beside the file.
    removeLeftovers(path);
    std::string text;
    if (::access(path.c_str(), F_OK) == 0) {
        if (Error e = readWholeFile(path, text)) return e;
    } else if (errno != ENOENT) {
        return Error(osError("read", path, errno));
    }
    decodeJournal(text, out);
    for (const JournaledRequest& q : out.open) nextSeq_ = std::max(nextSeq_, q.seq + 1);
    open_ = out.open;
    std::vector<const RecordedAnswer*> kept;
    for (const RecordedAnswer& a : out.kept) kept.push_back(&a);
    std::lock_guard lock(m_);
    return rewrite(kept);
}

// Writes what is live to a new file put in place in one step, and appends to it from then on.
Error Journal::rewrite(const std::vector<const RecordedAnswer*>& kept) {
    std::string data;
    for (const RecordedAnswer* a : kept) {
        std::string body(1, kindKept);
        putAnswer(body, *a);
        data += encodeRecord(body);
    }
    for (const JournaledRequest& q : open_) {
        std::string body = seqBody(kindRequest, q.seq);
        putText(body, q.topic);
        putText(body, q.payload);
        data += encodeRecord(body);
        if (q.begun) data += encodeRecord(seqBody(kindBegun, q.seq));
        if (q.answer) {
            body = seqBody(kindAnswer, q.seq);
            putAnswer(body, *q.answer);
            data += encodeRecord(body);
        }
    }
    if (Error e = writeFileAtomic(path_, data, journalFileMode)) return e;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Error(osError("open", path_, errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = liveAfterRewrite_ = data.size();
    return {};
}

// One write per record: whatever ends the agent, the kernel has it whole or not at all. A write
// that failed part way is cut off again, so that the records after it can still be read.
Error Journal::append(const std::string& body) {
    if (fd_ < 0) return Error(fmt::format("{}: not open", path_));
    const std::string record = encodeRecord(body);
    if (Error e = writeAt(fd_, record, path_)) {
        (void)::ftruncate(fd_, static_cast<off_t>(size_));
        return e;
    }
    size_ += record.size();
    return {};
}

Error Journal::request(std::string_view topic, std::string_view payload, std::uint64_t& seq) {
    std::lock_guard lock(m_);
    seq = 0;
    std::string body = seqBody(kindRequest, nextSeq_);
    putText(body, topic);
    putText(body, payload);
    if (Error e = append(body)) return e;
    seq = nextSeq_++;
    open_.push_back({seq, std::string(topic), std::string(payload), false, std::nullopt});
    return {};
}

Error Journal::begun(std::uint64_t seq) {
    std::lock_guard lock(m_);
    if (Error e = append(seqBody(kindBegun, seq))) return e;
    for (JournaledRequest& q : open_)
        if (q.seq == seq) q.begun = true;
    return {};
}

Error Journal::answered(std::uint64_t seq, const RecordedAnswer& answer) {
    std::lock_guard lock(m_);
    std::string body = seqBody(kindAnswer, seq);
    putAnswer(body, answer);
    if (Error e = append(body)) return e;
    for (JournaledRequest& q : open_)
        if (q.seq == seq) q.answer = answer;
    return {};
}

Error Journal::done(std::uint64_t seq) {
    std::lock_guard lock(m_);
    if (Error e = append(seqBody(kindDone, seq))) return e;
    std::erase_if(open_, [seq](const JournaledRequest& q) { return q.seq == seq; });
    return {};
}

bool Journal::grown() {
    std::lock_guard lock(m_);
    return fd_ >= 0 && size_ >= minCompact && size_ >= 4 * liveAfterRewrite_;
}

Error Journal::compact(const std::vector<const RecordedAnswer*>& kept) {
    std::lock_guard lock(m_);
    return rewrite(kept);
}

void Journal::flush() {
    std::lock_guard lock(m_);
    if (fd_ >= 0) (void)::fdatasync(fd_);
}

void Arrivals::push(std::uint64_t seq) {
    std::lock_guard lock(m_);
    seqs_.push_back(seq);
}

std::uint64_t Arrivals::take() {
    std::lock_guard lock(m_);
    if (seqs_.empty()) return 0;
    const std::uint64_t seq = seqs_.front();
    seqs_.pop_front();
    return seq;
}

Backlog::~Backlog() {
    if (thread_.joinable()) thread_.join();
}

void Backlog::serve(std::function<void()> work) {
    thread_ = std::thread([this, work = std::move(work)] {
        work();
        served_.set_value();
    });
}

void Backlog::wait() const {
    servedFuture_.wait();
}

bool Backlog::finishWithin(std::chrono::milliseconds limit) {
    if (servedFuture_.wait_for(limit) != std::future_status::ready) return false;
    if (thread_.joinable()) thread_.join();
    return true;
}

void Backlog::abandon() {
    if (thread_.joinable()) thread_.detach();
}

bool openAtStart(Journal& journal, const std::string& path, bool persistent, const Logger& errorLog,
                 JournalContent& out) {
    if (!persistent && ::access(path.c_str(), F_OK) != 0) return false;
    if (Error e = journal.open(path, out)) errorLog("[MAIN] Journal Error: {}\n", e);
    if (!out.damage.empty()) errorLog("[MAIN] Journal Error: {}: {} ends what could be read\n", path, out.damage);
    return journal.isOpen();
}

void keepIn(Session& session, Journal& journal, Arrivals& arrivals, const Logger& errorLog) {
    session.keepRequests([&journal, &arrivals, &errorLog](std::string_view topic, std::string_view payload) {
        std::uint64_t seq = 0;
        if (Error e = journal.request(topic, payload, seq)) errorLog("[MAIN] Journal Error: {}\n", e);
        arrivals.push(seq);
    });
}

}  // namespace journal
