/*
 * Checks how a delivery job ranks the status codes it collects. A weight decides whether a new
 * code replaces the one in the current entry, and which entry becomes the principal one. The
 * parameterized cases replay steps on a fresh job and compare the codes left in the history and
 * the two chosen entries. The remaining tests cover an entry cleared by hand, the defaults and
 * reset.
 */
#include <gtest/gtest.h>

#include <vector>

#include "services/routing/DeliveryJob.h"

namespace {

TEST(DeliveryStatusWeight, RanksEveryCode) {
    // The index is the code. Codes 10 and 11 share weight 11, and 6 and 13 share weight 7; the tie
    // cases below rely on these pairs.
    const std::vector<uint32_t> expected = {1, 8, 4, 9, 10, 13, 7, 6, 12, 2, 11, 11, 3, 7, 5};
    for (uint32_t code = 0; code < expected.size(); ++code)
        EXPECT_EQ(statusWeight(code), expected[code]) << code;
    // Codes beyond the table weigh 0, less than the 1 of code 0, so they cannot replace even an
    // empty entry.
    EXPECT_EQ(statusWeight(15), 0u);
    EXPECT_EQ(statusWeight(0xFFFFFFFFu), 0u);
}

// Each step: add an entry first (or not), then record a code.
struct Step {
    bool newEntry;
    uint32_t code;
};
struct HistoryCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint32_t> codes; // the codes of the entries afterwards
    size_t current, principal;   // indexes into the history
};

class DeliveryJobHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(DeliveryJobHistory, KeepsTheHeaviestEntry) {
    const HistoryCase& c = GetParam();
    RefPtr<DeliveryJob> job(new DeliveryJob);
    for (const Step& s : c.steps) {
        if (s.newEntry) job->addStatus("mx.example.net");
        job->setStatus(s.code);
    }
    // ASSERT stops here on a size mismatch, since the lines below index the history.
    ASSERT_EQ(job->history().size(), c.codes.size());
    for (size_t i = 0; i < c.codes.size(); ++i)
        EXPECT_EQ(job->history()[i]->code, c.codes[i]) << i;
    // Pointers are compared, so another entry with an equal code would not pass.
    EXPECT_EQ(job->current(), job->history()[c.current].get());
    EXPECT_EQ(job->principal(), job->history()[c.principal].get());
}

// A step without a new entry competes with the current code: 12 (weight 3) loses to 1 (weight 8).
// A new entry starts at code 0 (weight 1) and so accepts 3 (weight 9), yet the principal stays
// with 4 (weight 10). The name field becomes the test suffix, so it must be alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryJobHistory,
    ::testing::Values(
        HistoryCase{"ZeroChangesNothing", {{true, 3}, {false, 0}}, {3}, 0, 0},
        HistoryCase{"HeavierSecondBecomesPrincipal", {{true, 3}, {true, 4}}, {3, 4}, 1, 1},
        HistoryCase{"LighterSecondStaysCurrentOnly", {{true, 4}, {true, 3}}, {4, 3}, 1, 0},
        HistoryCase{"EqualWeightsNewerCodeWins", {{true, 10}, {false, 11}}, {11}, 0, 0},
        HistoryCase{"EqualWeightsNewerEntryWins", {{true, 6}, {true, 13}}, {6, 13}, 1, 1},
        HistoryCase{"WarningDoesNotReplaceHostUnknown", {{true, 1}, {false, 12}}, {1}, 0, 0},
        HistoryCase{"ClearedEntryTakesTheWarning", {{true, 1}, {false, 0}}, {1}, 0, 0},
        HistoryCase{"UnknownCodeIsNeverTaken", {{true, 15}}, {0}, 0, 0},
        HistoryCase{"FreshEntryTakesAnyCode", {{true, 9}, {true, 2}, {true, 5}}, {9, 2, 5}, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryJob, WarningSticksOnceTheEntryIsCleared) {
    RefPtr<DeliveryJob> job(new DeliveryJob);
    job->addStatus("host");
    job->setStatus(kStatusHostUnknown);
    // The code is written directly because setStatus with 0 (weight 1) would lose to host unknown.
    // After that the warning's weight 3 is enough.
    job->current()->code = kStatusNone;
    job->setStatus(kStatusDelayWarning);
    EXPECT_EQ(job->current()->code, kStatusDelayWarning);
}

TEST(DeliveryJob, DefaultsAndReset) {
    RefPtr<DeliveryJob> job(new DeliveryJob);
    EXPECT_EQ(job->priority, 4);
    EXPECT_EQ(job->headerFlags, 0x7fffffffu);
    EXPECT_EQ(job->current(), nullptr);
    DeliveryStatus* s = job->addStatus();
    EXPECT_EQ(s->actor, "<system>");
    EXPECT_EQ(s->code, 0u);
    EXPECT_EQ(s->replyCode, 0);
    job->recipient.assign("a", "example.org");
    job->listTitle = "list";
    job->reset();
    EXPECT_TRUE(job->history().empty());
    EXPECT_EQ(job->current(), nullptr);
    EXPECT_EQ(job->principal(), nullptr);
    EXPECT_TRUE(job->recipient.isEmpty());
    EXPECT_FALSE(job->listTitle.has_value());
}

} // namespace
