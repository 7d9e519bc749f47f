// What kind of track a file holds, told from its content.
#pragma once

namespace track {

enum class TrackKind {
    Mpeg,  // MPEG audio, or nothing known: the MP3 engine's file
    Adts,  // an ADTS stream (AAC without a container), after any ID3v2 tag
    Mp4,   // an MP4 file
};

// Reads the start of the file open as `fd` (from offset 0, with pread: the
// descriptor's offset is left as it is). A descriptor that cannot be read
// gives Mpeg, so that the MP3 engine reports the file.
TrackKind recogniseTrack(int fd);

}  // namespace track
