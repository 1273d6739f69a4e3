// The scanner link's memory of scan ids and presence writes: the duplicate window, the bounds on
// what one token and all tokens keep, and the sweep that keeps both maps from growing with every
// session ever seen.
#include "routers/scanner_link.hpp"
#include "services/scanner/scanner_session_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zentill {
namespace {

using namespace scanner_session_service;
using scanner_session_service::mark_scan_id_seen;
using scanner_session_service::sweep_ws_memory;
using scanner_session_service::ws_presence_last_touched;
using scanner_session_service::ws_scan_ids;
using std::chrono::seconds;

TEST(ScannerMemory, ScanIdsAreDuplicatesForTwoMinutesFromTheFirstSightingAndAgedEntriesAreSwept) {
  const Timestamp t0 = *time::parse_timestamp("2025-03-10 10:00:00");
  sweep_ws_memory(t0);  // the first sweep runs at once and arms the next
  EXPECT_FALSE(mark_scan_id_seen("a", "s1", t0));
  EXPECT_TRUE(mark_scan_id_seen("a", "s1", t0 + seconds(30)));
  EXPECT_TRUE(mark_scan_id_seen("a", "s1", t0 + seconds(120))) << "the window counts from the first sighting";
  EXPECT_FALSE(mark_scan_id_seen("b", "s1", t0 + seconds(30))) << "per session token";
  EXPECT_FALSE(mark_scan_id_seen("a", std::nullopt, t0));
  EXPECT_FALSE(mark_scan_id_seen("a", std::nullopt, t0)) << "no scan id: never a duplicate";
  EXPECT_FALSE(mark_scan_id_seen("a", "s1", t0 + seconds(121)));

  // Hundreds of sessions that scanned once and went away.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(mark_scan_id_seen("gone-" + std::to_string(i), "x", t0 + seconds(200)));
  ws_presence_last_touched()["gone"] = t0 + seconds(200);
  ws_presence_last_touched()["fresh"] = t0 + seconds(330);
  sweep_ws_memory(t0 + seconds(250));
  EXPECT_EQ(ws_scan_ids().sessions(), 500u) << "a and b had only aged scan ids; the others are in their window";
  EXPECT_EQ(ws_scan_ids().size_of("a"), 0u);
  sweep_ws_memory(t0 + seconds(280));  // under a minute since the last sweep: nothing happens
  EXPECT_TRUE(ws_presence_last_touched().contains("gone"));
  EXPECT_FALSE(mark_scan_id_seen("a", "s2", t0 + seconds(300)));
  sweep_ws_memory(t0 + seconds(340));
  EXPECT_EQ(ws_scan_ids().sessions(), 1u);
  EXPECT_EQ(ws_scan_ids().size_of("a"), 1u);
  EXPECT_FALSE(ws_presence_last_touched().contains("gone"));
  EXPECT_TRUE(ws_presence_last_touched().contains("fresh"));
  ws_scan_ids().clear();
}

TEST(ScannerMemory, ABurstOfScanIdsLeavesInTheOrderItCame) {
  const Timestamp t0 = *time::parse_timestamp("2025-03-11 09:00:00");
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  // 3000 ids, one each 50 ms: the last comes at 149.95 s.
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(mark_scan_id_seen("burst", "id-" + std::to_string(i), at(50 * i)));
  // At 200 s the ids seen before 80 s (the first 1600) have aged; the one seen at exactly 80 s has not.
  EXPECT_TRUE(mark_scan_id_seen("burst", "id-1600", at(200000)));
  const ScanIdMemory& seen = ws_scan_ids();
  EXPECT_EQ(seen.size_of("burst"), 1400u);
  EXPECT_EQ(seen.size(), 1400u);
  EXPECT_EQ(seen.oldest_of("burst"), "id-1600");
  // An aged id is remembered anew, from its new sighting, behind the others.
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-0", at(200000)));
  EXPECT_TRUE(mark_scan_id_seen("burst", "id-0", at(310000)));
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-2999", at(310000))) << "seen at 149.95 s";
  EXPECT_EQ(seen.size_of("burst"), 2u);  // id-0 (200 s) and id-2999 (310 s)
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.oldest_of("burst"), "id-0");
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-0", at(320001)));
  ws_scan_ids().clear();
  EXPECT_EQ(seen.sessions(), 0u);
}

// What a token and all tokens keep: the oldest id leaves first, whichever bound it passes.
TEST(ScannerMemory, TheBoundsForgetTheOldestIdsFirst) {
  struct Scan {
    const char* token;
    const char* id;
    int at;  // seconds
    bool duplicate;
  };
  struct Case {
    const char* name;
    ScanIdMemory::Limits limits;
    std::vector<Scan> scans;
    std::size_t kept;
    std::size_t sessions;
    std::vector<std::pair<const char*, const char*>> oldest;  // token, its oldest id
  };
  const std::vector<Case> cases = {
      {"a token keeps its last three; a recent repeat is still known",
       {seconds(120), 3, 100},
       {{"a", "1", 0, false}, {"a", "2", 1, false}, {"a", "3", 2, false}, {"a", "4", 3, false},
        {"a", "4", 4, true}, {"a", "2", 5, true}, {"a", "1", 6, false}, {"a", "2", 7, false}},
       3, 1, {{"a", "4"}}},
      {"a repeat neither refreshes an id nor moves it back",
       {seconds(120), 2, 100},
       {{"a", "x", 0, false}, {"a", "y", 1, false}, {"a", "x", 2, true}, {"a", "z", 3, false},
        {"a", "x", 4, false}},
       2, 1, {{"a", "z"}}},
      {"one id a token",
       {seconds(120), 1, 100},
       {{"a", "1", 0, false}, {"a", "1", 1, true}, {"a", "2", 2, false}, {"a", "1", 3, false}, {"a", "1", 4, true}},
       1, 1, {{"a", "1"}}},
      {"the bound in all takes the oldest of any token, and a token left without ids",
       {seconds(120), 10, 3},
       {{"a", "1", 0, false}, {"b", "1", 1, false}, {"c", "1", 2, false}, {"d", "1", 3, false},
        {"b", "1", 4, true}, {"a", "1", 5, false}, {"b", "2", 6, false}, {"d", "1", 7, true}},
       3, 3, {{"a", "1"}, {"b", "2"}, {"d", "1"}}},
      {"tokens apart: the same id is new to another token",
       {seconds(120), 2, 100},
       {{"a", "1", 0, false}, {"b", "1", 0, false}, {"a", "1", 1, true}, {"b", "2", 2, false},
        {"b", "3", 3, false}, {"a", "1", 4, true}},
       3, 2, {{"a", "1"}, {"b", "2"}}},
      {"the window: more than 120 s after the first sighting",
       {seconds(120), 10, 10},
       {{"a", "1", 0, false}, {"b", "1", 60, false}, {"a", "1", 120, true}, {"a", "1", 121, false},
        {"a", "1", 241, true}, {"b", "1", 241, false}, {"a", "1", 242, false}},
       2, 2, {{"a", "1"}, {"b", "1"}}},
  };
  const Timestamp t0 = *time::parse_timestamp("2025-03-12 08:00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanIdMemory memory(c.limits);
    for (const Scan& s : c.scans) {
      EXPECT_EQ(memory.mark(s.token, s.id, t0 + seconds(s.at)), s.duplicate) << s.token << " " << s.id << " at " << s.at;
    }
    EXPECT_EQ(memory.size(), c.kept);
    EXPECT_EQ(memory.sessions(), c.sessions);
    for (const auto& [token, id] : c.oldest) EXPECT_EQ(memory.oldest_of(token), id) << token;
  }
}

// Ids at the longest length, far past both bounds: the counts stop at them, and what is kept is
// the newest of each token, so a repeat of a recent id is still known.
TEST(ScannerMemory, AFloodOfLongIdsStaysWithinTheBounds) {
  const Timestamp t0 = *time::parse_timestamp("2025-03-13 08:00:00");
  const auto id = [](int token, int n) {
    std::string text = std::to_string(token) + "-" + std::to_string(n) + "-";
    text.resize(kWsScanIdMaxBytes, 'x');
    return text;
  };
  ScanIdMemory memory;
  constexpr int kTokens = 20, kEach = kWsScanIdsPerSession + 1000;
  for (int t = 0; t < kTokens; ++t) {
    const std::string token = "tok-" + std::to_string(t);
    for (int n = 0; n < kEach; ++n) ASSERT_FALSE(memory.mark(token, id(t, n), t0 + std::chrono::milliseconds(n)));
    EXPECT_EQ(memory.size_of(token), kWsScanIdsPerSession);
    EXPECT_LE(memory.size(), kWsScanIdsInAll);
    EXPECT_EQ(memory.oldest_of(token), id(t, kEach - static_cast<int>(kWsScanIdsPerSession)));
  }
  EXPECT_EQ(memory.size(), kWsScanIdsInAll);
  EXPECT_EQ(memory.sessions(), kWsScanIdsInAll / kWsScanIdsPerSession);
  const std::string last = "tok-" + std::to_string(kTokens - 1);
  EXPECT_TRUE(memory.mark(last, id(kTokens - 1, kEach - 1), t0 + seconds(5)));
  EXPECT_FALSE(memory.mark(last, id(kTokens - 1, 0), t0 + seconds(5))) << "the token's oldest were forgotten";
  EXPECT_EQ(memory.size_of("tok-0"), 0u) << "the first tokens' ids were the oldest of all";
  memory.expire(t0 + seconds(200));
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_EQ(memory.sessions(), 0u);
}

}  // namespace
}  // namespace zentill
