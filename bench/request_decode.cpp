// Cost of decoding one command envelope of about 1 MiB, as edge-commander does on receipt:
// time per decode (median of RUNS) and the peak of heap bytes in use during one decode, counted
// by this program's own operator new and delete. Shapes of the same size: one long text (what
// a large legitimate command looks like), and those with the most values per byte: an array of
// zeros, an array of empty objects, arrays nested 997 levels deep side by side, an object of
// many members. The heap counted includes what the decoder reserves and never touches (room
// for a value every 2 bytes of text), which takes no memory of the device: bench's
// request_memory.sh measures what is resident.
//
//   request_decode [KIB] [RUNS]   (defaults 1024 and 20)

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/records.hpp"

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void* take(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t now = inUse += malloc_usable_size(p);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void give(void* p) {
    if (!p) return;
    inUse -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return take(n);
}
void* operator new[](std::size_t n) {
    return take(n);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    give(p);
}

namespace {

// A "bash" envelope of size bytes whose command carries an extra member filled with items, the
// nth of them item(n).
std::string envelope(std::size_t size, const std::string& open, const std::function<std::string(std::size_t)>& item,
                     const std::string& close) {
    std::string text = R"({"cmdType":"bash","requestId":"r1","cmdInfo":{"cmd":"true","pad":)" + open;
    const std::size_t tail = close.size() + 2;
    for (std::size_t n = 0;; ++n) {
        const std::string next = item(n);
        if (text.size() + next.size() + 1 + tail > size) break;
        if (text.back() != '[' && text.back() != '"' && text.back() != '{') text += ',';
        text += next;
    }
    return text + close + "}}";
}

std::function<std::string(std::size_t)> same(std::string item) {
    return [item = std::move(item)](std::size_t) { return item; };
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::size_t size = kib * 1024 - 64;
    struct Shape {
        const char* name;
        std::string text;
    };
    const std::vector<Shape> shapes = {
        {"long text", envelope(size, "\"", same("x"), "\"")},
        {"array of 0", envelope(size, "[", same("0"), "]")},
        {"array of {}", envelope(size, "[", same("{}"), "]")},
        {"deep arrays", envelope(size, "[", same(std::string(997, '[') + std::string(997, ']')), "]")},
        {"many keys", envelope(size, "{", [](std::size_t n) { return fmt::format("\"k{}\":0", n); }, "}")},
    };
    fmt::print("{:<12} {:>12} {:>14} {:>16} {:>10}\n", "shape", "bytes", "ms per decode", "peak heap (kB)",
               "per byte");
    for (const Shape& s : shapes) {
        std::vector<double> ms;
        std::size_t most = 0;
        for (int i = 0; i < runs; ++i) {
            const std::size_t before = inUse.load();
            peak = before;
            const auto start = std::chrono::steady_clock::now();
            {
                controlType::CmdControl m;
                if (Error e = controlType::decodeEnvelope(s.text, m)) {
                    fmt::print(stderr, "{}: {}\n", s.name, e.msg);
                    return 1;
                }
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            most = std::max(most, peak.load() - before);
        }
        std::sort(ms.begin(), ms.end());
        fmt::print("{:<12} {:>12} {:>14.2f} {:>16} {:>10.1f}\n", s.name, s.text.size(), ms[ms.size() / 2],
                   most / 1024, static_cast<double>(most) / static_cast<double>(s.text.size()));
    }
}
