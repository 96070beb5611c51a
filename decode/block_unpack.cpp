#include "decode/block_unpack.h"

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "decode/fillers.h"
#include "decode/inverse_transform.h"

namespace dravix {

std::array<ColumnFiller, 32> InitialFillerTable() {
    std::array<ColumnFiller, 32> table{};
    table[0] = FillZero;
    for (int code = 3; code <= 16; ++code) table[static_cast<std::size_t>(code)] = FillLinear;
    table[1] = table[2] = table[25] = table[28] = table[30] = table[31] = FillBadCode;
    table[17] = FillMag1ZeroPair;
    table[18] = FillMag1;
    table[19] = FillBase3;
    table[20] = FillMag2ZeroPair;
    table[21] = FillMag2;
    table[22] = FillBase5;
    table[23] = FillMag3ZeroPair;
    table[24] = FillMag3;
    table[26] = FillMag4ZeroPair;
    table[27] = FillMag4;
    table[29] = FillBase11;
    return table;
}

DecoderContext::DecoderContext()
    : FillerTable(InitialFillerTable()),
      UnpackBlockProc(UnpackBlock),
      InverseTransformProc(InverseTransform) {}

void RebuildAmpTable(DecoderContext& context, std::uint32_t ampPower, std::uint16_t ampStep) {
    // Entries -n .. n - 1 in one run: entry j is j * v reduced modulo
    // 65536, formed as a running 16-bit sum from entry -n on. A sum the
    // compiler keeps in 16-bit vector lanes (eight entries, then add 8 v)
    // is cheaper than products of 32-bit indexes cut to 16 bits.
    const std::int32_t n = 1 << ampPower;
    std::int16_t* entry = context.AmpMiddle - n;
    auto value = static_cast<std::uint16_t>((0u - static_cast<std::uint32_t>(n)) * ampStep);
    for (std::int32_t i = 0; i < 2 * n; ++i) {
        entry[i] = static_cast<std::int16_t>(value);
        value = static_cast<std::uint16_t>(value + ampStep);
    }
}

std::int32_t UnpackBlock(DecoderContext& context) {
    AcmStream& stream = *context.CurStream;
    const std::uint32_t ampPower = ReadBits(stream, 4);
    const auto ampStep = static_cast<std::uint16_t>(ReadBits(stream, 16));
    RebuildAmpTable(context, ampPower, ampStep);

    // Once the hook has run, the column loop goes on in the fillers' module,
    // which keeps the bit reader's state in locals for the whole block.
    if (!context.FirstColumnCheck) return FillColumns(context, 0);
    for (std::int32_t column = 0; column < stream.Columns; ++column) {
        if (!context.FirstColumnCheck) return FillColumns(context, column);
        const auto code = static_cast<std::int32_t>(ReadBits(stream, 5));
        context.FillBits = code;
        context.CurColumn = column;
        if (context.FirstColumnCheck) {
            // The first column of the run decides how code 31 is read for
            // the rest of it.
            context.FirstColumnCheck = false;
            if (context.LevcorpMode) context.FillerTable[31] = FillRaw16;
            if (context.RusMode) context.FillerTable[31] = FillRaw8;
            if (code == 31 && !context.LevcorpMode && !context.RusMode && context.Console) {
                std::string line(kLocalizationWarning);
                line += "\r\n";
                context.Console(line);
            }
        }
        if (context.FillerTable[static_cast<std::size_t>(code)](context) == 0) return 0;
    }
    return 1;
}

}  // namespace dravix
