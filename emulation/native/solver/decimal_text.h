// Numbers of the results files as text: 10 significant digits, correctly
// rounded, laid out as C's "%.10g" in the "C" locale lays them out.
#pragma once

namespace nvx {

// Writes `value` (finite) at `out`, which has room for 32 characters, and
// returns the end. Zero of either sign is "0".
char *put_real(char *out, double value);

// The same through the standard library alone: the reference the fast
// path is tested against, and what it falls back to.
char *put_real_reference(char *out, double value);

}  // namespace nvx
