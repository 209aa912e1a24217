#include "publish/LogoCodec.h"

#include "http/HttpError.h"
#include "publish/TextRules.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <png.h>
#include <vector>

#include <jerror.h> // after jpeglib.h, which it needs

namespace {

[[noreturn]] void refuseBroken(const std::string &what)
{
    // The decoder's words may quote the file (a colour profile's name).
    throw HttpError(400, "bad_picture",
                    "L'image n'a pas pu être lue (" + TextRules::repairedUtf8(what, 200) + ").");
}

[[noreturn]] void refuseLarge()
{
    throw HttpError(413, "picture_too_large", "L'image dépasse 2 Mio ou 4096 × 4096 pixels.");
}

Picture reencodePng(const std::string &bytes)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        refuseBroken(image.message);
    // Only the header has been read so far. The check comes before the pixel buffer is allocated,
    // since a small file can announce huge dimensions. This path leaves without finish_read, so
    // the image must be freed by hand.
    if (image.width == 0 || image.height == 0 || image.width > maxLogoSide ||
        image.height > maxLogoSide) {
        png_image_free(&image);
        refuseLarge();
    }
    // Whatever the file's own format, libpng converts to four bytes a pixel: 100 × 50 takes 20000
    // bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    // A warning (truncated data, a bad checksum) counts as broken: what is
    // served must decode everywhere, not only with a lenient reader.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) ||
        image.warning_or_error != 0)
        refuseBroken(image.message);
    Picture picture{"image/png", std::string(), static_cast<int>(image.width),
                    static_cast<int>(image.height)};
    // The first call only computes the size, the second writes into the buffer and sets `size` to
    // the bytes used, to which the string is then cut.
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr))
        refuseBroken(image.message);
    picture.bytes.resize(size);
    if (!png_image_write_to_memory(&image, picture.bytes.data(), &size, 0, pixels.data(), 0,
                                   nullptr))
        refuseBroken(image.message);
    picture.bytes.resize(size);
    return picture;
}

// `manager` must stay the first member: libjpeg hands back a pointer to it, and jpegFail casts
// that to the whole struct.
struct JpegError
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Called by libjpeg as it reads: ends the decoding past maxJpegScans scans.
void jpegProgress(j_common_ptr info)
{
    if (!info->is_decompressor ||
        reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= maxJpegScans)
        return;
    auto *error = reinterpret_cast<JpegError *>(info->err);
    std::snprintf(error->message, sizeof error->message, "JPEG progressif de plus de %d passes",
                  maxJpegScans);
    std::longjmp(error->jump, 1);
}

// Replaces libjpeg's default handler, which ends the process. It must not return to the library,
// so it saves the message and jumps to the setjmp of the function at work.
void jpegFail(j_common_ptr info)
{
    auto *error = reinterpret_cast<JpegError *>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// libjpeg's warnings (level -1) are damaged data that it would paper over:
// a file cut short is completed with grey, a corrupt segment skipped. As
// for a PNG, such a warning refuses the picture. Two warnings leave every
// pixel decoded, and are common in pictures that show fine elsewhere: a
// JFIF revision it does not know, and bytes between the last scan and the
// end marker (some encoders pad there). Trace messages (0 and up) are ignored.
void jpegWarning(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    const jpeg_error_mgr &warning = *info->err;
    const bool harmless =
        warning.msg_code == JWRN_JFIF_MAJOR ||
        (warning.msg_code == JWRN_EXTRANEOUS_DATA && warning.msg_parm.i[1] == 0xD9);
    if (!harmless)
        jpegFail(info);
}

// libjpeg reports errors by longjmp, so this function holds no object with
// a destructor: the pixels live in a buffer that the caller owns.
// Returns 0 on success, 1 on a broken picture, 2 when it is too large.
int decodeJpeg(const std::string &bytes, std::vector<unsigned char> &pixels, int &width,
               int &height, char *message)
{
    jpeg_decompress_struct info;
    JpegError error;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpegProgress;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    error.manager.emit_message = jpegWarning;
    if (setjmp(error.jump)) {
        std::strcpy(message, error.message);
        jpeg_destroy_decompress(&info);
        return 1;
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (info.image_width > maxLogoSide || info.image_height > maxLogoSide) {
        jpeg_destroy_decompress(&info);
        return 2;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    pixels.resize(stride * static_cast<std::size_t>(height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

bool encodeJpeg(const std::vector<unsigned char> &pixels, int width, int height, std::string &out)
{
    jpeg_compress_struct info;
    JpegError error;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    // With a null buffer libjpeg allocates the memory and enlarges it as needed; it belongs to
    // this function, which frees it after the copy.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that comes first; the quality comes after, or the
    // defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(pixels.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out.assign(reinterpret_cast<const char *>(buffer), size);
    std::free(buffer);
    return true;
}

Picture reencodeJpeg(const std::string &bytes)
{
    // Owned here, outside the functions that longjmp leaves, so its destructor runs when a refusal
    // is thrown.
    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    char message[JMSG_LENGTH_MAX] = {0};
    const int outcome = decodeJpeg(bytes, pixels, width, height, message);
    if (outcome == 2)
        refuseLarge();
    if (outcome != 0)
        refuseBroken(message);
    Picture picture{"image/jpeg", std::string(), width, height};
    if (!encodeJpeg(pixels, width, height, picture.bytes))
        refuseBroken("encodage");
    return picture;
}

} // namespace

Picture reencodeLogo(const std::string &bytes)
{
    if (bytes.size() > maxLogoBytes)
        refuseLarge();
    static const std::string pngSignature("\x89PNG\r\n\x1a\n", 8);
    Picture picture;
    // The content decides, not a declared type. Input shorter than the signature compares as
    // different and ends in the 415.
    if (bytes.compare(0, pngSignature.size(), pngSignature) == 0)
        picture = reencodePng(bytes);
    else if (bytes.size() > 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0)
        picture = reencodeJpeg(bytes);
    else
        throw HttpError(415, "not_a_picture", "Seules les images PNG et JPEG sont acceptées.");
    // Encoding again can enlarge a picture, for instance a JPEG first saved below quality 90, so
    // the limit is applied to the result as well.
    if (picture.bytes.size() > maxLogoBytes)
        refuseLarge();
    return picture;
}
