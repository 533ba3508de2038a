#pragma once
// The request journal of a persistent session, kept by the agents that take requests. The broker takes a request as delivered once the
// session acknowledges it, so every request is appended here before the receive callback returns,
// and then its progress: begun, its answer recorded (the exact bytes published) and done. A start
// carries out the requests that had not begun, answers those that had begun as cut off and
// publishes again the answers recorded, byte for byte. The kept answers of lately carried out
// requests live here too, so that a request delivered again after a restart is answered from them.
//
// One append-only file of records: each is its body's length and CRC-32 (4 bytes each, little
// endian) and its body. A record is written with one write(), so it survives any end of the
// agent; a torn or corrupt record (a power loss in the middle of a write) ends the file there.
// The file is rewritten with what is still live at each start and when it has grown.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "log.hpp"

class Session;

namespace journal {

// One published answer: its topic and its payload's bytes.
struct Published {
    std::string topic, payload;
};

// The answers of one request as published, and what names the request.
struct RecordedAnswer {
    std::string requestId;
    std::string digest;     // SHA-256 of the request's payload, raw bytes
    std::int64_t atMs = 0;  // wall-clock time of the recording, in milliseconds since 1970
    std::vector<Published> answers;
    std::size_t bytes() const;
};

struct JournaledRequest {
    std::uint64_t seq = 0;
    std::string topic, payload;
    bool begun = false;
    std::optional<RecordedAnswer> answer;
};

struct JournalContent {
    std::vector<JournaledRequest> open;  // not done yet, in order of arrival
    std::vector<RecordedAnswer> kept;    // answers of requests done, oldest first
    std::string damage;                  // what was found wrong at the end of the file, if anything
};

// "<root>/device.config/<program>.journal".
std::string journalPath(std::string_view root, std::string_view program);

// The SHA-256 of a request's payload (raw bytes): what tells a request delivered again from
// another command under the same request id.
std::string payloadDigest(std::string_view payload);

// The records' encoding, apart for the tests of the file's format.
std::string encodeRecord(std::string_view body);
// Reads text's records into out; stops at the first record that is torn or fails its checksum,
// and says so in out.damage. The length of the sound records is returned.
std::size_t decodeJournal(std::string_view text, JournalContent& out);

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Reads the journal (a missing file is an empty one) into out, rewrites it with what is live
    // and opens it for appending. An unreadable file is the error; out then holds nothing.
    Error open(const std::string& path, JournalContent& out);
    bool isOpen() const { return fd_ >= 0; }

    // Appends a received request and gives its sequence number (0 when it was not written).
    Error request(std::string_view topic, std::string_view payload, std::uint64_t& seq);
    Error begun(std::uint64_t seq);
    Error answered(std::uint64_t seq, const RecordedAnswer& answer);
    Error done(std::uint64_t seq);
    // True when the file has grown to several times what was live at its last rewrite (and at
    // least 1 MiB): then compact() rewrites it with the open requests and kept.
    bool grown();
    Error compact(const std::vector<const RecordedAnswer*>& kept);
    // Flushes what was written to storage (at an orderly stop).
    void flush();

private:
    Error append(const std::string& body);
    Error rewrite(const std::vector<const RecordedAnswer*>& kept);

    std::string path_;
    int fd_ = -1;
    std::mutex m_;  // the loop thread appends requests while the handler records progress
    std::uint64_t nextSeq_ = 1;
    std::uint64_t size_ = 0, liveAfterRewrite_ = 0;
    std::vector<JournaledRequest> open_;
};

// The sequence numbers of the requests journaled on the connection's thread, waiting in the
// same order as the requests for the handler.
class Arrivals {
public:
    void push(std::uint64_t seq);
    // The oldest, or 0 when none waits (the request was not journaled).
    std::uint64_t take();

private:
    std::mutex m_;
    std::deque<std::uint64_t> seqs_;
};

// What a start found open in the journal is served on a thread of its own, so that the thread
// that started it goes on to run the connection meanwhile (serving a request may take long); the
// handler of new requests waits until it is done, so that requests keep their order.
class Backlog {
public:
    Backlog() : servedFuture_(served_.get_future().share()) {}
    ~Backlog();
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // Runs work on the backlog's thread; once it returns, the backlog is served. Every start
    // calls it once the session is open, with nothing to do as well.
    void serve(std::function<void()> work);
    // Waits until the backlog is served. For the handler.
    void wait() const;
    // True when the backlog was served within limit; the thread is then joined.
    bool finishWithin(std::chrono::milliseconds limit);
    // Leaves a thread still serving to itself (the process is about to end).
    void abandon();

private:
    std::promise<void> served_;
    std::shared_future<void> servedFuture_;
    std::thread thread_;
};

// At start: reads the journal at path into out and opens it for appending, when the session is
// persistent or the file exists (what a persistent run left is served even when the setting is
// off now). Errors and damage are logged with errorLog; true when it is open.
bool openAtStart(Journal& journal, const std::string& path, bool persistent, const Logger& errorLog,
                 JournalContent& out);

// With a persistent session, every request session hands its handler is appended to journal
// before the receive callback returns, and its sequence number goes to arrivals. Call before
// the session opens.
void keepIn(Session& session, Journal& journal, Arrivals& arrivals, const Logger& errorLog);

}  // namespace journal
