// Where the video frames of an MPEG-TS stream begin, seen in its bytes as they are read.
//
// FFmpeg's MPEG-TS reader hands a frame over only once the first packet of the next frame on
// its PID is read, and does not say what that next frame is. Watching the bytes on their way
// to the reader tells, as soon as they arrive, where each video PES begins, whether its picture
// is an IDR picture, and its dts: a live fragment can end as soon as the frame after it begins.
// A PES is read as H.264 unless the program map table has declared its PID HEVC.
#ifndef FRAGMUX_CLI_TS_FRAME_STARTS_H
#define FRAGMUX_CLI_TS_FRAME_STARTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace fragmux_cli {

class TsFrameStarts {
 public:
  struct Start {
    int64_t offset = 0;  // of its first TS packet, in the stream
    int pid = 0;
    bool known = false;  // its first slice was seen (false: the PES has none, or is cut)
    bool idr = false;    // known: its first slice is of an IDR picture (HEVC: IDR or BLA)
    bool hevc = false;   // read as HEVC: its PID is HEVC (stream type 0x24) in the PMT
    int64_t dts = -1;    // 90 kHz, 33 bits as sent (the pts when no dts is sent); -1: none
  };

  // Takes the next bytes of the stream.
  void Feed(const uint8_t* data, size_t size);
  // The stream has ended, or its reader reads no MPEG-TS: nothing more is waited for.
  void End();
  // How many of the bytes fed so far may go on to the reader. A video PES start waits until
  // its first slice has arrived, so that it is known when the reader hands over the frame
  // before it; the rest waits only for whole TS packets. All bytes, once the stream turns out
  // not to be MPEG-TS in 188-byte packets.
  int64_t ready() const;
  // The first video PES start on pid after offset, if it is known; null otherwise. Forgets
  // the starts up to offset.
  const Start* After(int pid, int64_t offset);

 private:
  // A start and, while it waits for its first slice, the scan for start codes.
  struct Entry {
    Start start;
    bool open = false;
    int zeros = 0;        // zero bytes just before
    bool header = false;  // the next byte is a NAL unit header
    size_t scanned = 0;   // payload bytes scanned
  };

  void Packet(const uint8_t* packet, int64_t offset);
  // The program association and program map tables (a section in one packet, as muxers send
  // them): which PIDs carry HEVC.
  void Table(int pid, const uint8_t* payload, size_t size);
  static void Scan(Entry* entry, const uint8_t* data, size_t size);
  Entry* OpenOn(int pid);

  uint8_t packet_[188];
  size_t filled_ = 0;    // bytes of packet_ held
  int64_t fed_ = 0;      // bytes fed in all
  bool synced_ = false;  // the first sync byte was found
  bool off_ = false;     // not MPEG-TS: every byte is ready at once
  bool ended_ = false;
  std::deque<Entry> starts_;  // in stream order
  std::vector<int> mapPids_;  // of the program map tables
  std::vector<int> hevcPids_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_TS_FRAME_STARTS_H
