// The command-line host's live outputs, without FFmpeg: the rolling window and its deletion
// rule, the HLS live playlist, the DASH manifests, and what an INPUT name opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input_name.h"
#include "package/dash_manifest.h"
#include "package/live_window.h"

namespace fragmux_cli {
namespace {

// Ticks per second for these tests: 2 * kScale = 25600 ticks is two seconds, and kScale / 5 = 2560
// ticks divides evenly, so the five parts of a one-second segment add up exactly.
constexpr uint32_t kScale = 12800;

// The start is sequence times this segment's own length, so neighbours only join up when they
// share one length; a test that mixes lengths and depends on starts has to set them itself. The
// clock times step by 2000 ms per sequence whatever the ticks are, so playlist dates do not follow
// short segments.
SegmentEntry Segment(int64_t sequence, uint64_t ticks = 2 * kScale) {
  SegmentEntry segment;
  segment.sequence = sequence;
  segment.start = static_cast<uint64_t>(sequence) * ticks;
  segment.ticks = ticks;
  segment.bytes = 1000;
  segment.arrivalMs = 1766517600000 + sequence * 2000;
  segment.dateMs = segment.arrivalMs;
  return segment;
}

// Plain substring count. The text "#EXT-X-DISCONTINUITY" is also the beginning of
// "#EXT-X-DISCONTINUITY-SEQUENCE", so callers that want the bare tag must include the newline that
// ends it.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An exact half rounds up (1.5 gives 2, 2.5 gives 3), and the result is at least 1 even where
// rounding alone would give 0, as for 0.04 s.
TEST(TargetDuration, RoundsEachDurationToTheNearestSecond) {
  const struct {
    double seconds;
    uint64_t target;
  } kCases[] = {{0.04, 1}, {1.0, 1}, {1.001, 1}, {1.49, 1}, {1.5, 2},
                {2.0, 2},  {2.5, 3}, {2.9, 3},   {6.0, 6}};
  for (const auto& c : kCases) {
    // The added 0.5 makes the cast round to the nearest tick instead of cutting off: 1.001 s is
    // 12812.8 ticks and becomes 12813.
    const uint64_t ticks = static_cast<uint64_t>(c.seconds * kScale + 0.5);
    EXPECT_EQ(TargetDurationSeconds(ticks, kScale), c.target) << c.seconds;
  }
  // Both are 1.001 s, the length of a nominal second at NTSC-style rates, in two other timescales;
  // they must stay at 1 and not round up to 2.
  EXPECT_EQ(TargetDurationSeconds(1001, 1000), 1u);
  EXPECT_EQ(TargetDurationSeconds(15015, 15000), 1u);
}

TEST(Names, SegmentNamesAndTimes) {
  EXPECT_EQ(SegmentName(0), "seg-00000.m4s");
  EXPECT_EQ(SegmentName(123456), "seg-123456.m4s");
  int64_t sequence = -1;
  // 99999 is the last number that fills the five digits; 123456 shows that longer numbers are
  // neither cut nor refused on the way back.
  for (int64_t n : {int64_t{0}, int64_t{7}, int64_t{99999}, int64_t{123456}}) {
    EXPECT_TRUE(SegmentSequence(SegmentName(n), &sequence)) << n;
    EXPECT_EQ(sequence, n);
  }
  // Each name misses the pattern in one way: too few digits, a sign that a lenient number parser
  // would take, text after or before the name, another extension, or another kind of output
  // altogether.
  for (const char* name : {"seg-1.m4s", "seg-+0001.m4s", "seg-00001.m4s.tmp", "seg-00001.mp4",
                           "index.m3u8", "init.mp4", "xseg-00001.m4s"}) {
    EXPECT_FALSE(SegmentSequence(name, &sequence)) << name;
  }
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTime(1766517600123), "2025-12-23T19:20:00.123Z");
}

// With k = 3, segment 0 is listed until segment 3 arrives and is handed back for deletion when
// segment 6 arrives. The k extra segments in between give a reader holding an older playlist time
// to fetch what it names.
TEST(LiveWindow, ListsTheLastKAndDeletesASegmentKSegmentsAfterItLeft) {
  const int k = 3;
  LiveWindow window(kScale, k);
  for (int64_t n = 0; n < 12; ++n) {
    const std::vector<int64_t> gone = window.Add(Segment(n));
    // Add returns the sequences to delete now, one per call once 2k segments are held: n = 6 gives
    // {0}, n = 7 gives {1}. Before that the list must be empty.
    if (n >= 2 * k) {
      EXPECT_EQ(gone, std::vector<int64_t>{n - 2 * k}) << n;
    } else {
      EXPECT_TRUE(gone.empty()) << n;
    }
    const std::vector<SegmentEntry> listed = window.Listed();
    // The template argument is spelled out because n is 64 bits wide and k is an int, which
    // std::min would not accept together.
    ASSERT_EQ(listed.size(), static_cast<size_t>(std::min<int64_t>(n + 1, k)));
    EXPECT_EQ(listed.back().sequence, n);
    EXPECT_EQ(listed.front().sequence, std::max<int64_t>(0, n - k + 1));
    const std::string playlist = window.HlsPlaylist(false);
    EXPECT_NE(
        playlist.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(listed.front().sequence) + "\n"),
        std::string::npos);
    EXPECT_EQ(Count(playlist, "#EXT-X-PROGRAM-DATE-TIME:"), static_cast<int>(listed.size()));
    // The init segment ends in .mp4, so this pattern counts only the URI lines of media segments.
    EXPECT_EQ(Count(playlist, ".m4s\n"), static_cast<int>(listed.size()));
    EXPECT_EQ(Count(playlist, "#EXT-X-ENDLIST"), 0);
  }
}

// A segment that readers cannot have (an upload given up) is never listed again, nor any before
// it; the deletion schedule stays as it was.
TEST(LiveWindow, ListsNothingBeforeASegmentLeftOut) {
  LiveWindow window(kScale, 4);
  for (int64_t n = 0; n < 5; ++n) window.Add(Segment(n));
  // Segments 1 to 4 were listed until here. Raising the floor to 4 drops 1 and 2 along with 3, so
  // the list has no gap in its numbers; a gap would break the numbering that EXT-X-MEDIA-SEQUENCE
  // implies.
  window.ListFrom(4);  // segment 3 left out
  std::vector<SegmentEntry> listed = window.Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().sequence, 4);
  std::string playlist = window.HlsPlaylist(false);
  EXPECT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:4\n"), std::string::npos) << playlist;
  EXPECT_EQ(playlist.find("seg-00003.m4s"), std::string::npos) << playlist;
  // The floor only rises. If this call lowered it to 2, segment 3 would come back into the list
  // below.
  window.ListFrom(2);  // an older one changes nothing
  // The list fills up again from 4 to its full four entries, 4 to 7, while nothing is due for
  // deletion yet.
  for (int64_t n = 5; n < 8; ++n) EXPECT_TRUE(window.Add(Segment(n)).empty()) << n;
  listed = window.Listed();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front().sequence, 4);
  // 8 - 2 * 4 = 0: deletion counts from the segments added, not from those listed, so the
  // shortened list neither hurries nor delays it.
  EXPECT_EQ(window.Add(Segment(8)), std::vector<int64_t>{0});
}

// The whole text is compared, so tag order and number formats are fixed here. 12813 / 12800 is
// 1.001015625, written with six decimals as 1.001016, and still gives a target duration of 1.
// Segment 0 has left the window of two, hence media sequence 1, and passing true adds the closing
// EXT-X-ENDLIST.
TEST(LiveWindow, PlaylistText) {
  LiveWindow window(kScale, 2);
  window.Add(Segment(0, 12813));  // 1.001 s
  window.Add(Segment(1, 12813));
  window.Add(Segment(2, 6400));
  EXPECT_EQ(window.HlsPlaylist(true),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2025-12-23T19:20:02.000Z\n"
            "#EXTINF:1.001016,\n"
            "seg-00001.m4s\n"
            "#EXT-X-PROGRAM-DATE-TIME:2025-12-23T19:20:04.000Z\n"
            "#EXTINF:0.500000,\n"
            "seg-00002.m4s\n"
            "#EXT-X-ENDLIST\n");
}

// Segments under a second init segment follow a discontinuity; once the change has left the
// list, the playlist counts it and maps the newer init segment first.
TEST(LiveWindow, NewInitSegmentsAreDiscontinuities) {
  LiveWindow window(kScale, 2);
  // With a window of two, playlists[i] lists segments i - 1 and i, so the changes of init segment
  // at 2 and at 4 can each be seen entering the list, and the first one also leaving it.
  const int inits[] = {0, 0, 1, 1, 2};
  std::vector<std::string> playlists;
  for (int64_t i = 0; i < 5; ++i) {
    SegmentEntry segment = Segment(i);
    segment.init = inits[i];
    window.Add(segment);
    playlists.push_back(window.HlsPlaylist(false));
  }
  EXPECT_EQ(InitName(0), "init.mp4");
  EXPECT_EQ(InitName(2), "init-2.mp4");
  // seg 1 (init 0) and 2 (init 1).
  EXPECT_NE(playlists[2].find("#EXT-X-MAP:URI=\"init.mp4\"\n"), std::string::npos);
  EXPECT_NE(
      playlists[2].find("seg-00001.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-1.mp4\"\n"),
      std::string::npos)
      << playlists[2];
  // The change still lies inside the list, between segments 1 and 2, so nothing is counted yet and
  // the sequence tag is left out instead of being written as 0.
  EXPECT_EQ(playlists[2].find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos);
  // seg 2 and 3, both init 1: one discontinuity before them.
  EXPECT_NE(playlists[3].find("#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
                              "#EXT-X-MAP:URI=\"init-1.mp4\"\n"),
            std::string::npos)
      << playlists[3];
  EXPECT_EQ(Count(playlists[3], "#EXT-X-DISCONTINUITY\n"), 0);
  // Segments 3 (init 1) and 4 (init 2) stand on either side of the second change.
  EXPECT_EQ(Count(playlists[4], "#EXT-X-DISCONTINUITY\n"), 1);
  // Low latency: the parts of a segment under a newer init segment follow a discontinuity too.
  window.SetPartTarget(kScale / 5);
  // The init segment of the segment still being written is set before its first part is added. The
  // last listed segment uses init 2, so init 3 is a change that has to be announced ahead of the
  // parts.
  window.SetWritingInit(3);
  window.AddPart(PartEntry{});
  const std::string parts = window.HlsPlaylist(false);
  EXPECT_NE(parts.find("seg-00004.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-3.mp4\"\n"
                       "#EXT-X-PART:"),
            std::string::npos)
      << parts;
}

// Only the one-second segment is still listed at the end, yet the target stays at 3, since HLS
// does not allow the target duration of a playlist to change between reloads.
TEST(LiveWindow, TargetDurationNeverFalls) {
  LiveWindow window(kScale, 1);
  window.Add(Segment(0, 3 * kScale));
  window.Add(Segment(1, kScale));
  EXPECT_NE(window.HlsPlaylist(false).find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
}

// With parts a playlist is written before the first segment ends: it already gives the target
// duration that the fragment rule asks for.
TEST(LiveWindow, TargetDurationOfPartsBeforeTheFirstSegment) {
  // The third argument is the fragment rule in seconds. Only a part of 0.2 s has been seen when
  // the first playlist is written, so the 2 can come from nowhere else, and the two-second segment
  // added later leaves it unchanged.
  LiveWindow window(kScale, 3, 2);
  window.SetPartTarget(kScale / 5);
  window.AddPart(PartEntry{kScale / 5, true});
  EXPECT_NE(window.HlsPlaylist(false).find("#EXT-X-TARGETDURATION:2\n"), std::string::npos);
  window.Add(Segment(0, 2 * kScale));
  EXPECT_NE(window.HlsPlaylist(false).find("#EXT-X-TARGETDURATION:2\n"), std::string::npos);
}

// The target is the larger of the rule and the rounded first segment: rule 2 with 1 s gives 2,
// rule 1 with 3 s gives 3, and a rule of 0 leaves it to the first segment.
TEST(LiveWindow, TargetDurationFixedByTheRuleAndTheFirstSegment) {
  const struct {
    uint64_t ruleSeconds;
    uint64_t firstTicks;
    uint64_t target;
  } kCases[] = {{2, kScale, 2}, {1, 3 * kScale, 3}, {0, 2 * kScale, 2}};
  for (const auto& c : kCases) {
    LiveWindow window(kScale, 3, c.ruleSeconds);
    window.Add(Segment(0, c.firstTicks));
    // This 5 s segment is longer than any of the targets. It must not raise them, which is why
    // Exceeds still reports 5 s as too long afterwards.
    window.Add(Segment(1, 5 * kScale));
    EXPECT_TRUE(window.Exceeds(5 * kScale)) << c.ruleSeconds;
    // A duration equal to the target is within it.
    EXPECT_FALSE(window.Exceeds(c.target * kScale)) << c.ruleSeconds;
    EXPECT_NE(
        window.HlsPlaylist(false).find("#EXT-X-TARGETDURATION:" + std::to_string(c.target) + "\n"),
        std::string::npos)
        << c.ruleSeconds;
  }
}

TEST(LiveWindow, DiscontinuitiesKeepTheirSequenceAsTheWindowSlides) {
  // Segments 2 and 3 follow a discontinuity; a window of 2.
  LiveWindow window(kScale, 2);
  // A discontinuity moves from tag to count as soon as its segment is first in the list, not when
  // that segment leaves. At step 3 the list is 2 and 3: the mark of 2 is counted (sequence 1) and
  // 3 still shows its tag. At step 4 the list is 3 and 4, so both are counted and no tag is left.
  const struct {
    int64_t added;
    int marks;         // EXT-X-DISCONTINUITY tags in the playlist
    int64_t sequence;  // EXT-X-DISCONTINUITY-SEQUENCE, 0 when absent
  } kSteps[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {4, 0, 2}, {5, 0, 2}, {6, 0, 2}};
  for (const auto& step : kSteps) {
    SegmentEntry segment = Segment(step.added);
    segment.discontinuity = step.added == 2 || step.added == 3;
    window.Add(segment);
    const std::string playlist = window.HlsPlaylist(false);
    EXPECT_EQ(Count(playlist, "#EXT-X-DISCONTINUITY\n"), step.marks) << step.added;
    const std::string tag = "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(step.sequence) + "\n";
    EXPECT_EQ(Count(playlist, "#EXT-X-DISCONTINUITY-SEQUENCE:"), step.sequence > 0 ? 1 : 0)
        << step.added;
    if (step.sequence > 0) {
      EXPECT_NE(playlist.find(tag), std::string::npos) << playlist;
    }
  }
}

// Delta updates: with parts, offered once the window can outlast six target durations; a delta
// leaves out the segments that end six target durations or more before the last one's end, up
// to a discontinuity, and is otherwise the playlist itself.
TEST(LiveWindow, DeltaUpdatesLeaveOutWhatLiesBeforeTheSkipBoundary) {
  // Target duration is 1 s, so the skip boundary is 6 s. Window 10 after 12 segments lists 2 to
  // 11, ending at 12 s; segments 2 to 5 end at 3 to 6 s, so four are skipped. A discontinuity at 4
  // stops that after 2 and 3. One at 2 does not, because the first listed segment's discontinuity
  // is already in the sequence count. An ended playlist still offers skipping but yields no delta.
  const struct {
    int window;
    int64_t added;          // 1 s segments of five parts
    int64_t discontinuity;  // the segment that follows one (-1: none)
    bool ended;
    bool offered;     // CAN-SKIP-UNTIL in the playlist
    int64_t skipped;  // 0: no delta update
  } kCases[] = {
      {6, 12, -1, false, false, 0}, {7, 12, -1, false, true, 1},  {10, 5, -1, false, true, 0},
      {10, 7, -1, false, true, 1},  {10, 12, -1, false, true, 4}, {10, 12, 4, false, true, 2},
      {10, 12, 2, false, true, 4},  {10, 12, -1, true, true, 0},
  };
  for (const auto& c : kCases) {
    LiveWindow window(kScale, c.window);
    window.SetPartTarget(kScale / 5);
    for (int64_t n = 0; n < c.added; ++n) {
      // The parts of a segment go in before the segment itself, which then closes them.
      for (int part = 0; part < 5; ++part) window.AddPart(PartEntry{kScale / 5, part == 0});
      SegmentEntry segment = Segment(n, kScale);
      segment.discontinuity = n == c.discontinuity;
      window.Add(segment);
    }
    // One part of the next segment, still open, so that both playlists also have to carry parts
    // after the last full segment.
    window.AddPart(PartEntry{kScale / 5, true});
    const std::string full = window.HlsPlaylist(c.ended);
    const std::string delta = window.HlsDelta(c.ended);
    const std::string label = std::to_string(c.window) + "/" + std::to_string(c.added) + "/" +
                              std::to_string(c.discontinuity) + (c.ended ? " ended" : "");
    // The comma and the newline pin the attribute to the end of its line, behind at least one
    // other.
    EXPECT_EQ(Count(full, ",CAN-SKIP-UNTIL=6.000\n"), c.offered ? 1 : 0) << label << full;
    if (c.skipped == 0) {
      EXPECT_EQ(delta, "") << label;
      continue;
    }
    // After the skipped entries, listed[c.skipped] is the first segment that the delta still
    // spells out.
    const std::vector<SegmentEntry> listed = window.Listed();
    const std::string shown = "#EXT-X-PROGRAM-DATE-TIME:" + IsoTime(listed[c.skipped].dateMs);
    const std::string head = full.substr(0, full.find("#EXT-X-MAP:"));
    const std::string skip = "#EXT-X-SKIP:SKIPPED-SEGMENTS=" + std::to_string(c.skipped) + "\n";
    const std::string mark =
        listed[c.skipped].discontinuity ? "#EXT-X-DISCONTINUITY\n" : std::string();
    // The expected delta is cut from the full playlist: its head up to the map, the skip tag, the
    // map, then everything from the first kept segment's date on. Dates differ per segment, so the
    // search finds the right one. The discontinuity tag comes before that date in the full text,
    // so the cut loses it and it is put back by hand.
    EXPECT_EQ(delta,
              head + skip + mark + "#EXT-X-MAP:URI=\"init.mp4\"\n" + full.substr(full.find(shown)))
        << label << delta;
  }
}

DashStream Stream() {
  DashStream stream;
  stream.timescale = kScale;
  stream.codec = "avc1.64001f";
  stream.width = 1280;
  stream.height = 720;
  stream.bandwidth = 4000;
  // Written in lowest terms.
  stream.frameRateNum = 50;
  stream.frameRateDen = 2;
  stream.sarNum = 32;
  stream.sarDen = 30;
  return stream;
}

// A null live pointer asks for the static form. The attribute r counts repeats after the first, so
// three equal segments give r="2". The 50/2 frame rate and 32/30 sample aspect ratio must come out
// as 25 and 16:15.
TEST(Dash, StaticTimelineWithRuns) {
  std::vector<SegmentEntry> segments = {Segment(0), Segment(1), Segment(2)};
  segments.push_back(Segment(3, kScale));
  // The helper would start this one-second segment at 3 s, inside segment 1. At 6 s it follows
  // segment 2 directly, so its S element needs no t, and the total is 6 + 1 = 7 s.
  segments[3].start = 6 * kScale;
  const std::string mpd = DashManifest(Stream(), segments, nullptr);
  EXPECT_EQ(mpd,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
            "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"static\" "
            "mediaPresentationDuration=\"PT7.000S\" minBufferTime=\"PT2.000S\">\n"
            "  <Period id=\"0\" start=\"PT0S\">\n"
            "    <AdaptationSet id=\"0\" contentType=\"video\" mimeType=\"video/mp4\" "
            "segmentAlignment=\"true\" startWithSAP=\"1\">\n"
            "      <Representation id=\"video\" codecs=\"avc1.64001f\" width=\"1280\" "
            "height=\"720\" sar=\"16:15\" frameRate=\"25\" bandwidth=\"4000\">\n"
            "        <SegmentTemplate timescale=\"12800\" initialization=\"init.mp4\" "
            "media=\"seg-$Number%05d$.m4s\" startNumber=\"0\" presentationTimeOffset=\"0\">\n"
            "          <SegmentTimeline>\n"
            "            <S t=\"0\" d=\"25600\" r=\"2\"/>\n"
            "            <S d=\"12800\"/>\n"
            "          </SegmentTimeline>\n"
            "        </SegmentTemplate>\n"
            "      </Representation>\n"
            "    </AdaptationSet>\n"
            "  </Period>\n"
            "</MPD>\n");
}

TEST(Dash, DynamicWindowAndItsEnd) {
  // Segment 5 ends at 6 * 25600 = 153600 but 7 starts at 179200, so the run breaks and the new S
  // element must state its own t. The buffer depth expected below is the sum of the three
  // durations, 6 s, not the 8 s from first start to last end.
  std::vector<SegmentEntry> segments = {Segment(4), Segment(5), Segment(7)};  // 6 is missing
  DashLive live;
  live.availabilityStartMs = 1766517600000;
  live.publishMs = 1766517616000;
  live.updateSeconds = 2;
  const std::string mpd = DashManifest(Stream(), segments, &live);
  for (const char* part :
       {"type=\"dynamic\"", "availabilityStartTime=\"2025-12-23T19:20:00.000Z\"",
        "publishTime=\"2025-12-23T19:20:16.000Z\"", "minimumUpdatePeriod=\"PT2S\"",
        "timeShiftBufferDepth=\"PT6.000S\"", "startNumber=\"4\"",
        "<S t=\"102400\" d=\"25600\" r=\"1\"/>", "<S t=\"179200\" d=\"25600\"/>"}) {
    EXPECT_NE(mpd.find(part), std::string::npos) << part << "\n" << mpd;
  }
  EXPECT_EQ(mpd.find("presentationTimeOffset"), std::string::npos);
  EXPECT_EQ(mpd.find("mediaPresentationDuration"), std::string::npos);
  // Ending turns the manifest static and drops the update period, so players stop polling. The
  // duration runs from media time 0 to the end of segment 7, 204800 / 12800 = 16 s, although the
  // list begins at segment 4.
  live.ended = true;
  const std::string last = DashManifest(Stream(), segments, &live);
  EXPECT_NE(last.find("type=\"static\""), std::string::npos);
  EXPECT_EQ(last.find("minimumUpdatePeriod"), std::string::npos);
  EXPECT_NE(last.find("mediaPresentationDuration=\"PT16.000S\""), std::string::npos) << last;
}

// One Period per init segment: each starts where its media time 0 lies.
TEST(Dash, PeriodsPerInitSegment) {
  std::vector<SegmentEntry> first = {Segment(0), Segment(1)};
  std::vector<SegmentEntry> second = {Segment(0), Segment(1)};
  // Media time starts again at 0 in the second Period while the file numbers carry on, so only the
  // sequence is overwritten and the starts stay at 0 and 25600.
  second[0].sequence = 2;
  second[1].sequence = 3;
  DashStream small = Stream();
  small.width = 320;
  small.height = 240;
  const std::vector<DashPeriod> periods = {{Stream(), "init.mp4", first, 0},
                                           {small, "init-1.mp4", second, 4 * kScale}};
  // The same Periods must appear with and without live data; only the total, 4 s + 4 s, is
  // particular to the static form.
  for (const bool dynamic : {false, true}) {
    DashLive live;
    live.updateSeconds = 2;
    const std::string mpd = DashManifest(periods, dynamic ? &live : nullptr);
    for (const char* part :
         {"<Period id=\"0\" start=\"PT0S\">", "<Period id=\"1\" start=\"PT4.000S\">",
          "initialization=\"init-1.mp4\" media=\"seg-$Number%05d$.m4s\" startNumber=\"2\"",
          "width=\"320\" height=\"240\""}) {
      EXPECT_NE(mpd.find(part), std::string::npos) << part << "\n" << mpd;
    }
    // One identical timeline in each Period, as both count from their own zero.
    EXPECT_EQ(Count(mpd, "<S t=\"0\" d=\"25600\" r=\"1\"/>"), 2) << mpd;
    if (!dynamic) {
      EXPECT_NE(mpd.find("mediaPresentationDuration=\"PT8.000S\""), std::string::npos) << mpd;
    }
  }
}

// 1000 bytes in one second are 8000 bits per second, and the result is one above that, so the
// declared rate is never below the real one. A duration of zero gives 1 instead of a division by
// zero.
TEST(Dash, Bandwidth) {
  EXPECT_EQ(Bandwidth(1000, kScale, kScale), 8001u);
  EXPECT_EQ(Bandwidth(1000, 0, kScale), 1u);
}

// A known scheme must stand at the very start and is matched in any letter case, then written in
// lower case. Whatever else looks like a protocol is treated as a file name and gets "file:" in
// front, even when it already has one, so that FFmpeg does not act on a prefix such as concat: or
// subfile. The protocols field names what FFmpeg may use for that input, including the layers
// underneath, such as tcp below rtmp.
TEST(InputName, OnlyTheLiveSchemesReachTheNetwork) {
  const struct {
    const char* name;
    InputName::Kind kind;
    const char* url;
    const char* protocols;
  } kCases[] = {
      {"-", InputName::kStdin, "pipe:0", "pipe"},
      {"rtsp://cam/live", InputName::kUrl, "rtsp://cam/live", "rtsp,rtp,udp,tcp"},
      {"RTSP://cam/live", InputName::kUrl, "rtsp://cam/live", "rtsp,rtp,udp,tcp"},
      {"rtmp://h/app/key", InputName::kUrl, "rtmp://h/app/key", "rtmp,tcp"},
      {"srt://127.0.0.1:9000", InputName::kUrl, "srt://127.0.0.1:9000", "srt"},
      {"udp://127.0.0.1:1234", InputName::kUrl, "udp://127.0.0.1:1234", "udp"},
      {"tcp://127.0.0.1:1234", InputName::kUrl, "tcp://127.0.0.1:1234", "tcp"},
      {"http://h/a.ts", InputName::kUrl, "http://h/a.ts", "http,https,tls,tcp"},
      {"https://h/a.ts", InputName::kUrl, "https://h/a.ts", "http,https,tls,tcp"},
      {"clip.mp4", InputName::kFile, "file:clip.mp4", "file"},
      {"file:/etc/passwd", InputName::kFile, "file:file:/etc/passwd", "file"},
      {"file:///etc/passwd", InputName::kFile, "file:file:///etc/passwd", "file"},
      {"pipe:0", InputName::kFile, "file:pipe:0", "file"},
      {"concat:a.ts|b.ts", InputName::kFile, "file:concat:a.ts|b.ts", "file"},
      {"subfile,,start,0,end,9,,:x", InputName::kFile, "file:subfile,,start,0,end,9,,:x", "file"},
      {"ftp://h/a.ts", InputName::kFile, "file:ftp://h/a.ts", "file"},
      {"rtp://127.0.0.1:5004", InputName::kFile, "file:rtp://127.0.0.1:5004", "file"},
      {"://x", InputName::kFile, "file:://x", "file"},
      {"dir/udp://x", InputName::kFile, "file:dir/udp://x", "file"},
  };
  for (const auto& c : kCases) {
    const InputName input = ClassifyInput(c.name);
    EXPECT_EQ(input.kind, c.kind) << c.name;
    EXPECT_EQ(input.url, c.url) << c.name;
    EXPECT_EQ(input.protocols, c.protocols) << c.name;
  }
}

}  // namespace
}  // namespace fragmux_cli
