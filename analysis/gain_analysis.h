// ReplayGain loudness analysis: feed a track's samples, read the track and album gain.
#pragma once

#include <cstddef>
#include <cstdint>

using Float_t = double;
using Uint32_t = std::uint32_t;
using Int32_t = std::int32_t;

// What the gain queries return when not one complete 50 ms block was analysed.
inline constexpr Float_t GAIN_NOT_ENOUGH_SAMPLES = -24601.0;

// Starts a new run (album) at samplefreq Hz. 1 on success, 0 for an unsupported rate.
int InitGainAnalysis(long samplefreq);
// Switches to another rate between tracks, keeping the album. 1 on success, 0 if unsupported.
int ResetSampleFrequency(long samplefreq);
// Feeds num_samples samples per channel on the 16-bit scale; with one channel the left
// samples serve for both. 1 on success, 0 on error (state unchanged).
int AnalyzeSamples(const Float_t* left_samples, const Float_t* right_samples, std::size_t num_samples,
                   int num_channels);
// The current track's gain in dB; adds the track to the album and starts the next track.
Float_t GetTitleGain();
// The gain in dB over every track since InitGainAnalysis.
Float_t GetAlbumGain();
