/* Prints the record layouts as a C compiler sees them, for hosts that declare the records
 * themselves: "RECORD size N" and "RECORD.FIELD offset N" lines. */
#include <stddef.h>
#include <stdio.h>

#include "fragmux.h"

#define SIZE(type) printf(#type " size %zu\n", sizeof(type))
#define FIELD(type, field) printf(#type "." #field " offset %zu\n", offsetof(type, field))

int main(void) {
  SIZE(Mp4MuxerParams);
  FIELD(Mp4MuxerParams, ioFactory);
  FIELD(Mp4MuxerParams, extradata);
  FIELD(Mp4MuxerParams, extradataSize);
  FIELD(Mp4MuxerParams, codecId);
  FIELD(Mp4MuxerParams, frameRateNum);
  FIELD(Mp4MuxerParams, frameRateDen);
  FIELD(Mp4MuxerParams, width);
  FIELD(Mp4MuxerParams, height);
  SIZE(Mp4MuxerPacket);
  FIELD(Mp4MuxerPacket, data);
  FIELD(Mp4MuxerPacket, size);
  FIELD(Mp4MuxerPacket, pts);
  FIELD(Mp4MuxerPacket, dts);
  FIELD(Mp4MuxerPacket, isKeyFrame);
  SIZE(Mp4MuxerAudioParams);
  FIELD(Mp4MuxerAudioParams, extradata);
  FIELD(Mp4MuxerAudioParams, extradataSize);
  FIELD(Mp4MuxerAudioParams, codecId);
  FIELD(Mp4MuxerAudioParams, sampleRate);
  FIELD(Mp4MuxerAudioParams, channels);
  FIELD(Mp4MuxerAudioParams, timescale);
  return 0;
}
