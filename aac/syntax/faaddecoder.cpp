// libfaad opened, configured and closed in one place.
#include "aac/syntax/faaddecoder.h"

// Opens a libfaad handle, sets it to double output without downmix and closes it with the object.
// One of the two init calls must succeed before units are decoded. After a failed open the handle
// stays null, and init and decode calls return false or null. streamConfigOf stands apart and
// needs no decoder.
FaadDecoder::FaadDecoder() : h(NeAACDecOpen()) {
    if (!h) return;
    NeAACDecConfigurationPtr c = NeAACDecGetCurrentConfiguration(h);
    c->outputFormat = FAAD_FMT_DOUBLE;
    c->downMatrix = 0;
    NeAACDecSetConfiguration(h, c);
}

FaadDecoder::~FaadDecoder() {
    if (h) NeAACDecClose(h);
}

bool FaadDecoder::initConfig(const uint8_t* asc, size_t size, uint32_t& samplerate, uint8_t& channels) {
    if (!h || !asc) return false;
    unsigned long rate = 0;
    unsigned char ch = 0;
    // A refusal leaves samplerate and channels as the caller had them.
    if (NeAACDecInit2(h, const_cast<unsigned char*>(asc), (unsigned long)size, &rate, &ch) < 0) return false;
    samplerate = (uint32_t)rate;
    channels = ch;
    return true;
}

bool FaadDecoder::initAdts(const uint8_t* stream, size_t size, uint32_t& samplerate, uint8_t& channels) {
    if (!h || !stream) return false;
    unsigned long rate = 0;
    unsigned char ch = 0;
    // Success may return a positive byte count, so only values below zero fail.
    if (NeAACDecInit(h, const_cast<unsigned char*>(stream), (unsigned long)size, &rate, &ch) < 0) return false;
    samplerate = (uint32_t)rate;
    channels = ch;
    return true;
}

const double* FaadDecoder::decodeWith(NeAACDecHandle handle, const uint8_t* unit, size_t size,
                                      NeAACDecFrameInfo& info) {
    // info stays untouched here, so its error field tells nothing new.
    if (!handle) return nullptr;
    // The cast holds only for handles set to FAAD_FMT_DOUBLE, including those owned elsewhere.
    return static_cast<const double*>(
        NeAACDecDecode(handle, &info, const_cast<unsigned char*>(unit), (unsigned long)size));
}

std::string FaadDecoder::builtWith() { return std::string("libfaad ") + QUELMOR_FAAD2_VERSION; }

stream_config streamConfigOf(const mp4AudioSpecificConfig& rec) {
    stream_config c;
    c.object_type = rec.objectTypeIndex;
    c.sf_index = rec.samplingFrequencyIndex;
    c.channelConfiguration = rec.channelsConfiguration;
    c.frameLength = rec.frameLengthFlag ? 960 : 1024;
    // Halves the flag's choice: 1024 becomes 512, 960 becomes 480.
    if (c.object_type == 23) c.frameLength /= 2;  // low delay
    c.aacSectionDataResilienceFlag = rec.aacSectionDataResilienceFlag;
    c.aacScalefactorDataResilienceFlag = rec.aacScalefactorDataResilienceFlag;
    c.aacSpectralDataResilienceFlag = rec.aacSpectralDataResilienceFlag;
    return c;
}
