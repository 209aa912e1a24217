#pragma once

#include <string>

// A logo as the server stores and serves it: decoded and encoded again, so
// that what a counter receives always decodes and carries no metadata.
struct Picture
{
    std::string contentType; // "image/png" or "image/jpeg"
    std::string bytes;
    int width = 0;
    int height = 0;
};

constexpr std::size_t maxLogoBytes = 2 * 1024 * 1024;
constexpr int maxLogoSide = 4096;
// A progressive JPEG is decoded in one pass over every block per scan: past
// this many scans it is refused (libjpeg's own tools stop at such a bound).
constexpr int maxJpegScans = 100;

// PNG or JPEG in, the same format out. Throws HttpError 400 for anything
// else, a broken picture (cut short or damaged: a lenient decoder would
// fill it with grey) or one of more than maxJpegScans scans, 413 past the
// byte or pixel limits. The refusal quotes the decoder as valid UTF-8.
// Takes up to a second or two of processor time: run it on the picture
// workers, never on a thread that answers the widgets.
Picture reencodeLogo(const std::string &bytes);
