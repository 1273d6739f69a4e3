// The scanner link's memory of scan ids and presence writes: the duplicate window and the
// sweep that keeps both maps from growing with every session ever seen.
#include "routers/scanner_link.hpp"
#include "services/scanner/scanner_session_service.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

using namespace scanner_session_service;
using scanner_session_service::mark_scan_id_seen;
using scanner_session_service::sweep_ws_memory;
using scanner_session_service::ws_presence_last_touched;
using scanner_session_service::ws_seen_scan_ids;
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
  EXPECT_EQ(ws_seen_scan_ids().size(), 500u) << "a and b had only aged scan ids; the others are in their window";
  EXPECT_FALSE(ws_seen_scan_ids().contains("a"));
  sweep_ws_memory(t0 + seconds(280));  // under a minute since the last sweep: nothing happens
  EXPECT_TRUE(ws_presence_last_touched().contains("gone"));
  EXPECT_FALSE(mark_scan_id_seen("a", "s2", t0 + seconds(300)));
  sweep_ws_memory(t0 + seconds(340));
  EXPECT_EQ(ws_seen_scan_ids().size(), 1u);
  EXPECT_TRUE(ws_seen_scan_ids().contains("a"));
  EXPECT_FALSE(ws_presence_last_touched().contains("gone"));
  EXPECT_TRUE(ws_presence_last_touched().contains("fresh"));
}

TEST(ScannerMemory, ABurstOfScanIdsLeavesInTheOrderItCame) {
  const Timestamp t0 = *time::parse_timestamp("2025-03-11 09:00:00");
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  // 3000 ids, one each 50 ms: the last comes at 149.95 s.
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(mark_scan_id_seen("burst", "id-" + std::to_string(i), at(50 * i)));
  // At 200 s the ids seen before 80 s (the first 1600) have aged; the one seen at exactly 80 s has not.
  EXPECT_TRUE(mark_scan_id_seen("burst", "id-1600", at(200000)));
  const SeenScanIds& seen = ws_seen_scan_ids().at("burst");
  EXPECT_EQ(seen.first_seen.size(), 1400u);
  EXPECT_EQ(seen.arrivals.size(), 1400u);
  EXPECT_EQ(seen.arrivals.front().second, "id-1600");
  // An aged id is remembered anew, from its new sighting, behind the others.
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-0", at(200000)));
  EXPECT_TRUE(mark_scan_id_seen("burst", "id-0", at(310000)));
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-2999", at(310000))) << "seen at 149.95 s";
  EXPECT_EQ(seen.first_seen.size(), 2u);  // id-0 (200 s) and id-2999 (310 s)
  EXPECT_EQ(seen.arrivals.size(), 2u);
  EXPECT_FALSE(mark_scan_id_seen("burst", "id-0", at(320001)));
  ws_seen_scan_ids().erase("burst");
}

}  // namespace
}  // namespace zentill
