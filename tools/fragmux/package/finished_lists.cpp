/*
 * Turns the finished run into its HLS playlists and DASH manifest. Write() first has
 * TileSegments() settle the durations in run_.segments, which the playlists, the Periods and the
 * peak rates then read, so that step has to stay first. Without sound it writes one manifest and
 * one media playlist; with sound, WriteListsWithSound() adds the sound to the same Periods and
 * writes a playlist per track plus an index joining them. WriteList() is given, with each list,
 * the names of the files that list depends on.
 */
#include "package/finished_lists.h"

#include <algorithm>

// Declared outside the namespace because they are defined at global scope; inside it they would
// name other symbols.
extern const unsigned char kPlayerHtml[];
extern const std::size_t kPlayerHtmlSize;

namespace fragmux_cli {

// The playlists and the manifest of the finished segments.
void FinishedLists::Write() {
  std::vector<std::string> inits;
  std::vector<std::string> names;
  TileSegments(&inits, &names);
  std::vector<DashPeriod> periods = Periods(inits.size());
  if (player_) files_->WriteFile("player.html", kPlayerHtml, kPlayerHtmlSize);
  // Sound that produced no segments is treated as none, and only the video's lists are written.
  // WriteListsWithSound() relies on this when it takes the first and last sound segment.
  if (run_.sound && !run_.sound->segments().empty()) {
    WriteListsWithSound(&periods, names, inits);
    return;
  }
  std::vector<uint64_t> ticks;
  for (const SegmentEntry& entry : run_.segments) ticks.push_back(entry.ticks);
  const std::string playlist =
      MediaPlaylist(run_.segmentNames, ticks, run_.timescale, run_.independent, inits);
  files_->WriteList("manifest.mpd", DashManifest(periods, nullptr), names);
  files_->WriteList("index.m3u8", playlist, names);
}

// Each segment's init segment and the files the lists name. A segment lasts until the next
// one starts, so that the durations add up to the timeline and players step over a gap in
// the timestamps instead of stalling at it.
void FinishedLists::TileSegments(std::vector<std::string>* inits, std::vector<std::string>* names) {
  // One entry per segment, even where neighbours share an init segment; Write() also takes the
  // segment count from its size.
  inits->assign(run_.segments.size(), "");
  for (size_t p = 0; p < run_.periods.size(); ++p) {
    const size_t end =
        p + 1 < run_.periods.size() ? run_.periods[p + 1].firstSegment : inits->size();
    names->push_back(run_.periods[p].init);
    for (size_t i = run_.periods[p].firstSegment; i < end; ++i) {
      (*inits)[i] = run_.periods[p].init;
      // The last segment of a Period keeps its own duration, because the next Period's times start
      // over. Starts of 0, 180000 and 370000 with 180000 ticks each make the second one last
      // 190000.
      if (i + 1 < end) run_.segments[i].ticks = run_.segments[i + 1].start - run_.segments[i].start;
    }
  }
  names->insert(names->end(), run_.segmentNames.begin(), run_.segmentNames.end());
}

// The video's bit rate: the one the sample entry states, else the one measured over the run
// (with sound beside it, of the video's segments alone).
uint64_t FinishedLists::VideoBandwidth() const {
  if (run_.bitRate > 0) return static_cast<uint64_t>(run_.bitRate);
  uint64_t bytes = run_.bytes;
  if (run_.sound) {
    bytes = 0;
    for (const SegmentEntry& entry : run_.segments) bytes += entry.bytes;
  }
  // A timeline of 0 ticks gives a rate of 1, not a division by zero.
  return Bandwidth(bytes, run_.timelineTicks, run_.timescale);
}

// Cuts run_.segments at each Period's firstSegment; the last one runs up to segments, the total
// count. The bandwidth is the whole run's, the same in each Period.
std::vector<DashPeriod> FinishedLists::Periods(size_t segments) const {
  std::vector<DashPeriod> periods;
  for (size_t p = 0; p < run_.periods.size(); ++p) {
    const size_t end = p + 1 < run_.periods.size() ? run_.periods[p + 1].firstSegment : segments;
    DashPeriod period{run_.periods[p].stream, run_.periods[p].init, {}};
    period.stream.bandwidth = VideoBandwidth();
    period.stream.startsWithSap = run_.independent;
    period.segments.assign(
        run_.segments.begin() + static_cast<std::ptrdiff_t>(run_.periods[p].firstSegment),
        run_.segments.begin() + static_cast<std::ptrdiff_t>(end));
    uint64_t ticks = 0;
    for (const SegmentEntry& segment : period.segments) ticks += segment.ticks;
    if (ticks > 0) {
      // Frames per second as an unreduced ratio: 300 frames over 900000 ticks at 90000 give
      // 27000000/900000, which the manifest writes as 30.
      period.stream.frameRateNum = run_.periods[p].frames * run_.timescale;
      period.stream.frameRateDen = ticks;
    }
    // A Period follows on where the one before it ends.
    if (!periods.empty() && !period.segments.empty()) {
      const DashPeriod& before = periods.back();
      // Subtracting the first start puts that segment, not media time 0, at the end of the Period
      // before. If that one ends at 540000 and this one's first start is 3000, the offset is
      // 537000.
      period.offset = before.offset + before.segments.back().start + before.segments.back().ticks -
                      period.segments.front().start;
    }
    periods.push_back(period);
  }
  return periods;
}

// video.m3u8, audio.m3u8, manifest.mpd with both AdaptationSets, and index.m3u8 joining the
// playlists; each list once the files it names are written.
void FinishedLists::WriteListsWithSound(std::vector<DashPeriod>* periods,
                                        std::vector<std::string> names,
                                        const std::vector<std::string>& inits) {
  // A copy, tiled as the video is but without breaks at Periods, so run_.sound keeps its measured
  // durations. The last segment keeps its own.
  std::vector<SegmentEntry> sound = run_.sound->segments();
  for (size_t i = 0; i + 1 < sound.size(); ++i)
    sound[i].ticks = sound[i + 1].start - sound[i].start;
  const uint32_t rate = run_.sound->timescale();
  std::vector<std::string> videoNames = names;
  std::vector<uint64_t> ticks;
  for (const SegmentEntry& entry : run_.segments) ticks.push_back(entry.ticks);
  const std::string video =
      MediaPlaylist(run_.segmentNames, ticks, run_.timescale, run_.independent, inits);
  std::vector<std::string> soundNames = run_.sound->names();
  ticks.clear();
  for (const SegmentEntry& entry : sound) ticks.push_back(entry.ticks);
  const std::string audio = MediaPlaylist(soundNames, ticks, rate, true, {kSoundInit});
  // Added only after the playlist is made, since MediaPlaylist() pairs the names with ticks one to
  // one.
  soundNames.insert(soundNames.begin(), kSoundInit);
  names.insert(names.end(), soundNames.begin(), soundNames.end());

  const AudioInfo& info = run_.audio;
  const uint64_t soundTicks = sound.back().start + sound.back().ticks - sound.front().start;
  const uint64_t soundRate = info.bitRate > 0 ? static_cast<uint64_t>(info.bitRate)
                                              : Bandwidth(run_.sound->bytes(), soundTicks, rate);
  // Sized once up front: the Periods keep pointers to its elements, which growth would leave
  // dangling. It must also outlive the DashManifest() call below.
  std::vector<DashSound> sets(periods->size());
  for (size_t p = 0; p < periods->size(); ++p) {
    DashSound& set = sets[p];
    set.timescale = rate;
    set.codec = run_.soundCodec;
    set.sampleRate = info.sampleRate;
    set.channels = info.channels;
    set.bandwidth = soundRate;
    // "und" is the language code for undetermined; left empty, the manifest gets no lang
    // attribute.
    set.language = info.language == "und" ? "" : info.language;
    const int64_t from = static_cast<int64_t>(run_.periods[p].firstSegment);
    const int64_t to = p + 1 < run_.periods.size()
                           ? static_cast<int64_t>(run_.periods[p + 1].firstSegment)
                           : INT64_MAX;
    for (const SegmentEntry& entry : sound) {
      // Sound segments are shared out by sequence number against the video's segment index. With
      // Periods starting at segments 0 and 5, sequences 0 to 4 go to the first and the rest to the
      // second.
      if (entry.sequence >= from && entry.sequence < to) set.segments.push_back(entry);
    }
    // The Period's offset in the sound's ticks, as the sound's times run on where the video's
    // start over: 540000 at 90000 becomes 288000 at 48000. Multiplying first keeps the precision.
    set.presentationOffset = (*periods)[p].offset * rate / run_.timescale;
    (*periods)[p].sound = &set;
  }
  files_->WriteList("video.m3u8", video, videoNames);
  files_->WriteList("audio.m3u8", audio, soundNames);
  files_->WriteList("manifest.mpd", DashManifest(*periods, nullptr), names);
  // The index refers to both playlists, so it goes last, with their names added to what it depends
  // on.
  names.push_back("video.m3u8");
  names.push_back("audio.m3u8");
  files_->WriteList("index.m3u8", MultivariantPlaylist(Variant(sound)), names);
}

VariantInfo FinishedLists::Variant(const std::vector<SegmentEntry>& sound) const {
  VariantInfo variant;
  uint64_t bytes = 0;
  for (const SegmentEntry& entry : run_.segments) bytes += entry.bytes;
  for (const SegmentEntry& entry : sound) bytes += entry.bytes;
  // The sum of both peaks is an upper bound, as the two need not fall at the same moment. sound is
  // the tiled copy, so both tracks are measured over durations as listed.
  variant.peakBitRate =
      PeakBandwidth(run_.segments, run_.timescale) + PeakBandwidth(sound, run_.sound->timescale());
  // At least a millisecond, so that an empty run does not divide by zero. 1250000 bytes over 10 s
  // give 1000001.
  const double seconds = std::max(1e-3, run_.seconds);
  variant.averageBitRate = static_cast<uint64_t>(bytes * 8 / seconds) + 1;
  variant.videoCodec = run_.videoCodec;
  variant.soundCodec = run_.soundCodec;
  variant.width = run_.width;
  variant.height = run_.height;
  variant.frameRate = static_cast<double>(run_.rate.num) / run_.rate.den;
  variant.channels = run_.audio.channels;
  variant.language = run_.audio.language == "und" ? "" : run_.audio.language;
  variant.independent = run_.independent;
  return variant;
}

}  // namespace fragmux_cli
