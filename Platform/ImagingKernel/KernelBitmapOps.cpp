// Whole-bitmap operations: fill, copy, combine, merge/separate planes, invert and alpha.
#include "Platform/ImagingKernel/KernelInternal.h"

#include <cstring>
#include <new>
#include <vector>

using namespace KernelInternal;

namespace {

// Bytes of a row that hold pixels (the rest is padding).
uint64_t PixelBytes(const _BITMAPHANDLE* bitmap) {
    return (uint64_t(bitmap->Width) * uint64_t(bitmap->BitsPerPixel) + 7) / 8;
}

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

// Puts a finished record in place of target, releasing target's pixels first when it has them.
void Replace(_BITMAPHANDLE* target, const _BITMAPHANDLE& made, uint32_t structSize) {
    // The flags of target decide whether its blocks are released, so target must be an initialised
    // record even when it holds no bitmap yet.
    if (target->Flags & BITMAP_ALLOCATED)
        ReleaseAll(target);
    *target = made;
    // The assignment above brought in the size stored in made; the record has to carry the size
    // its caller gave.
    target->StructSize = structSize;
}

} // namespace

// Fills by building one finished row and copying it over every row. The colour is read as
// 0xRRGGBB; the top byte is ignored.
int32_t V_FillBitmap(_BITMAPHANDLE* bitmap, uint32_t color) {
    if (!bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    uint32_t red = (color >> 16) & 0xFF, green = (color >> 8) & 0xFF, blue = color & 0xFF;
    int32_t bits = bitmap->BitsPerPixel;
    int64_t width = bitmap->Width;
    // The pattern covers the pixel bytes only, so row padding keeps its contents. Ten pixels at 1
    // bit take (10 + 7) / 8 = 2 bytes, and the 6 spare bits of the second byte are written as 0.
    std::vector<uint8_t> pattern(size_t(PixelBytes(bitmap)), 0);
    if (bits <= 8) {
        int32_t entries = PaletteEntries(bitmap);
        // With a palette the pixel value is the index of the nearest entry; without one it is a
        // grey level derived from the colour's luminance.
        uint32_t index = entries ? NearestEntry(bitmap->Palette, entries, red, green, blue)
                                 : GreyIndex(Luminance(red, green, blue), bits);
        for (int64_t x = 0; x < width; ++x)
            SetPacked(pattern.data(), x, bits, index);
    } else if (bits == 16) {
        // Multiplying by 257 repeats the byte in both halves, so 0..255 spans the whole 16-bit
        // range: 128 gives 0x8080 and 255 gives 0xFFFF.
        uint32_t level = Luminance(red, green, blue) * 257;
        for (int64_t x = 0; x < width; ++x)
            Put16(&pattern[size_t(2 * x)], level);
    } else {
        // Only ORDER_BGR puts blue first; any other order value is written red first.
        bool bgr = bitmap->Order == ORDER_BGR;
        uint32_t first = bgr ? blue : red, third = bgr ? red : blue;
        int64_t step = bits / 8;
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* p = &pattern[size_t(x * step)];
            if (bits == 24 || bits == 32) {
                p[0] = uint8_t(first);
                p[1] = uint8_t(green);
                p[2] = uint8_t(third);
                if (bits == 32)
                    p[3] = 0xFF; // opaque
            } else {
                // Deep pixels hold 16-bit samples, so the offsets double to 0, 2, 4 and 6, and
                // each 8-bit value is widened by 257 as for grey.
                Put16(p, first * 257);
                Put16(p + 2, green * 257);
                Put16(p + 4, third * 257);
                if (bits == 64)
                    Put16(p + 6, 0xFFFF);
            }
        }
    }
    for (int64_t y = 0; y < bitmap->Height; ++y)
        std::memcpy(RowPointer(bitmap, y), pattern.data(), pattern.size());
    return RESULT_SUCCESS;
}

int32_t V_CopyBitmap(_BITMAPHANDLE* target, const _BITMAPHANDLE* source, uint32_t structSize) {
    if (!target || !source || structSize < sizeof(_BITMAPHANDLE))
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(source))
        return KERNEL_ERROR_NO_BITMAP;
    // Copying a bitmap onto itself succeeds without touching it; its StructSize also stays as it
    // was.
    if (target == source)
        return RESULT_SUCCESS;
    // The copy is complete before target is touched, so a failure leaves target with its old
    // pixels.
    _BITMAPHANDLE copy;
    int32_t result = CloneInto(&copy, source);
    if (result != RESULT_SUCCESS)
        return result;
    Replace(target, copy, structSize);
    return RESULT_SUCCESS;
}

// Copies a rectangle between bitmaps of equal depth, clipped to both. Pixels move as stored:
// neither channel order nor palette is converted, so these must already agree for the colours to
// hold. flags is not read.
int32_t V_CombineBitmap(_BITMAPHANDLE* target, int32_t x, int32_t y, int32_t width, int32_t height,
                        const _BITMAPHANDLE* source, int32_t sourceX, int32_t sourceY, int32_t operation,
                        int32_t flags) {
    if (!target || !source || operation != COMBINE_SOURCE_COPY || width < 0 || height < 0)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(target) || !IsUsable(source))
        return KERNEL_ERROR_NO_BITMAP;
    if (target->BitsPerPixel != source->BitsPerPixel)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // Clip the rectangle to both bitmaps (64-bit: no argument can overflow the arithmetic).
    int64_t tx = x, ty = y, sx = sourceX, sy = sourceY, w = width, h = height;
    // A negative source start drops the missing columns and moves the target start along by the
    // same amount. With sourceX -3, x 5 and width 10, the copy starts at source 0 and target 8 and
    // is 7 wide.
    if (sx < 0) {
        tx -= sx;
        w += sx;
        sx = 0;
    }
    if (sy < 0) {
        ty -= sy;
        h += sy;
        sy = 0;
    }
    // The target is clipped after the source because the steps above can move tx. This step only
    // raises sx, so sx cannot become negative again. With tx -4, sx 0 and w 10 it gives tx 0, sx 4
    // and w 6.
    if (tx < 0) {
        sx -= tx;
        w += tx;
        tx = 0;
    }
    if (ty < 0) {
        sy -= ty;
        h += ty;
        ty = 0;
    }
    // Both starts are now at least 0, so only the far edges remain. A start beyond an edge makes
    // the size zero or negative, which ends below as success with nothing copied.
    w = std::min({w, int64_t(target->Width) - tx, int64_t(source->Width) - sx});
    h = std::min({h, int64_t(target->Height) - ty, int64_t(source->Height) - sy});
    if (w <= 0 || h <= 0)
        return RESULT_SUCCESS;

    // Combining a bitmap with itself reads from a snapshot so overlapping areas stay correct.
    std::vector<uint8_t> snapshot;
    const _BITMAPHANDLE* from = source;
    _BITMAPHANDLE view;
    if (source == target) {
        snapshot.assign(source->Data, source->Data + source->DataSize);
        // The view borrows everything but its pixels from the source and owns nothing, so it must
        // not be released. Its Data points into the snapshot, which has to outlive the loop.
        view = *source;
        view.Data = snapshot.data();
        from = &view;
    }
    int32_t bits = target->BitsPerPixel;
    for (int64_t row = 0; row < h; ++row) {
        uint8_t* out = RowPointer(target, ty + row);
        const uint8_t* in = RowPointer(from, sy + row);
        // From 8 bits up a pixel is a whole number of bytes, so a row part can be copied as one
        // block. Smaller pixels may start at different bit positions in source and target and go
        // one at a time.
        if (bits >= 8) {
            int64_t step = bits / 8;
            std::memcpy(out + tx * step, in + sx * step, size_t(w * step));
        } else {
            for (int64_t col = 0; col < w; ++col)
                CopyPixel(out, tx + col, in, sx + col, bits);
        }
    }
    return RESULT_SUCCESS;
}

namespace {

// Joins 3 RGB planes or 4 ink planes; ink planes go through converter, or the default CMYK
// conversion when it is null.
int32_t MergePlanes(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize, int32_t flags,
                    HCOLORCONVERTER converter) {
    // Checks the planes, builds a new 24-bit bitmap and puts it in place of bitmap only at the
    // end. An error on the way therefore leaves bitmap unchanged.
    if (!bitmap || !planes || structSize < sizeof(_BITMAPHANDLE) ||
        (flags != COLORSEP_RGB && flags != COLORSEP_CMYK))
        return KERNEL_ERROR_INVALID_PARAMETER;
    int count = flags == COLORSEP_RGB ? 3 : 4;
    for (int i = 0; i < count; ++i) {
        if (!planes[i])
            return KERNEL_ERROR_INVALID_PARAMETER;
        if (!IsUsable(planes[i]))
            return KERNEL_ERROR_NO_BITMAP;
        // All planes must be 8-bit and match the first in size, because the loops below use the
        // first plane's width and height to read every plane.
        if (planes[i]->BitsPerPixel != 8 || planes[i]->Width != planes[0]->Width ||
            planes[i]->Height != planes[0]->Height)
            return KERNEL_ERROR_INVALID_PARAMETER;
    }
    const int32_t width = planes[0]->Width, height = planes[0]->Height;
    _BITMAPHANDLE made;
    int32_t result = CreatePixels(&made, width, height, 24, ORDER_RGB);
    if (result != RESULT_SUCCESS)
        return result;
    // Rows are joined in stored order without turning them, so the result takes its orientation
    // from the first plane. The orientation of the other planes is not compared.
    made.ViewPerspective = planes[0]->ViewPerspective;
    made.XResolution = planes[0]->XResolution;
    made.YResolution = planes[0]->YResolution;
    if (flags == COLORSEP_RGB) {
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* out = RowPointer(&made, y);
            // Plane i fills byte i of each 3-byte pixel, which gives red, green, blue for planes
            // passed in that order and matches the ORDER_RGB set above.
            for (int i = 0; i < 3; ++i) {
                const uint8_t* in = RowPointer(planes[i], y);
                for (int64_t x = 0; x < width; ++x)
                    out[3 * x + i] = in[x];
            }
        }
    } else {
        // Rows go to the converter in batches of about a million pixels, so the profile is looked up
        // once per batch rather than once per row. Planes come as yellow, magenta, cyan, black; the
        // converter takes cyan, magenta, yellow, black.
        const int64_t batchRows = std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(1, width));
        std::vector<uint8_t> inks, rgb;
        // At 4000 pixels wide a batch is 1048576 / 4000 = 262 rows, so 600 rows go as 262, 262 and
        // 76. A row wider than the limit is a batch by itself, and a zero width is counted as 1 to
        // avoid dividing by zero.
        for (int64_t first = 0; first < height; first += batchRows) {
            const int64_t rows = std::min<int64_t>(batchRows, height - first);
            const size_t pixels = size_t(rows) * size_t(width);
            try {
                // The first batch is the largest, so later rounds reuse the same storage. Both
                // buffers are packed without row padding, 4 bytes a pixel in and 3 out.
                inks.resize(pixels * 4);
                rgb.resize(pixels * 3);
            } catch (const std::bad_alloc&) {
                // The made bitmap is not yet handed to the caller, so every early exit from here
                // on must release it.
                ReleaseAll(&made);
                return RESULT_NO_MEMORY;
            }
            for (int64_t r = 0; r < rows; ++r) {
                const uint8_t* yellow = RowPointer(planes[0], first + r);
                const uint8_t* magenta = RowPointer(planes[1], first + r);
                const uint8_t* cyan = RowPointer(planes[2], first + r);
                const uint8_t* black = RowPointer(planes[3], first + r);
                uint8_t* ink = &inks[size_t(r) * size_t(width) * 4];
                for (int64_t x = 0; x < width; ++x) {
                    ink[4 * x] = cyan[x];
                    ink[4 * x + 1] = magenta[x];
                    ink[4 * x + 2] = yellow[x];
                    ink[4 * x + 3] = black[x];
                }
            }
            result = converter ? ConvertCmykPixels(converter, inks.data(), rgb.data(), pixels)
                               : CmykToRgb(inks.data(), rgb.data(), pixels);
            if (result != RESULT_SUCCESS) {
                ReleaseAll(&made);
                return result;
            }
            // The converter's output has no padding while bitmap rows are rounded up to 4 bytes,
            // so rows are copied one by one. Five pixels are 15 bytes in rgb but 16 in the bitmap.
            for (int64_t r = 0; r < rows; ++r)
                std::memcpy(RowPointer(&made, first + r), &rgb[size_t(r) * size_t(width) * 3],
                            size_t(width) * 3);
        }
    }
    // The planes have been read completely by now, so bitmap may itself be one of them.
    Replace(bitmap, made, structSize);
    return RESULT_SUCCESS;
}

} // namespace

int32_t V_ColorMergeBitmap(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize,
                           int32_t flags) {
    return MergePlanes(bitmap, planes, structSize, flags, nullptr);
}

int32_t V_ClrMergeBitmap(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize,
                         HCOLORCONVERTER converter) {
    // MergePlanes takes a null converter as a request for the default conversion, so a missing one
    // has to be refused here.
    if (!converter)
        return KERNEL_ERROR_INVALID_PARAMETER;
    return MergePlanes(bitmap, planes, structSize, COLORSEP_CMYK, converter);
}

// Splits a 24- or 32-bit bitmap into three 8-bit planes. The planes array must point to three
// initialised records, whose old pixels are released on success.
int32_t V_ColorSeparateBitmap(const _BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize,
                              int32_t flags) {
    if (!bitmap || !planes || structSize < sizeof(_BITMAPHANDLE) || flags != COLORSEP_RGB)
        return KERNEL_ERROR_INVALID_PARAMETER;
    for (int i = 0; i < 3; ++i)
        if (!planes[i])
            return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    if (bitmap->BitsPerPixel != 24 && bitmap->BitsPerPixel != 32)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // The step is 3 or 4 bytes, so the fourth byte of a 32-bit pixel is passed over and its alpha
    // reaches none of the planes.
    const int64_t step = bitmap->BitsPerPixel / 8;
    _BITMAPHANDLE made[3];
    for (int i = 0; i < 3; ++i) {
        int32_t result = CreatePixels(&made[i], bitmap->Width, bitmap->Height, 8, ORDER_RGB);
        if (result != RESULT_SUCCESS) {
            // Planes finished earlier are released, so a failure at the third one leaks neither of
            // the first two. The failed record holds no pixels.
            for (int k = 0; k < i; ++k)
                ReleaseAll(&made[k]);
            return result;
        }
        made[i].ViewPerspective = bitmap->ViewPerspective;
        made[i].XResolution = bitmap->XResolution;
        made[i].YResolution = bitmap->YResolution;
        for (int64_t y = 0; y < bitmap->Height; ++y) {
            const uint8_t* in = RowPointer(bitmap, y);
            uint8_t* out = RowPointer(&made[i], y);
            for (int64_t x = 0; x < bitmap->Width; ++x)
                out[x] = in[x * step + i];
        }
    }
    // The caller's records are replaced only once all three planes exist, so on failure they keep
    // what they had.
    for (int i = 0; i < 3; ++i)
        Replace(planes[i], made[i], structSize);
    return RESULT_SUCCESS;
}

// Inverts in place. For a bitmap with a palette it is the stored index that changes, not the
// entries: index 10 at 8 bits becomes 245.
int32_t V_InvertBitmap(_BITMAPHANDLE* bitmap, int32_t flags) {
    if (!bitmap || flags != 0)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    // Every sample s becomes its maximum minus s, which is a complement of each byte at any depth;
    // the alpha samples of 32- and 64-bit pixels are kept.
    const int32_t bits = bitmap->BitsPerPixel;
    const uint64_t rowBytes = PixelBytes(bitmap);
    for (int64_t y = 0; y < bitmap->Height; ++y) {
        uint8_t* row = RowPointer(bitmap, y);
        if (bits == 32 || bits == 64) {
            // Three quarters of a pixel is colour: 3 of 4 bytes at 32 bits and 6 of 8 at 64 bits.
            // The remaining bytes are alpha and are stepped over.
            const uint64_t step = uint64_t(bits / 8), colour = step * 3 / 4;
            for (uint64_t p = 0; p < rowBytes; p += step)
                for (uint64_t i = 0; i < colour; ++i)
                    row[p + i] = uint8_t(~row[p + i]);
        } else {
            // Complementing bytes works for 16-bit samples too, as no carry crosses them: 0x1234
            // becomes 0xEDCB. At 1 and 4 bits any spare bits in the last pixel byte flip as well;
            // row padding does not.
            for (uint64_t i = 0; i < rowBytes; ++i)
                row[i] = uint8_t(~row[i]);
        }
    }
    return RESULT_SUCCESS;
}

// Writes alpha into the pixels when the depth has room for it, and otherwise attaches a copy of
// the plane to the record. The caller keeps its own plane in both cases.
int32_t V_SetBitmapAlpha(_BITMAPHANDLE* bitmap, const _BITMAPHANDLE* alpha) {
    if (!bitmap || !alpha || bitmap == alpha)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap) || !IsUsable(alpha))
        return KERNEL_ERROR_NO_BITMAP;
    // The loops below use the bitmap's width and height to read the alpha rows, so both sizes must
    // be equal.
    if (alpha->BitsPerPixel != 8 || alpha->Width != bitmap->Width || alpha->Height != bitmap->Height)
        return KERNEL_ERROR_INVALID_PARAMETER;
    const int32_t bits = bitmap->BitsPerPixel;
    if (bits == 32 || bits == 64) {
        for (int64_t y = 0; y < bitmap->Height; ++y) {
            uint8_t* row = RowPointer(bitmap, y);
            const uint8_t* in = RowPointer(alpha, y);
            for (int64_t x = 0; x < bitmap->Width; ++x) {
                if (bits == 32)
                    row[4 * x + 3] = in[x];
                else
                    Put16(row + 8 * x + 6, in[x] * 257u);
            }
        }
        return RESULT_SUCCESS;
    }
    // The attached plane is a record in a kernel block of its own, because ReleaseAll frees Alpha
    // both as a bitmap and as a block.
    auto* plane = static_cast<_BITMAPHANDLE*>(Allocate(sizeof(_BITMAPHANDLE), true, __LINE__));
    if (!plane)
        return RESULT_NO_MEMORY;
    int32_t result = CloneInto(plane, alpha);
    if (result != RESULT_SUCCESS) {
        Release(plane, __LINE__);
        return result;
    }
    // The clone carries the StructSize of the caller's record, but this block is exactly one
    // _BITMAPHANDLE long.
    plane->StructSize = sizeof(_BITMAPHANDLE);
    // The old plane goes only after the new one is complete, so a failed clone keeps it, and
    // passing the currently attached plane as alpha works. The tracking check comes before the
    // pointer is followed.
    if (bitmap->Alpha && bitmap->Alpha != bitmap && IsTracked(bitmap->Alpha)) {
        ReleaseAll(bitmap->Alpha);
        Release(bitmap->Alpha, __LINE__);
    }
    bitmap->Alpha = plane;
    return RESULT_SUCCESS;
}

// Produces a new 8-bit plane of the bitmap's size whatever the depth: from the pixels at 32 and 64
// bits, else from a fitting attached plane, else fully opaque.
int32_t V_GetBitmapAlpha(const _BITMAPHANDLE* bitmap, _BITMAPHANDLE* alpha, uint32_t structSize) {
    if (!bitmap || !alpha || bitmap == alpha || structSize < sizeof(_BITMAPHANDLE))
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    _BITMAPHANDLE made;
    int32_t result = CreatePixels(&made, bitmap->Width, bitmap->Height, 8, ORDER_RGB);
    if (result != RESULT_SUCCESS)
        return result;
    made.ViewPerspective = bitmap->ViewPerspective;
    made.XResolution = bitmap->XResolution;
    made.YResolution = bitmap->YResolution;
    const int32_t bits = bitmap->BitsPerPixel;
    const _BITMAPHANDLE* attached = AttachedAlpha(bitmap);
    // A plane of another size is treated as absent, since its rows could be shorter or fewer than
    // the loop reads.
    bool attachedFits = attached && attached->Width == bitmap->Width && attached->Height == bitmap->Height;
    for (int64_t y = 0; y < bitmap->Height; ++y) {
        uint8_t* out = RowPointer(&made, y);
        const uint8_t* in = RowPointer(bitmap, y);
        if (bits == 32) {
            for (int64_t x = 0; x < bitmap->Width; ++x)
                out[x] = in[4 * x + 3];
        } else if (bits == 64) {
            // The alpha sample is the last of four, at bytes 6 and 7 with the low byte first, and
            // is reduced to 8 bits.
            for (int64_t x = 0; x < bitmap->Width; ++x)
                out[x] = uint8_t(To8(uint32_t(in[8 * x + 6]) | uint32_t(in[8 * x + 7]) << 8));
        } else if (attachedFits) {
            std::memcpy(out, RowPointer(attached, y), size_t(bitmap->Width));
        } else {
            std::memset(out, 0xFF, size_t(bitmap->Width));
        }
    }
    // Reading is finished here, so alpha may be the record attached to the bitmap.
    Replace(alpha, made, structSize);
    return RESULT_SUCCESS;
}
