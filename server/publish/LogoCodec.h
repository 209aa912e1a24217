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

// PNG or JPEG in, the same format out. Throws HttpError 400 for anything
// else or a broken picture, 413 past the byte or pixel limits.
Picture reencodeLogo(const std::string &bytes);
