// SPDX-License-Identifier: MIT
// The choice of the level count (and the rows that go with it) for a sound:
// the default depth where the sound fits it and starts cleanly; else each
// depth's error estimated on a few blocks (SoundEncoder::EstimateNoise),
// the two best weighed again at the steps a search finds there, coded in
// full, and the coding closest to the input kept (acm_encoder.h tells the
// whole rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/acm_encoder.h"

namespace dravix::encoder {

// The least rows that need as many blocks of at most `most` rows for
// `samples` samples: the last block then codes few rows past the end, which
// cost bits like the others (a column's coding covers all its rows).
int FewestRows(std::size_t samples, int most, int levels);

// The progress of one of `count` trials, as part of the whole; empty where
// progress is. progress must outlive it.
ProgressFn TrialProgress(const ProgressFn& progress, int index, int count);

// Encodes the sound at the level count chosen for it (options.Levels is
// kAutoLevels), on up to `threads` threads.
EncodedSound EncodeAtChosenLevels(std::span<const std::int16_t> samples, int channels, int rate,
                                  const EncoderOptions& options, const ProgressFn& progress, std::size_t threads);

}  // namespace dravix::encoder
