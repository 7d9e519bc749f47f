// The VBR information frame an encoder puts first in an MP3 file ("Xing" or
// "Info"), and the extension LAME writes after its fields ("LAME", also
// written by FFmpeg as "Lavc" or "Lavf"): the encoder's delay and padding,
// and the ReplayGain fields that describe the audio as it was encoded.
#pragma once

#include <cstddef>
#include <cstdint>

struct TavrickTagInfo;

// Where the "Xing"/"Info" tag of the frame at p lies (`limit` bytes of it
// can be read) and its flags; false when the frame has none.
bool findInfoTag(const unsigned char* p, int64_t limit, int64_t& tagAt, uint32_t& flags);

// Where the encoder's extension of that tag begins, when `bytes` of it can
// be read; -1 when there is none.
int64_t findInfoExtension(const unsigned char* p, int64_t limit, int64_t tagAt, uint32_t flags, int64_t bytes);

// The extension's ReplayGain fields: the peak (4 bytes), the radio and the
// audiophile gain (2 bytes each), and its CRC-16 over every byte of the frame
// before the CRC.
constexpr size_t INFO_GAIN_BYTES = 8;
struct InfoGainPlace {
    int64_t fields = 0;  // offsets in the frame
    int64_t crc = 0;
};
bool findInfoGain(const unsigned char* p, int64_t limit, InfoGainPlace& at);

// What the fields must hold after a change whose record (brought up to
// date for it) is `record`, given what they hold now: cleared while the
// audio is changed, their first bytes kept in the record; those bytes again
// once the change brings the audio back (no undo left). False when they
// stay as they are. Updates the record's copy of the bytes.
bool infoGainAfterChange(TavrickTagInfo& record, const unsigned char now[INFO_GAIN_BYTES],
                         unsigned char want[INFO_GAIN_BYTES]);

// Writes `fields` into the frame at p and brings the extension's CRC in
// step, keeping any mismatch the stored one had.
void setInfoGain(unsigned char* p, const InfoGainPlace& at, const unsigned char fields[INFO_GAIN_BYTES]);

// The extension's CRC-16 (polynomial 0x8005 reflected, from 0) of n bytes.
uint16_t infoTagCrc(const unsigned char* p, size_t n);
