// Artboards: the rectangle and background of an artboard group (`artb`), read from its descriptor.
#include "Render.h"

#include "../PsdDescriptor.h"

#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

bool Edge(const uint8_t* data, const DescriptorValue& rect, const char* key, int32_t* edge) {
    DescriptorValue member;
    double value = 0.0;
    if (DescriptorMember(data, rect, key, &member) != RESULT_SUCCESS ||
        !DescriptorNumber(data, member, &value) || !(std::fabs(value) < 1e9))
        return false;
    *edge = int32_t(std::lround(value));
    return true;
}

} // namespace

int32_t ReadArtboard(const uint8_t* block, uint32_t length, uint16_t colorMode, Artboard* board,
                     uint32_t* notes) {
    std::memset(board, 0, sizeof *board);
    const uint8_t* data = nullptr;
    DescriptorValue root, rect, type, colour;
    int32_t result = OpenBlockDescriptor(block, length, &data, &root);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "artboardRect", &rect);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "artboardBackgroundType", &type);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "Clr ", &colour);
    if (result != RESULT_SUCCESS)
        return result;
    if (rect.Type != DescriptorType("Objc") || !Edge(data, rect, "Top ", &board->Top) ||
        !Edge(data, rect, "Left", &board->Left) || !Edge(data, rect, "Btom", &board->Bottom) ||
        !Edge(data, rect, "Rght", &board->Right) || board->Bottom <= board->Top ||
        board->Right <= board->Left)
        return RESULT_BAD_FORMAT;
    double kind = 1.0;
    DescriptorNumber(data, type, &kind);
    board->Background = kind != 3.0;
    // White, black, or the colour given; white stands for a type this reader does not know.
    const float white[4] = {1.0f, colorMode == PSD_MODE_LAB ? 128.0f / 255.0f : 1.0f,
                            colorMode == PSD_MODE_LAB ? 128.0f / 255.0f : 1.0f, 1.0f};
    for (int c = 0; c < 4; ++c)
        board->Colour[c] = white[c];
    if (kind == 2.0) {
        // Black: no light, or all four inks (stored as 0) for CMYK.
        board->Colour[0] = 0.0f;
        if (colorMode != PSD_MODE_LAB)
            board->Colour[1] = board->Colour[2] = board->Colour[3] = 0.0f;
    } else if (kind == 4.0 && colour.Type == DescriptorType("Objc")) {
        result = ReadDescriptorColour(data, colour, colorMode, board->Colour, notes);
        if (result != RESULT_SUCCESS)
            return result;
    }
    board->Present = true;
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
