// Answers cut to what the broker takes: a broker refuses a larger message, and may end the
// session for it, so an answer that does not fit would never arrive.

#include <fmt/format.h>

#include "foundation/child.hpp"
#include "control.hpp"
#include "foundation/paths.hpp"

namespace control {
namespace {

std::size_t encodedSize(const json::Value& v) {
    std::string text;
    (void)json::encode(v, text);
    return text.size();
}

// The output without a cut marker at its end, and how many bytes that marker says were left out.
std::size_t takeCutMarker(std::string& output) {
    const std::string_view head = "\n[output cut: ", tail = " more bytes left out]\n";
    if (!output.ends_with(tail)) return 0;
    const auto start = output.rfind(head);
    if (start == std::string::npos) return 0;
    const std::string_view digits =
        std::string_view(output).substr(start + head.size(), output.size() - tail.size() - start - head.size());
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    output.resize(start);
    return n;
}

// Moves back from a byte that continues a UTF-8 sequence, so that no character is split.
std::size_t characterStart(std::string_view text, std::size_t at) {
    for (int back = 0; back < 3 && at > 0 && at < text.size(); ++back) {
        if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) break;
        --at;
    }
    return at;
}

// Cuts the text so that the whole encoded answer, of which it is a member, takes at most limit
// bytes, keeping as much of the text as fits and ending it with the cut marker; the marker alone
// when nothing of it fits.
void cutText(json::Object& answer, std::string& text, std::size_t limit) {
    std::string whole = std::move(text);
    const std::size_t leftBefore = takeCutMarker(whole);
    text.clear();
    // Everything but the text's characters: the answer with an empty text, less its quotes.
    const std::size_t frame = encodedSize(json::Value(answer)) - 2;
    auto candidate = [&](std::size_t keep) {
        return whole.substr(0, keep) + fmt::format(fmt::runtime(child::cutMarker), whole.size() - keep + leftBefore);
    };
    auto fits = [&](std::size_t keep) { return frame + encodedSize(json::Value(candidate(keep))) <= limit; };
    // The most of the text that fits, found by halving; its end never splits a character.
    std::size_t low = 0, high = whole.size();
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (fits(characterStart(whole, mid))) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    text = candidate(characterStart(whole, low));
}

json::Value* member(json::Object& o, std::string_view key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

// The listing of an application's JSON files, too large to send, answered as a failure instead.
void refuseListing(json::Object& answer, std::size_t size, std::size_t limit) {
    const std::string text = fmt::format(
        "the application's JSON files take {} bytes as an answer, more than {} allows ({} KiB)", size,
        settingMqttMaxPayloadKib, limit / 1024);
    if (json::Value* result = member(answer, "result"); result && result->object()) {
        (*result->object())["message"] = text;
    }
    if (json::Value* status = member(answer, "status"); status && status->object()) {
        json::Object& s = *status->object();
        s["succeed"] = 0;
        s["statusCode"] = controlType::codeFailed;
        s["errMsg"] = text;
    }
}

}  // namespace

void fitAnswer(json::Object& answer, std::size_t limit) {
    std::size_t size = encodedSize(json::Value(answer));
    if (limit == 0 || size <= limit) return;
    json::Value* result = member(answer, "result");
    json::Object* fields = result ? result->object() : nullptr;
    if (!fields) return;
    if (json::Value* message = member(*fields, "message"); message && message->object()) {
        refuseListing(answer, size, limit);
        return;
    }
    // The longest texts are cut first: the command's output, or the command itself as echoed.
    // (Cutting one keeps the map's nodes where they are: the pointers stay good.)
    json::Value* status = member(answer, "status");
    json::Object* outcome = status ? status->object() : nullptr;
    for (int round = 0; round < 4 && size > limit; ++round) {
        std::string* longest = nullptr;
        auto consider = [&](json::Object* o) {
            if (!o) return;
            for (auto& [key, value] : *o) {
                auto* text = std::get_if<std::string>(&value.v);
                if (text && (!longest || text->size() > longest->size())) longest = text;
            }
        };
        consider(fields);
        consider(outcome);
        // A request id too long to answer under (the cloud's own doing) is cut as well.
        consider(&answer);
        // Cutting a text shorter than the marker frees nothing.
        if (!longest || longest->size() <= 64) return;
        std::string taken = std::move(*longest);
        longest->clear();
        cutText(answer, taken, limit);
        *longest = std::move(taken);
        size = encodedSize(json::Value(answer));
    }
}

}  // namespace control
