// Detection of E-AC-3 streams: which of the two syntaxes a source is written in, decided from
// frames that pass every check, so that a stray sync word or bitstream id decides nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::engine {

// Whether the bytes hold good E-AC-3 slots and more good E-AC-3 frames than good AC-3
// frames. wholeSource: the bytes are the whole source, not its first part.
bool looksLikeEac3(const std::uint8_t* data, std::size_t size, bool wholeSource = true);

}  // namespace tolvane::engine
