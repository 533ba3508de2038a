// The request journal's file: what a start reads back from it, and what it makes of a file a
// power loss or a bad block left damaged.

#include <gtest/gtest.h>

#include "foundation/journal.hpp"
#include "tests/support/support.hpp"

namespace {

using journal::Journal;
using journal::JournalContent;
using journal::RecordedAnswer;

RecordedAnswer answerOf(const std::string& id) {
    return RecordedAnswer{id, journal::payloadDigest(id), 1700000000000, {{"t/response", "{\"requestId\":\"" + id + "\"}"}}};
}

// Four requests: one done (its answer kept), one answered, one begun and one only received.
std::string journalWithEveryState(const std::string& path) {
    Journal j;
    JournalContent none;
    EXPECT_FALSE(j.open(path, none));
    std::uint64_t seq[4] = {};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(j.request("t/request", "payload " + std::to_string(i), seq[i]));
    EXPECT_FALSE(j.begun(seq[0]));
    EXPECT_FALSE(j.answered(seq[0], answerOf("done")));
    EXPECT_FALSE(j.done(seq[0]));
    EXPECT_FALSE(j.begun(seq[1]));
    EXPECT_FALSE(j.answered(seq[1], answerOf("answered")));
    EXPECT_FALSE(j.begun(seq[2]));
    return testsupport::readFile(path);
}

}  // namespace

TEST(Journal, AStartReadsBackEveryRequestsState) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "journal").string();
    journalWithEveryState(path);
    // What a kill in the middle of a rewrite leaves beside the file.
    const std::string leftover = path + ".tmpK1ll3d";
    testsupport::writeFile(leftover, "half");
    Journal again;
    JournalContent c;
    ASSERT_FALSE(again.open(path, c));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(c.damage, "");
    ASSERT_EQ(c.kept.size(), 1u);
    EXPECT_EQ(c.kept[0].requestId, "done");
    EXPECT_EQ(c.kept[0].answers[0].payload, "{\"requestId\":\"done\"}");
    ASSERT_EQ(c.open.size(), 3u);
    EXPECT_EQ(c.open[0].payload, "payload 1");
    ASSERT_TRUE(c.open[0].answer);
    EXPECT_EQ(c.open[0].answer->requestId, "answered");
    EXPECT_TRUE(c.open[1].begun);
    EXPECT_FALSE(c.open[1].answer);
    EXPECT_FALSE(c.open[2].begun);
    // A request received after the rewrite at start follows those read back.
    std::uint64_t seq = 0;
    ASSERT_FALSE(again.request("t/request", "payload 4", seq));
    EXPECT_GT(seq, c.open[2].seq);
}

// A torn last record (a power loss in the middle of a write) or a record that fails its checksum
// ends what is read: the records before it count, the file is rewritten without the damage, and
// appending goes on after it.
TEST(Journal, ADamagedRecordEndsTheFileAndIsCutAway) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"torn tail", [](std::string& t) { t.resize(t.size() - 3); }, "a torn record"},
        {"bad checksum", [](std::string& t) { t[t.size() - 2] ^= 0x20; }, "a record failing its checksum"},
        {"half a header", [](std::string& t) { t += std::string("\x05\x00", 2); }, "a torn record"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testsupport::TempDir dir;
        const std::string path = (dir.path / "journal").string();
        std::string text = journalWithEveryState(path);
        k.damage(text);
        testsupport::writeFile(path, text);
        Journal j;
        JournalContent c;
        ASSERT_FALSE(j.open(path, c));
        EXPECT_NE(c.damage.find(k.says), std::string::npos) << c.damage;
        EXPECT_EQ(c.kept.size(), 1u);
        EXPECT_EQ(c.open.size(), 3u);
        std::uint64_t seq = 0;
        ASSERT_FALSE(j.request("t/request", "after", seq));
        JournalContent after;
        journal::decodeJournal(testsupport::readFile(path), after);
        EXPECT_EQ(after.damage, "");
        ASSERT_EQ(after.open.size(), 4u);
        EXPECT_EQ(after.open.back().payload, "after");
    }
}

// Requests done leave records behind; once the file has grown, it is rewritten with only what is
// live: the requests still open and the answers kept.
TEST(Journal, AGrownFileIsRewrittenWithWhatIsLive) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "journal").string();
    Journal j;
    JournalContent none;
    ASSERT_FALSE(j.open(path, none));
    std::uint64_t open = 0;
    ASSERT_FALSE(j.request("t/request", "still open", open));
    const std::string big(4096, 'x');
    for (int i = 0; !j.grown(); ++i) {
        ASSERT_LT(i, 1000) << "never grown";
        std::uint64_t seq = 0;
        ASSERT_FALSE(j.request("t/request", big, seq));
        ASSERT_FALSE(j.done(seq));
    }
    const RecordedAnswer kept = answerOf("kept");
    ASSERT_FALSE(j.compact({&kept}));
    EXPECT_FALSE(j.grown());
    EXPECT_LT(std::filesystem::file_size(path), 1024u);
    JournalContent c;
    journal::decodeJournal(testsupport::readFile(path), c);
    EXPECT_EQ(c.damage, "");
    ASSERT_EQ(c.open.size(), 1u);
    EXPECT_EQ(c.open[0].payload, "still open");
    ASSERT_EQ(c.kept.size(), 1u);
    EXPECT_EQ(c.kept[0].requestId, "kept");
}
