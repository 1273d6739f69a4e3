// The scanner link's memory of scan ids and presence writes: the duplicate window and the
// sweep that keeps both maps from growing with every session ever seen.
#include "routers/scanner_link.hpp"
#include "services/scanner_session_service.hpp"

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

}  // namespace
}  // namespace zentill
